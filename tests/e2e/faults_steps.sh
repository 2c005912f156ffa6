#!/bin/bash
# Runs inside tests/e2e/sandbox.sh: faults staged around the desktop user's
# connect through the installed pelmar, real sudo, the real helper and real
# OpenVPN. Writes a transcript of each step and of what is left behind, for
# faults_e2e_test to compare whole.
#
#   faults_steps.sh two-connects
#                  | helper-killed first-sight|holding-lock|runtime-files|openvpn-started|tunnel-up
#                  | config-full | openvpn KILL|STOP | portal-stops | neighbour | squat | foreign-request
#                  | interrupt INT|TERM|HUP|KILL portal|helper|openvpn-started|waiting|reply-written
#                  | stderr-full dns-warning|openvpn-reason
#                  | note-left logout|switch|controller | sudo-killed tunnel-up
set -uo pipefail

. "$(dirname "$0")/steps_common.sh"

# The first OpenVPN client's PID, waited for (at most 30 s).
wait_client() {
  local pid
  for _ in $(seq 3000); do
    pid=$(pgrep -f -- '--config /run/pelmar/' | head -n1)
    [ -n "$pid" ] && { echo "$pid"; return 0; }
    sleep 0.01
  done
  return 1
}

# The root helper ("pelmar vpn-helper-connect" under sudo), once it runs.
helper_pid() {
  pgrep -u 0 -x pelmar | head -n1
}
# True when a session directory's start is past the wait: its tunnel is up
# (the runtime credentials are discarded) and its reply is not yet written.
tunnel_up() {
  local dir
  for dir in /run/pelmar/session-*; do
    [ -e "$dir/openvpn.owner" ] && [ ! -e "$dir/control.txt" ] && return 0
  done
  return 1
}
# True once a session's OpenVPN is recorded by its PID (the helper waits for
# it to connect from then on).
openvpn_recorded() {
  local record
  for record in /run/pelmar/session-*/openvpn.process; do
    [ -e "$record" ] && [ "$(cut -d' ' -f2 "$record")" != 0 ] && return 0
  done
  return 1
}
# Waits (at most 30 s) until the helper reaches the step, then SIGKILLs it.
# The caller holds the helper there: the VPN server frozen for the steps
# before the tunnel is up, systemd-resolved frozen for tunnel-up (the DNS
# step comes before the reply and waits for it).
kill_helper_at() {
  local pid
  for _ in $(seq 3000); do
    pid=$(helper_pid)
    if [ -n "$pid" ]; then
      case $1 in
        first-sight) break ;;
        holding-lock) ls -l "/proc/$pid/fd" 2>/dev/null | grep -q helper.lock && break ;;
        runtime-files) compgen -G '/run/pelmar/session-*/control.txt' >/dev/null && break ;;
        openvpn-started) openvpn_recorded && break ;;
        tunnel-up) tunnel_up && break ;;
      esac
    fi
    sleep 0.01
  done
  kill -KILL "$pid"
}
# True once the pelmar that the background wrapper $1 runs has tried the
# tunnel lock and found it held (at most 30 s).
waiting_for_lock() {
  local pid trace tracer found=1
  for _ in $(seq 3000); do
    pid=$(pgrep -P "$1" -x pelmar | head -n1)
    [ -n "$pid" ] && break
    sleep 0.01
  done
  [ -n "$pid" ] || return 1
  trace=$SANDBOX_DIR/lock-wait.trace
  strace -qq -f -p "$pid" -e trace=flock -e signal=none -o "$trace" &
  tracer=$!
  for _ in $(seq 3000); do
    grep -qsE 'LOCK_EX\|LOCK_NB\) *= -1 EAGAIN' "$trace" && { found=0; break; }
    sleep 0.01
  done
  kill -INT "$tracer" 2>/dev/null
  wait "$tracer" 2>/dev/null
  return $found
}
# What a dead helper leaves: secrets the desktop user can read, the lock,
# OpenVPN clients and runtime files.
left_behind() {
  echo "readable by the desktop user $(setpriv --reuid="$SANDBOX_UID" --regid="$SANDBOX_GID" --clear-groups \
    find /run/pelmar -type f -readable 2>/dev/null | wc -l)"
  # (flock would create a missing lock file: a helper killed early made none)
  if [ ! -e /run/pelmar/helper.lock ] || flock -n /run/pelmar/helper.lock true; then echo "helper lock free"; else echo "helper lock held"; fi
  record
}

