#!/bin/bash
# Runs inside tests/e2e/sandbox.sh: pelmar-desktop of the desktop user under a
# headless X server, on a private session bus with the accessibility bus,
# next to that user's `pelmar agent` (real sudo, the real helper, real
# OpenVPN). desktop_driver.py clicks through the window's widgets as the
# user and prints what it reads; this script does the driver's root steps
# and, at the end, looks for the typed secrets everywhere they must not be.
#
#   desktop_steps.sh SHOTS_DIR [x11 | wayland-de | x11-cancel]
#
# x11 (the default): under Xvfb, in English, by keyboard and by pointer, with
# a status area coming later. wayland-de: under a headless Wayland compositor,
# in German, a short walk through the accessible actions. x11-cancel: under
# Xvfb, a connect held by a frozen VPN server is cancelled by keyboard, with
# a listener that hears what the state line announces to a screen reader.
set -uo pipefail

. "$(dirname "$0")/steps_common.sh"
shots=${1:?}
mode=${2:-x11}

as_user() {
  setpriv --reuid="$SANDBOX_UID" --regid="$SANDBOX_GID" --clear-groups \
    env -i HOME="$SANDBOX_HOME" PATH=/usr/bin:/bin PELMAR_PORTAL="$PORTAL_ORIGIN" "$@"
}
# As the package lays it out: the program in bin, its translations in share/locale.
install -D -m 0755 "$PELMAR_BIN_DIR/pelmar-desktop" "$SANDBOX_DIR/desktop-prefix/bin/pelmar-desktop"
if [ -d "$PELMAR_BIN_DIR/../locale" ]; then
  mkdir -p "$SANDBOX_DIR/desktop-prefix/share"
  cp -r "$PELMAR_BIN_DIR/../locale" "$SANDBOX_DIR/desktop-prefix/share/"
fi
install -d -o "$SANDBOX_UID" -g "$SANDBOX_GID" -m 0700 "$SANDBOX_DIR/desktop" "$SANDBOX_DIR/desktop/shots"
logs=$SANDBOX_DIR/desktop
mkdir -p "$shots"

busdir=$SANDBOX_DIR/user-bus
install -d -o "$SANDBOX_UID" -g "$SANDBOX_GID" -m 0700 "$busdir"
session_bus=unix:path=$busdir/session
as_user dbus-daemon --session --address="$session_bus" --fork --print-pid >/dev/null
desktop_env=(DBUS_SESSION_BUS_ADDRESS="$session_bus" XDG_RUNTIME_DIR="$busdir"
  GTK_MODULES=gail:atk-bridge NO_AT_BRIDGE=0 LANG=C.UTF-8)
driver_env=()
if [ "$mode" != wayland-de ]; then
  # The X server listens only on its abstract socket, which lives in the
  # sandbox's network namespace, and takes no lock file in the shared /tmp.
  display=:71
  as_user Xvfb "$display" -screen 0 800x640x24 -nolisten tcp -nolisten unix -nolock -displayfd 3 \
    3>"$logs/display" >"$logs/xvfb.log" 2>&1 &
  # The X server writes its display number once it takes connections.
  for _ in $(seq 2400); do [ -s "$logs/display" ] && break; sleep 0.025; done
  desktop_env+=(DISPLAY="$display" GDK_BACKEND=x11)
else
  # A headless Wayland compositor, the window in German: driven through its
  # accessible actions (the compositor has no keyboard seat), in its words.
  as_user env XDG_RUNTIME_DIR="$busdir" weston --backend=headless-backend.so --socket=wayland-pelmar --idle-time=0 \
    --width=800 --height=640 >"$logs/weston.log" 2>&1 &
  for _ in $(seq 2400); do [ -S "$busdir/wayland-pelmar" ] && break; sleep 0.025; done
  desktop_env+=(WAYLAND_DISPLAY=wayland-pelmar GDK_BACKEND=wayland LANGUAGE=de)
  driver_env=(DESKTOP_WALK=short DESKTOP_KEYBOARD=0
    DESKTOP_SERVER_BUTTON='(Mit .* verbinden|Zu .* wechseln|Verbunden mit .*|Verbindung mit .* wird hergestellt)$'
    DESKTOP_WORDS='{"Password": "Passwort", "User name": "Benutzername", "Authenticator code": "Authentifizierungscode",
      "Sign in": "Anmelden", "Disconnected": "Getrennt", "Connected to Office VPN": "Verbunden mit Office VPN",
      "Connect to Office VPN": "Mit Office VPN verbinden", "Disconnect": "Trennen", "Close": "Schließen"}')
fi
[ "$mode" = x11-cancel ] && driver_env=(DESKTOP_WALK=cancel)
# The notification service, there from the start: every notification is recorded.
as_user touch "$logs/notices"
as_user env "${desktop_env[@]}" /usr/bin/python3 "$(dirname "$0")/notification_standin.py" "$logs/notices" \
  >"$logs/notices.out" 2>&1 &
