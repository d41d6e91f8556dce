#!/usr/bin/env bash
# Cost of one invocation of each stand-in that a steady tick runs (pfctl -s info, launchctl
# print), measured inside the sandbox: the median of five rounds of 100 calls each.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
exec "$top/scripts/sandbox" --build "${1:-$top/build}" /bin/bash -c '
    measure() {
        local label=$1; shift
        local rounds=()
        for _ in 1 2 3 4 5; do
            local start=$(date +%s%N)
            for _ in $(seq 100); do "$@" >/dev/null 2>&1 || true; done
            rounds+=($(( ($(date +%s%N) - start) / 100000 )))
        done
        local median=$(printf "%s\n" "${rounds[@]}" | sort -n | sed -n 3p)
        printf "%-28s median %s.%02d ms per call (rounds: %s, in 1/100 ms)\n" "$label" \
            $((median / 100)) $((median % 100)) "${rounds[*]}"
    }
    printf "<plist version=\"1.0\"><dict><key>Label</key><string>bench.job</string><key>ProgramArguments</key><array><string>/bin/sleep</string><string>600</string></array><key>RunAtLoad</key><true/></dict></plist>\n" >/Library/LaunchDaemons/bench.job.plist
    launchctl bootstrap system /Library/LaunchDaemons/bench.job.plist
    pfctl -E 2>/dev/null
    measure "pfctl -s info" pfctl -s info
    measure "launchctl print system/..." launchctl print system/bench.job
    measure "/bin/true (process start)" /bin/true
'