# What an interrupted connect leaves once the user runs its next command
# (status): its tunnel up and recorded; or no OpenVPN, no runtime file and
# no record; or, when the connect was killed after its helper's reply, the
# tunnel stopped and said so. Prints which, then stops a recorded tunnel and
# checks that nothing is left.
interrupted_outcome() {
  local n files said
  for _ in $(seq 1200); do pgrep -f vpn-helper-connect >/dev/null || break; sleep 0.05; done
  said=$(pelmar status)
  n=$(pgrep -fc -- '--config /run/pelmar/')
  files=$( (find /run/pelmar -type f ! -name helper.lock ! -name openvpn.log ! -name openvpn.process \
    ! -name openvpn.owner 2>/dev/null || true) | wc -l)
  if [ -e "$config/tunnel.json" ] && [ "$n" -eq 1 ]; then
    echo "outcome: recorded"
    pelmar disconnect >/dev/null
  elif [ ! -e "$config/tunnel.json" ] && [ "$n" -eq 0 ] && [ "$files" -eq 0 ] &&
    grep -qx 'Stopped the VPN tunnel to vpn-one that an interrupted connect had started.' <<<"$said"; then
    echo "outcome: stopped"
    # The next connect runs exactly one OpenVPN, which disconnect stops.
    pelmar connect >/dev/null
    echo "after the next connect: $(clients)"
    pelmar disconnect >/dev/null
  elif [ ! -e "$config/tunnel.json" ] && [ "$n" -eq 0 ] && [ "$files" -eq 0 ]; then
    echo "outcome: nothing"
  else
    echo "outcome: HIDDEN (record $([ -e "$config/tunnel.json" ] && echo yes || echo no), openvpn $n, files $files)"
    ps -eo pid,stat,args | grep -v ' ps ' >&2
  fi
  sed 's/^/status said: /' <<<"$said" >&2
  [ -e "$config/tunnel.starting" ] && echo "start note left"
  after_stop
}

# The desktop user's connect in the background, as its own pelmar: its PID
# (setpriv and env exec it) in $client.
connect_as_user() {
  setpriv --reuid="$SANDBOX_UID" --regid="$SANDBOX_GID" --clear-groups \
    env -i HOME="$SANDBOX_HOME" PATH=/usr/bin:/bin PELMAR_PORTAL="$PORTAL_ORIGIN" \
    /usr/local/bin/pelmar connect >"$SANDBOX_DIR/out" 2>&1 &
  client=$!
}
# The sudo of the connect $client's helper: its only child once the helper
# has started OpenVPN (the earlier "sudo -n -l" probe is reaped by then).
sudo_of_client() {
  local pid
  pid=$(pgrep -P "$client")
  [ -n "$pid" ] && [ "$(wc -w <<<"$pid")" -eq 1 ] && echo "$pid"
}
# True when the process is gone or a zombie nobody has reaped yet.
ended() {
  [ ! -e "/proc/$1/stat" ] || [ "$(sed 's/^.*) //' "/proc/$1/stat" | cut -d' ' -f1)" = Z ]
}
start_note() {
  [ -e "$config/tunnel.starting" ] && echo "start note left" || echo "start note absent"
}

