#!/usr/bin/env bash
# `cmake --install`, staged under a temporary DESTDIR: every program and list at its place, the
# programs executable, the lists the shipped ones byte for byte, and nothing else installed.
#   install-layout.sh BUILD_DIR SOURCE_DIR WITH_APP(ON|OFF)
set -euo pipefail
build=$1
source=$2
with_app=$3
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
DESTDIR="$stage" cmake --install "$build" >/dev/null

bundle=/Applications/Tarnvold.app/Contents
programs=(/sbin/pfctl /sbin/launchd /bin/launchctl /usr/bin/dscacheutil "$bundle/Resources/tarnvoldd"
    /usr/bin/tarnvold-feed)
[ "$with_app" = ON ] && programs+=("$bundle/MacOS/Tarnvold")
expected=("${programs[@]}" /lib/systemd/system/tarnvold-launchd.service
    /lib/systemd/system/tarnvold-watchdog.service /lib/systemd/system/tarnvold-watchdog.timer)
failed=0
for program in "${programs[@]}"; do
    if [ ! -x "$stage$program" ]; then
        echo "FAIL: $program is missing or not executable" >&2
        failed=1
    fi
done
for list in "$source"/blocklists/*.txt; do
    installed="$stage$bundle/Resources/blocklists/$(basename "$list")"
    expected+=("$bundle/Resources/blocklists/$(basename "$list")")
    if ! cmp -s "$list" "$installed"; then
        echo "FAIL: $installed is not the shipped $(basename "$list")" >&2
        failed=1
    fi
done
if [ "$with_app" = ON ]; then
    expected+=("$bundle/Info.plist" /usr/share/applications/tarnvold.desktop
        /etc/xdg/autostart/tarnvold.desktop /usr/share/icons/hicolor/scalable/apps/tarnvold.svg)
    grep -qx 'Exec=/Applications/Tarnvold.app/Contents/MacOS/Tarnvold --at-login' \
        "$stage/etc/xdg/autostart/tarnvold.desktop" ||
        { echo "FAIL: the autostart entry does not start the app as at login" >&2; failed=1; }
    grep -q '<key>CFBundleShortVersionString</key>' "$stage$bundle/Info.plist" ||
        { echo "FAIL: Info.plist carries no version" >&2; failed=1; }
fi
unexpected=$(cd "$stage" && find . -type f | sed 's/^\.//' | sort |
    comm -23 - <(printf '%s\n' "${expected[@]}" | sort))
if [ -n "$unexpected" ]; then
    echo "FAIL: installed but not expected:" >&2
    echo "$unexpected" >&2
    failed=1
fi
exit $failed
