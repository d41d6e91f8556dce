#!/usr/bin/env bash
# A person's desktop, inside a bare sandbox (scripts/sandbox --bare): the package installed with
# dpkg, the protection installed by the app's own script, an X display (Xvfb, no tray), and the
# app started by the autostart entry as the ordinary user nobody. Its window must appear (with
# no tray it shows its panel as a window) and is saved to OUTPUT/desktop-armed.png; a second
# start from the autostart entry must leave at once, and before the protection is installed the
# autostart entry starts nothing.
#   desktop-session.sh BUILD_DIR OUTPUT_DIR
set -euo pipefail
build=$1
output=$2
app=/Applications/Tarnvold.app/Contents/MacOS/Tarnvold
fail() { echo "FAIL: $*" >&2; exit 1; }

dpkg -i "$build"/package/tarnvold_*.deb >/dev/null
autostart=$(sed -n 's/^Exec=//p' /etc/xdg/autostart/tarnvold.desktop)
[ "$autostart" = "$app --at-login" ] || fail "the autostart entry runs: $autostart"

Xvfb :7 -screen 0 1280x800x24 -nolisten tcp -br >/tmp/xvfb.log 2>&1 &
for _ in $(seq 100); do [ -S /tmp/.X11-unix/X7 ] && break; sleep 0.05; done
home=/tmp/nobody-home
install -d -o 65534 -g 65534 -m 700 "$home"
as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups
    env -i DISPLAY=:7 HOME="$home" XDG_RUNTIME_DIR="$home" PATH=/usr/bin:/bin)
leaves_at_once() { timeout 10 "${as_user[@]}" $autostart; }
running() { pgrep -c -u 65534 -x Tarnvold || true; }

# Not installed yet: the autostart entry starts nothing (no agent, no app at login).
leaves_at_once || fail "--at-login without the protection did not leave at once"
[ "$(running)" = 0 ] || fail "--at-login started the app before the protection was installed"

/sbin/launchd --boot >>/var/log/launchd.log 2>&1 &
for _ in $(seq 100); do [ -S /var/run/launchd.sock ] && break; sleep 0.05; done
# The installation as the app's installer runs it as root, with a password it made.
printf '%s' 'TEST7-PASSW-ORDXX-YYYYY-ZZZZZ' >/tmp/tarnvold-pw
printf '%s\n' '{}' >/tmp/tarnvold-config.json
"$app" --emit-install-script >/tmp/install.sh
sh /tmp/install.sh >/dev/null
for _ in $(seq 100); do
    /usr/local/tarnvold/bin/tarnvoldd --status 2>/dev/null | grep -q '^mode: *armed' && break
    sleep 0.2
done

"${as_user[@]}" $autostart >/tmp/app.log 2>&1 &
DISPLAY=:7 XDG_RUNTIME_DIR=/tmp "$build/tests/app/windowGrab" Tarnvold "$output/desktop-armed.png" ||
    { cat /tmp/app.log >&2; fail "the app's window did not appear"; }
leaves_at_once || fail "a second start at login did not leave at once"
[ "$(running)" = 1 ] || fail "$(running) copies of the app run after a second start at login"