case ${1:?} in
  note-left)
    # The connect is frozen once its helper has replied (its sudo ended, the
    # reply in the pipe) and then SIGKILLed: the tunnel runs, unrecorded, and
    # the start note names it. The user's next command is a sign-out, a
    # switch whose session has gone meanwhile, or the controller's status:
    # each stops that tunnel, says so and leaves no note behind. The VPN
    # server is frozen until pelmar is, so the reply cannot come first.
    login
    server=$(cat "$SANDBOX_DIR/server/pid")
    kill -STOP "$server"
    connect_as_user
    for _ in $(seq 3000); do openvpn_recorded && break; sleep 0.01; done
    sudo=$(sudo_of_client) || { echo "no sudo"; exit 1; }
    kill -STOP "$client"
    kill -CONT "$server"
    for _ in $(seq 3000); do ended "$sudo" && break; sleep 0.01; done
    ended "$sudo" || echo "the helper never replied"
    kill -KILL "$client"
    wait "$client"
    clients
    start_note
    case ${2:?} in
      logout) pelmar logout ;;
      switch)
        rm "$config/session.json"
        pelmar switch vpn-one
        ;;
      controller)
        # The controller's status stops it and names it, for the window,
        # until the person's next disconnect.
        install -m 0755 "$PELMAR_BIN_DIR/agent_request" "$SANDBOX_DIR/agent_request"
        setpriv --reuid="$SANDBOX_UID" --regid="$SANDBOX_GID" --clear-groups \
          env -i HOME="$SANDBOX_HOME" PATH=/usr/bin:/bin PELMAR_PORTAL="$PORTAL_ORIGIN" \
          /usr/local/bin/pelmar agent </dev/null >"$SANDBOX_DIR/agent.out" 2>&1 &
        agent=$!
        for _ in $(seq 1200); do [ -S "$config/agent.sock" ] && break; sleep 0.05; done
        for action in status status disconnect; do
          printf '> %s\n' "$action"
          setpriv --reuid="$SANDBOX_UID" --regid="$SANDBOX_GID" --clear-groups "$SANDBOX_DIR/agent_request" \
            "$config/agent.sock" "{\"version\":1,\"action\":\"$action\"}" 2>&1
        done
        kill -TERM "$agent"
        wait "$agent"
        ;;
    esac
    start_note
    record
    after_stop
    ;;
  sudo-killed)
    # The desktop user's sudo SIGKILLed with the tunnel up and the helper's
    # reply not yet written (the helper held in its DNS step by a frozen
    # systemd-resolved, let go once sudo is gone): the helper runs on, its
    # reply reaches the connect, which records the tunnel. status names it,
    # disconnect stops it, and the next connect runs exactly one OpenVPN.
    login
    held=$(cat "$SANDBOX_DIR/resolved.pid")
    kill -STOP "$held"
    connect_as_user
    for _ in $(seq 3000); do tunnel_up && break; sleep 0.01; done
    tunnel_up && echo "tunnel up, no reply yet" || echo "the tunnel never came up"
    sudo=$(sudo_of_client) || { echo "no sudo"; exit 1; }
    kill -KILL "$sudo"
    for _ in $(seq 3000); do ended "$sudo" && break; sleep 0.01; done
    kill -CONT "$held"
    wait "$client"
    echo "\$ pelmar connect (its sudo killed)"
    cat "$SANDBOX_DIR/out"
    record
    clients
    pelmar status
    pelmar disconnect
    clients
    pelmar connect
    clients
    pelmar disconnect
    start_note
    after_stop
    ;;
  interrupt)
    # The desktop user's connect, in a process group of its own as a terminal
    # would run it, interrupted at one step: INT, TERM and HUP reach the whole
    # group (Ctrl-C, a closed terminal, a group kill); KILL only pelmar itself.
    # The step is held until the signal is sent: the portal frozen for the
    # portal step, the VPN server for the helper's steps before its tunnel is
    # up, pelmar itself (once its helper has ended) for reply-written.
    login
    sig=${2:?} step=${3:?}
    case $step in
      portal) held=$(pgrep -x pelmar-devporta | head -n1) ;;
      helper | openvpn-started | waiting) held=$(cat "$SANDBOX_DIR/server/pid") ;;
      *) held= ;;
    esac
    [ -n "$held" ] && kill -STOP "$held"
    # A session and process group of its own, with SIGINT and SIGQUIT at their
    # defaults as a terminal leaves them (a background job of this script
    # starts with them ignored).
    python3 -c '
import os, signal, sys
for sig in (signal.SIGINT, signal.SIGQUIT):
  signal.signal(sig, signal.SIG_DFL)
