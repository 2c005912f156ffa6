#!/bin/bash
# Runs inside tests/e2e/sandbox.sh: `pelmar doctor` as the desktop user on a
# machine set up like the demo's, and then with each thing a help desk meets
# broken in turn. Prints a transcript for doctor_e2e_test to compare whole;
# the times, OpenVPN's version and device numbers are replaced by fixed words.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/steps_common.sh"
id=djongaljckiiekbknbmhbdlifbkgamnj

as_user() {
  setpriv --reuid="$SANDBOX_UID" --regid="$SANDBOX_GID" --clear-groups \
    env -i HOME="$SANDBOX_HOME" PATH=/usr/bin:/bin PELMAR_PORTAL="${portal:-$PORTAL_ORIGIN}" "$@"
}
doctor() {
  printf '$ pelmar doctor\n'
  as_user /usr/local/bin/pelmar doctor 2>&1 |
    sed -E -e 's/expires at [^ ]+ \(in [0-9]+ h [0-9]+ min\)/expires at TIME (in DURATION)/' \
      -e 's/OpenVPN [0-9][0-9.]*[^ ]* is installed/OpenVPN VERSION is installed/' \
      -e 's/(is not reachable: ).*(; check)/\1CAUSE\2/' \
      -e 's/\(device-[0-9]+\)/(device-N)/'
  printf '[exit %d]\n' "${PIPESTATUS[0]}"
}

# The desktop user has used Chromium but not yet registered the bridge, has
# not signed in, and runs no controller.
install -d -m 0700 -o "$SANDBOX_UID" -g "$SANDBOX_GID" "$SANDBOX_HOME/bin"
install -m 0755 -o "$SANDBOX_UID" -g "$SANDBOX_GID" "$PELMAR_BIN_DIR/browser-bridge" "$SANDBOX_HOME/bin/"
as_user /bin/mkdir -p "$SANDBOX_HOME/.config/chromium"
doctor

echo "# signed in, controller running, bridge registered, tunnel up"
login >/dev/null
as_user "$SANDBOX_HOME/bin/browser-bridge" --install "$id" >/dev/null
mkfifo -m 0600 "$SANDBOX_DIR/agent.out"
chown "$SANDBOX_UID:$SANDBOX_GID" "$SANDBOX_DIR/agent.out"
# Started directly, so that $! is the controller itself; without its watch,
# which would bring back the tunnel that a step below kills.
setpriv --reuid="$SANDBOX_UID" --regid="$SANDBOX_GID" --clear-groups \
  env -i HOME="$SANDBOX_HOME" PATH=/usr/bin:/bin PELMAR_PORTAL="$PORTAL_ORIGIN" PELMAR_RECONNECT=0 \
  /usr/local/bin/pelmar agent >"$SANDBOX_DIR/agent.out" </dev/null 2>/dev/null &
agent=$!
read -r _ <"$SANDBOX_DIR/agent.out"
pelmar connect vpn-one
# Everything but the log the running OpenVPN keeps writing.
snapshot() {
  find "$SANDBOX_HOME" /run/pelmar /etc ! -name openvpn.log -printf '%p %s %T@ %C@ %m %u\n' 2>/dev/null | sort
}
snapshot >"$SANDBOX_DIR/before"
doctor
snapshot >"$SANDBOX_DIR/after"
cmp -s "$SANDBOX_DIR/before" "$SANDBOX_DIR/after" && echo "nothing changed" || diff "$SANDBOX_DIR/before" "$SANDBOX_DIR/after"

echo "# the sudo rule gone, and no group pelmar; then the group's rule and the group without the user; then the user added after this login (sudo reads the group's members); then the rule deleted"
mv /etc/sudoers.d/pelmar "$SANDBOX_DIR/sudoers-pelmar"
doctor | grep -E '^\S+ (sudo|This user)'
echo "pelmar:x:4400:" >>/etc/group
printf '%%pelmar ALL=(root) NOPASSWD: /usr/local/bin/pelmar vpn-helper-connect\n' >/etc/sudoers.d/pelmar
chmod 0440 /etc/sudoers.d/pelmar
doctor | grep -E '^\S+ (sudo|This user)'
sed -i "s/^pelmar:x:4400:\$/pelmar:x:4400:$SANDBOX_USER/" /etc/group
doctor | grep -E '^\S+ (sudo|This user)'
rm /etc/sudoers.d/pelmar
doctor | grep -E '^\S+ (sudo|This user)'
mv "$SANDBOX_DIR/sudoers-pelmar" /etc/sudoers.d/pelmar

echo "# OpenVPN missing (a private empty /usr/sbin)"
mount -t tmpfs -o mode=0755 tmpfs /usr/sbin
doctor | grep -E '^\S+ OpenVPN'
umount /usr/sbin

echo "# /usr/local/bin shared with the group staff"
chgrp staff /usr/local/bin && chmod 2775 /usr/local/bin
doctor | grep -E '^\S+ (The )?Pelmar (is|helper)'
chmod 0755 /usr/local/bin && chgrp root /usr/local/bin

echo "# the portal unreachable"
portal=http://127.0.0.1:9 doctor | grep -E '^\S+ Portal'

echo "# OpenVPN gone without a stop: a stale record"
pkill -KILL -f -- '--config /run/pelmar/'
while pgrep -f -- '--config /run/pelmar/' >/dev/null; do sleep 0.1; done
doctor | grep -F -i tunnel

echo "# the session expired"
as_user /bin/sed -i -E 's/"expires_at":"[^"]*"/"expires_at":"2020-01-01T00:00:00Z"/' "$config/session.json"
doctor | grep -F -i session

echo "# the controller stopped and the manifest removed"
kill -TERM "$agent"
wait "$agent"
rm "$SANDBOX_HOME/.config/chromium/NativeMessagingHosts/com.pelmar.access.json"
doctor | grep -F -e controller -e Chrom

echo "# the manifests for every user, from the administrator's command"
install -m 0755 -o root -g root "$PELMAR_BIN_DIR/browser-bridge" /usr/local/bin/browser-bridge
"$here/../../packaging/browser/pelmar-browser-hosts" "$id" >/dev/null
doctor | grep -F Chrom