for _ in $(seq 2400); do grep -q ready "$logs/notices.out" 2>/dev/null && break; sleep 0.025; done
as_user env "${desktop_env[@]}" /usr/libexec/at-spi-bus-launcher --launch-immediately >"$logs/atspi.log" 2>&1 &
if [ "$mode" = x11-cancel ]; then
  # A screen reader's ear, listening before the window starts.
  as_user touch "$logs/announced"
  as_user env "${desktop_env[@]}" /usr/bin/python3 "$(dirname "$0")/announcements.py" "$logs/announced" \
    >"$logs/announcements.out" 2>&1 &
  for _ in $(seq 2400); do grep -q ready "$logs/announcements.out" 2>/dev/null && break; sleep 0.025; done
fi

start_agent() {
  setpriv --reuid="$SANDBOX_UID" --regid="$SANDBOX_GID" --clear-groups \
    env -i HOME="$SANDBOX_HOME" PATH=/usr/bin:/bin PELMAR_PORTAL="$PORTAL_ORIGIN" DBUS_SESSION_BUS_ADDRESS="$session_bus" \
    /usr/local/bin/pelmar agent </dev/null >>"$logs/agent.out" 2>&1 &
  agent=$!
  for _ in $(seq 2400); do [ -S "$config/agent.sock" ] && break; sleep 0.025; done
}
start_agent

# Every program the window starts, with its whole command line and
# environment, is recorded (strace stops only at execve), so that the secret
# check below also sees the short-lived `pelmar login-ui`. GTK, fontconfig and
# the accessibility bridge keep allocations for the life of the process,
# which LeakSanitizer would report at exit in the sanitizer build: leak
# detection is off for the window alone, the rest of AddressSanitizer stays.
# One file per process (exec.PID): the window's threads start programs side by
# side, and in one shared file strace splits such calls across lines.
strace -f -ff -qq --seccomp-bpf -e trace=execve -v -s 65536 -o "$logs/exec" \
  setpriv --reuid="$SANDBOX_UID" --regid="$SANDBOX_GID" --clear-groups \
  env -i HOME="$SANDBOX_HOME" PATH=/usr/bin:/bin PELMAR_PORTAL="$PORTAL_ORIGIN" "${desktop_env[@]}" \
  ASAN_OPTIONS=detect_leaks=0 "$SANDBOX_DIR/desktop-prefix/bin/pelmar-desktop" >"$logs/desktop.log" 2>&1 &
desktop=$!

# The driver's root steps, one line in, one line out.
coproc DRIVER { as_user env "${desktop_env[@]}" "${driver_env[@]}" /usr/bin/python3 "$(dirname "$0")/desktop_driver.py" "$logs/shots" "$logs/status-items" "$logs/notices" \
  2>"$logs/driver.err"; }