os.setsid()
os.execvp(sys.argv[1], sys.argv[1:])
' setpriv --reuid="$SANDBOX_UID" --regid="$SANDBOX_GID" --clear-groups \
      env -i HOME="$SANDBOX_HOME" PATH=/usr/bin:/bin PELMAR_PORTAL="$PORTAL_ORIGIN" \
      /usr/local/bin/pelmar connect >"$SANDBOX_DIR/out" 2>&1 &
    group=$!
    for _ in $(seq 3000); do
      case $step in
        # pelmar's request waits on the frozen portal
        portal)
          client=$(pgrep -u "$SANDBOX_UID" -x pelmar)
          [ -n "$client" ] && ss -Htnp state established dst 127.0.0.1:8080 | grep -q "pid=$client," && break ;;
        helper) pgrep -u 0 -x pelmar >/dev/null && break ;;
        openvpn-started) openvpn_recorded && break ;;
        waiting) grep -qs 'MANAGEMENT: TCP Socket listening' /run/pelmar/session-*/openvpn.log && break ;;
        reply-written)
          # pelmar frozen while the helper finishes: the reply sits in its pipe.
          if pgrep -f -- '--config /run/pelmar/' >/dev/null; then
            kill -STOP "$(pgrep -u "$SANDBOX_UID" -x pelmar)"
            while pgrep -f vpn-helper-connect >/dev/null; do sleep 0.02; done
            break
          fi ;;
      esac
      sleep 0.005
    done
    if [ "$sig" = KILL ]; then
      kill -KILL "$(pgrep -u "$SANDBOX_UID" -x pelmar)"
    else
      kill "-$sig" -- "-$group"
    fi
    [ -n "$held" ] && kill -CONT "$held"
    [ "$step" = reply-written ] && kill -CONT -- "-$group"
    wait "$group"
    sed 's/^/connect said: /' "$SANDBOX_DIR/out" >&2
    interrupted_outcome
    ;;
  two-connects)
    # The first connect is frozen once its helper has finished, before it
    # saves its record; the second starts then, and must wait for the first
    # instead of finding no record and starting a second tunnel.
    login
    pelmar connect >"$SANDBOX_DIR/first" &
    wait_client >/dev/null || { echo "no OpenVPN client"; exit 1; }
    first=$(pgrep -u "$SANDBOX_UID" -x pelmar)
    kill -STOP "$first"
    while pgrep -f vpn-helper-connect >/dev/null; do sleep 0.05; done
    record
    pelmar connect >"$SANDBOX_DIR/second" &
    second=$!
    # The second is waiting once it has found the tunnel lock held: its own
    # try at the lock (a non-blocking flock, repeated every 100 ms) is the
    # event, seen through strace on its pelmar (the wrapper's child).
    if waiting_for_lock "$second"; then
      clients
      kill -0 "$second" 2>/dev/null && echo "second connect waiting"
    else
      clients
      echo "second connect never found the lock held"
    fi
    kill -CONT "$first"
    wait
    cat "$SANDBOX_DIR/first"
    # The first tunnel may still be connecting when the second looks.
    sed 's/already connecting to/already connected to/' "$SANDBOX_DIR/second"
    clients
    record
    pelmar disconnect
    record
    after_stop
    ;;
  helper-killed)
    # The helper SIGKILLed at one of its steps, held there: nothing readable,
    # nothing locked, what it started stopped at once by the connect (which
    # says so for a tunnel that was up), and the next connect succeeds with
    # one OpenVPN that disconnect stops.
    login
    if [ "${2:?}" = tunnel-up ]; then
      held=$(cat "$SANDBOX_DIR/resolved.pid")
    else
      held=$(cat "$SANDBOX_DIR/server/pid")
    fi
    kill -STOP "$held"
    pelmar connect >"$SANDBOX_DIR/first" &
    kill_helper_at "$2"
    wait
    kill -CONT "$held"
    cat "$SANDBOX_DIR/first"
    left_behind
    clients
    pelmar status
    pelmar connect
    clients
    pelmar disconnect
    after_stop
    ;;
  config-full)
    # After a first connect has enrolled this computer, the configuration
    # directory moves onto a tiny tmpfs that a root-owned file fills: the next
    # connect cannot note its start, so it launches nothing.
    login
    pelmar connect >/dev/null
    pelmar disconnect >/dev/null
    cp -a "$config" "$SANDBOX_DIR/saved"
    mount -t tmpfs -o size=64k,mode=0700,uid="$SANDBOX_UID",gid="$SANDBOX_GID" full "$config"
    cp -a "$SANDBOX_DIR/saved/." "$config/"
    dd if=/dev/zero of="$config/filler" bs=4k 2>/dev/null
    pelmar connect | sed 's/\.pelmar-[A-Za-z0-9]*/.pelmar-XXXXXX/'
    for _ in $(seq 600); do pgrep -f -- '--config /run/pelmar/' >/dev/null || break; sleep 0.1; done
    ls -A "$config" | grep -v filler | tr '\n' ' '; echo
    after_stop
    ;;
  openvpn)
    # The OpenVPN client killed, or frozen so that its management interface
    # hangs, while the helper waits for it: the helper gives up, no OpenVPN
    # is left (a frozen one would run on once continued), nothing recorded.
    # The VPN server is frozen meanwhile, so the client cannot reach CONNECTED
    # before the signal, however fast the machine.
    login
    server=$(cat "$SANDBOX_DIR/server/pid")
    kill -STOP "$server"
    pelmar connect >"$SANDBOX_DIR/first" &
    for _ in $(seq 3000); do
      grep -qs 'MANAGEMENT: TCP Socket listening' /run/pelmar/session-*/openvpn.log && break
      sleep 0.01
    done
    kill "-${2:?}" "$(wait_client)"
    wait
    kill -CONT "$server"
    cat "$SANDBOX_DIR/first"
    record
    after_stop
    ;;
  portal-stops)
    # The portal stops answering once the grant is issued and the helper is
    # about to run, before it fetches the trust catalog: the helper's fetch
    # gives up, nothing starts. Once the portal answers again, connect works.
    # A stand-in for /usr/bin/sudo (this sandbox's mount only) has a root
    # watcher stop the portal before it hands over to the real sudo, so the
    # portal is silent exactly from the launch on (the connect's earlier
    # "sudo -n -l" probe passes straight through).
    login
    portal=$(pgrep -x pelmar-devporta | head -n1)
    gate=$(mktemp -d /run/sudo-gate.XXXXXX)
    chmod 0755 "$gate"
    mkfifo -m 0666 "$gate/launch" "$gate/go"
    touch "$gate/real-sudo"
    mount --bind /usr/bin/sudo "$gate/real-sudo"
    printf '#!/bin/sh
