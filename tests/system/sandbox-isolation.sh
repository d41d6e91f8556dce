#!/usr/bin/env bash
# What happens in the sandbox stays there: files in /etc, the state of the stand-ins, and
# nftables rules are gone from the host afterwards. Runs on the host, as root.
set -euo pipefail
sandbox=$1
build=$2
probe=/etc/tarnvold-sandbox-probe-$$
host_rules_before=$(nft list ruleset 2>/dev/null | md5sum)

"$sandbox" --build "$build" /bin/sh -c "
    echo inside > $probe &&
    test \"\$(cat $probe)\" = inside &&
    /sbin/pfctl -E 2>/dev/null &&
    nft list table inet pf >/dev/null 2>&1 || nft list tables >/dev/null
"
status=0
"$sandbox" --build "$build" /bin/sh -c 'exit 7' || status=$?

failures=0
if [ -e "$probe" ]; then echo "FAIL: $probe reached the host"; rm -f "$probe"; failures=1; fi
if [ -e /var/db/pfctl ]; then echo "FAIL: pfctl state reached the host"; failures=1; fi
if [ "$(nft list ruleset 2>/dev/null | md5sum)" != "$host_rules_before" ]; then
    echo "FAIL: the host's nftables ruleset changed"; failures=1
fi
if [ "$status" -ne 7 ]; then echo "FAIL: the sandbox's exit status was $status, not 7"; failures=1; fi
[ "$failures" -eq 0 ] && echo "the host is untouched"
exit "$failures"