driver=$DRIVER_PID
exec {to_driver}>&"${DRIVER[1]}"
while IFS= read -r line <&"${DRIVER[0]}"; do
  case $line in
    "ROOT kill-client")
      # Frozen until the driver has seen the drop: no reconnect can finish
      # before the window looks.
      kill -STOP "$(cat "$SANDBOX_DIR/server-lab-2/pid")"
      client=$(pgrep -f -- '--config /run/pelmar/')
      kill -KILL $client
      while kill -0 $client 2>/dev/null; do sleep 0.02; done
      # When the controller says it brought the tunnel back.
      (until grep -q '^Reconnected to' "$logs/agent.out"; do sleep 0.02; done; date +%s.%N >"$logs/reconnected-at") &
      echo "the OpenVPN client was killed" >&"$to_driver"
      ;;
    "ROOT freeze-office")
      # What the state line says from the connect on is what is compared
      # (when the screen reader's ear was first heard by the window's
      # accessibility bridge is the machine's business).
      wc -l <"$logs/announced" >"$logs/announced-before"
      kill -STOP "$(cat "$SANDBOX_DIR/server/pid")"
      echo "the VPN server of Office VPN is frozen" >&"$to_driver"
      ;;
    "ROOT thaw-office")
      kill -CONT "$(cat "$SANDBOX_DIR/server/pid")"
      echo "the VPN server of Office VPN answers again" >&"$to_driver"
      ;;
    "ROOT announcements")
      # Each text heard since the connect, once, in the order first heard;
      # the passing waits for the controller (a busy machine's) left out.
      echo "announced: $(tail -n +$(($(cat "$logs/announced-before") + 1)) "$logs/announced" |
        grep -v -e '^Asking the controller' -e '^Waiting for the controller' |
        awk '!seen[$0]++' | paste -sd '|')" >&"$to_driver"
      ;;
    "ROOT thaw-server")
      kill -CONT "$(cat "$SANDBOX_DIR/server-lab-2/pid")"
      echo "the VPN server answers again" >&"$to_driver"
      ;;
    "ROOT reconnect-lag "*)
      # From the controller's journal line to the window showing the tunnel
      # up (negative: the window's request was answered as the controller
      # finished, before the line was written).
      for _ in $(seq 1200); do [ -s "$logs/reconnected-at" ] && break; sleep 0.05; done
      if [ -s "$logs/reconnected-at" ]; then
        awk -v a="$(cat "$logs/reconnected-at")" -v b="${line#ROOT reconnect-lag }" 'BEGIN { printf "%.2f\n", b - a }' \
          >"$shots/reconnect-lag"
        echo "the controller's journal says it reconnected" >&"$to_driver"
      else
        echo "the controller's journal says nothing of a reconnect" >&"$to_driver"
      fi
      ;;
    "ROOT tunnel")
      echo "openvpn clients $(pgrep -fc -- '--config /run/pelmar/'), tun devices $(ip -o link show type tun | wc -l)" >&"$to_driver"
      ;;
    "ROOT start-status-area")
      as_user touch "$logs/status-items"
      as_user env "${desktop_env[@]}" /usr/bin/python3 "$(dirname "$0")/status_area_standin.py" "$logs/status-items" \
        >"$logs/standin.out" 2>&1 &
      for _ in $(seq 2400); do grep -q ready "$logs/standin.out" && break; sleep 0.025; done
      echo "a status area appears" >&"$to_driver"
      ;;
    "ROOT stop-controller")
      kill -TERM "$agent"
      wait "$agent"
      echo "controller stopped (exit $?)" >&"$to_driver"
      ;;
    "ROOT start-controller")
      start_agent
      echo "controller started" >&"$to_driver"
      ;;
    *) printf '%s\n' "$line" ;;
  esac
done
wait "$driver"
echo "[driver exit $?]"
[ -s "$logs/driver.err" ] && sed 's/^/driver: /' "$logs/driver.err" | grep -v 'window caught up' >&2

# The menu's Quit ends the program.
for _ in $(seq 1200); do kill -0 "$desktop" 2>/dev/null || break; sleep 0.05; done
# Still running (the driver stopped early): the window itself (strace's one
# child) is told to end, and strace ends with it.
kill -TERM $(pgrep -P "$desktop") 2>/dev/null
wait "$desktop"
echo "[desktop exit $?]"
# Neither the window alone (before the status area came) nor anything after
# had anything to say.
echo "desktop output:"
if [ "$mode" != wayland-de ]; then
  cat "$logs/desktop.log"
else
  # The headless compositor offers no keyboard seat, which GTK reports on
  # every focus change (with a follow-on about the missing keyboard's
  # scale); anything else is shown.
  grep -v -e '^$' -e "gdk_seat_get_keyboard: assertion 'GDK_IS_SEAT (seat)' failed" \
    -e "gtk_widget_get_scale_factor: assertion 'GTK_IS_WIDGET (widget)' failed" "$logs/desktop.log"
fi
kill -TERM "$agent" 2>/dev/null
cp "$logs"/shots/*.png "$shots/" 2>/dev/null

# The typed password and the wrong code: in no file the sandbox wrote (the
# portal's own account list aside), no process's environment or command line.
leaks=0
for secret in alice-pw 914273; do
  for f in $(grep -rlaF -- "$secret" "$SANDBOX_DIR" "$SANDBOX_HOME" /run/pelmar 2>/dev/null); do
    case $f in "$PORTAL_STATE_DIR"/*) continue ;; esac
    echo "secret found in $f"
    leaks=1
  done
  # Read by tr, whose own command line holds no secret.
  for p in /proc/[0-9]*; do
    seen=$(tr '\0' '\n' <"$p/environ" 2>/dev/null; tr '\0' ' ' <"$p/cmdline" 2>/dev/null)
    if [[ $seen == *"$secret"* ]]; then
      echo "secret found in the environment or command line of $(tr '\0' ' ' <"$p/cmdline")"
      leaks=1
    fi
  done
done
[ "$leaks" = 0 ] && echo "no typed secret in any file, environment or command line"
# The programs that started, the wrapper chain (setpriv, env, the window) left out.
echo "programs the window started: $(cat "$logs"/exec.* | grep ' = 0$' | grep -o 'execve("[^"]*", \[[^]]*\]' |
  sed -E 's/^execve\("[^"]*", \[//; s/\]$//; s/"//g; s/, / /g' | grep -v -E '^(setpriv|env) |/pelmar-desktop$' |
  sort | uniq | paste -sd ';')"
echo "controller journal:"
cat "$logs/agent.out"