[ "$2" = -l ] && exec %s/real-sudo "$@"
echo launch >%s/launch
read -r _ <%s/go
exec %s/real-sudo "$@"
' "$gate" "$gate" "$gate" "$gate" \
      >"$gate/sudo"
    chmod 0755 "$gate/sudo"
    mount --bind "$gate/sudo" /usr/bin/sudo
    { read -r _ <"$gate/launch"; kill -STOP "$portal"; echo go >"$gate/go"; } &
    pelmar connect >"$SANDBOX_DIR/first"
    wait
    umount /usr/bin/sudo
    kill -CONT "$portal"
    # (the transfer library's measure of the 15 s bound varies by a millisecond)
    sed 's/after [0-9]* milliseconds/after ~15000 milliseconds/' "$SANDBOX_DIR/first"
    record
    after_stop
    pelmar connect
    pelmar disconnect
    ;;
  neighbour)
    # Another local user (a uid of its own) against the desktop user.
    other=54321
    neighbour() {
      setpriv --reuid=$other --regid=$other --clear-groups env -i HOME=/ PATH=/usr/bin:/bin "$@" 2>&1
    }
    login
    neighbour mkdir /run/pelmar
    # A runtime directory, then a lock, that the neighbour owns before the
    # first connect: the helper refuses both.
    install -d -m 0700 -o $other -g $other /run/pelmar
    pelmar connect
    rm -rf /run/pelmar
    install -d -m 0700 /run/pelmar
    install -m 0600 -o $other -g $other /dev/null /run/pelmar/helper.lock
    pelmar connect
    rm -rf /run/pelmar
    clients
    # With the tunnel and the controller running: no file can be read, the
    # controller's socket cannot be reached.
    install -m 0755 "$PELMAR_BIN_DIR/agent_request" "$SANDBOX_DIR/agent_request"
    setpriv --reuid="$SANDBOX_UID" --regid="$SANDBOX_GID" --clear-groups \
      env -i HOME="$SANDBOX_HOME" PATH=/usr/bin:/bin PELMAR_PORTAL="$PORTAL_ORIGIN" \
      /usr/local/bin/pelmar agent </dev/null >"$SANDBOX_DIR/agent.out" 2>&1 &
    agent=$!
    for _ in $(seq 1200); do [ -S "$config/agent.sock" ] && break; sleep 0.05; done
    pelmar connect
    files=$(find "$config" /run/pelmar \( -type f -o -type s \))
    read=0
    for f in $files; do neighbour head -c1 "$f" >/dev/null && read=$((read + 1)); done
    echo "neighbour read $read of $(echo "$files" | wc -l) files"
    neighbour ls "$config" /run/pelmar
    neighbour "$SANDBOX_DIR/agent_request" "$config/agent.sock" '{"version":1,"action":"disconnect"}'
    pelmar status
    pelmar disconnect
    kill -TERM "$agent"
    wait "$agent"
    ;;
  squat)
    # The recorded tunnel's OpenVPN dies and another user takes its freed
    # management port: status and disconnect write no byte (the password) to
    # that listener, which cannot be the tunnel's (not root's): disconnected.
    other=54321
    login
    pelmar connect
    port=$(sed -n 's/.*"port":\([0-9]*\).*/\1/p' "$config/tunnel.json")
    kill -KILL "$(wait_client)"
    for _ in $(seq 1200); do ss -Hltn "sport = :$port" | grep -q . || break; sleep 0.05; done
    setpriv --reuid=$other --regid=$other --clear-groups nc -lk 127.0.0.1 "$port" >"$SANDBOX_DIR/squatted" &
    squatter=$!
    for _ in $(seq 1200); do ss -Hltn "sport = :$port" | grep -q . && break; sleep 0.05; done
    pelmar status | sed "s/port $port /port PORT /; s/:$port:/:PORT:/"
    pelmar disconnect | sed "s/port $port /port PORT /; s/:$port:/:PORT:/"
    echo "squatter received $(wc -c <"$SANDBOX_DIR/squatted") bytes"
    kill "$squatter" 2>/dev/null
    record
    ;;
  foreign-request)
    # Another desktop user with its own portal account and the same sudo rule
    # hands the helper requests of its own making: it cannot read the victim's
    # profile, its own grant does not open a tunnel in the victim's name, and a
    # session cookie it does not hold gets no trust catalog.
    login
    pelmar connect
    pelmar disconnect
    other_config=$OTHER_HOME/.config/pelmar
    other() {
      setpriv --reuid="$OTHER_UID" --regid="$OTHER_UID" --clear-groups \
        env -i HOME="$OTHER_HOME" PATH=/usr/bin:/bin PELMAR_PORTAL="$PORTAL_ORIGIN" "$@" 2>&1
    }
    # One hand-made request through sudo: profile file, user name, grant,
    # cookie, server and device, as the helper's JSON.
    helper_request() {
      printf '$ sudo -n /usr/local/bin/pelmar vpn-helper-connect (%s)\n' "$1"
      other python3 -c '
import json, sys
profile, user, grant, cookie, device = sys.argv[1:]
with open(profile) as f:
    text = f.read()
sys.stdout.write(json.dumps({"profile": text, "username": user, "grant": grant,
    "portal_origin": "http://127.0.0.1:8080", "cookie": cookie, "server_id": "vpn-one",
    "device_id": int(device)}, separators=(",", ":")))
' "${@:2}" | other sudo -n /usr/local/bin/pelmar vpn-helper-connect
      printf '[exit %d]\n' "${PIPESTATUS[1]}"
      after_stop
    }
    # The attacker's own session, device profile and a fresh grant for it.
    printf '$ pelmar login-ui (mallory)\n'
    printf '{"username":"mallory","password":"mallory-pw","code":"123456"}' | other /usr/local/bin/pelmar login-ui
    printf '[exit %d]\n' $?
    other /usr/local/bin/pelmar connect >/dev/null && other /usr/local/bin/pelmar disconnect >/dev/null
    own_profile=$other_config/profiles/mallory/vpn-one.ovpn
    cookie=$(sed -n 's/.*"cookie":"\([^"]*\)".*/\1/p' "$other_config/session.json")
    device=$(sed -n 's/^# Device: device-\([0-9]*\)$/\1/p' "$own_profile")
    grant=$(other curl -s -X POST -H 'Content-Type: application/json' -d '{}' -b "swf_session=$cookie" \
      "$PORTAL_ORIGIN/api/devices/$device/grant" | sed -n 's/.*"grant":"\([^"]*\)".*/\1/p')
    if [ -z "$cookie" ] || [ -z "$device" ] || [ -z "$grant" ]; then
      echo "no own session, device or grant"
      exit 1
    fi
    # (a) The victim's device profile.
    other cat "$config/profiles/alice/vpn-one.ovpn"
    # (b) Its own profile, grant and cookie, in the victim's name.
    helper_request "victim's name, own grant" "$own_profile" alice "$grant" "$cookie" "$device"
    grep -q 'Auth Username/Password verification failed' "$VPN_SERVER_LOG" && echo "VPN server refused the sign-in"
    # (c) A session cookie it does not hold.
    helper_request "made-up cookie" "$own_profile" mallory "$grant" \
      "$(head -c 32 /dev/urandom | base64 | tr '+/' '-_' | tr -d '=')" "$device"
    ;;
  stderr-full)
    # A caller of the helper (the desktop user, through sudo) hands it a
    # standard error that is already full and that it reads only once root
    # has seen the helper lock free again: the lock never waits for it. For a
    # tunnel that comes up with a DNS warning (no systemd-resolved) and for a
    # start the VPN server refuses (OpenVPN's reason lines).
    login
    pelmar connect >/dev/null
    pelmar disconnect >/dev/null
    make_request
    if [ "${2:?}" = openvpn-reason ]; then
      # A grant of the right form that the portal never issued.
      python3 -c '
import json, sys
with open(sys.argv[1]) as f:
  request = json.load(f)
request["grant"] = "A" * 43
with open(sys.argv[1], "w") as f:
  f.write(json.dumps(request, separators=(",", ":")))
' "$SANDBOX_DIR/request"
    fi
    go=$SANDBOX_DIR/go
    mkfifo -m 0666 "$go"
    setpriv --reuid="$SANDBOX_UID" --regid="$SANDBOX_GID" --clear-groups env -i PATH=/usr/bin:/bin python3 -c '
import fcntl, os, subprocess, sys
request, go = sys.argv[1:]
helper = ["sudo", "-n", "/usr/local/bin/pelmar", "vpn-helper-connect"]
r, w = os.pipe()
fcntl.fcntl(w, fcntl.F_SETFL, os.O_NONBLOCK)
try:
  while True:
    os.write(w, b"x" * 4096)
except BlockingIOError:
  pass
fcntl.fcntl(w, fcntl.F_SETFL, 0)
with open(request, "rb") as f:
  helper_run = subprocess.Popen(helper, stdin=f, stdout=subprocess.PIPE, stderr=w)
os.close(w)
reply = helper_run.stdout.read()
status = helper_run.wait()
with open(go) as f:
  f.read()
while os.read(r, 65536):
  pass
print("reply: " + ("port and secret" if b"\"secret\"" in reply else repr(reply)))
print(f"helper exit {status}")
if reply:
  stop = subprocess.run(helper, input=b"{\"stop\":\"lost-tunnels\",\"keep_port\":0}", capture_output=True)
  print("lost tunnels: " + stop.stdout.decode().strip())
' "$SANDBOX_DIR/request" "$go" >"$SANDBOX_DIR/caller" 2>&1 &
    caller=$!
    # The lock's inode in /proc/locks: held, then free, seen without taking it.
    lock_held() {
      local inode
      inode=$(stat -c %i /run/pelmar/helper.lock 2>/dev/null) || return 1
      grep -q "FLOCK .*:$inode " /proc/locks
    }
    for _ in $(seq 3000); do lock_held && break; sleep 0.01; done
    lock_held && echo "helper lock held" || echo "helper lock never seen held"
    for _ in $(seq 3000); do lock_held || break; sleep 0.01; done
    lock_held && echo "helper lock still held" || echo "helper lock free, the caller's standard error full and unread"
    echo go >"$go"
    wait "$caller"
    cat "$SANDBOX_DIR/caller"
    after_stop
    ;;
esac
