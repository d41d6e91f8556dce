#!/usr/bin/env bash
# The running daemon's costs, measured inside the sandbox: CPU time per steady-state tick (the
# block already in place, all layers on), the processes a tick starts, and the status round trip, with the shipped lists and with a synthetic
# list of 20,000 domains, and what the block costs every name lookup on the machine (with
# Tarnvold and without it); the size and build time of the index of listed domains at 20,000 and
# at 1,000,000 domains. Prints figures; asserts nothing.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
if [ "${2:-}" != "--inside" ]; then
    cmake --build "$build" --target tarnvoldd statusRoundTrip hostsFloor lookupCost nameIndexCost |
        tail -n 1
    echo "The index of listed domains:"
    "$build/bench/nameIndexCost" 20000 1000000
    exec "$top/scripts/sandbox" --build "$build" /bin/bash "$top/bench/daemon.sh" "$build" --inside
fi

ticks=20
# The median lookup time of an unlisted name, in microseconds.
lookup_median() {
    "$build/bench/lookupCost" unlisted.example 300 | awk '{print $2}'
}
median() {
    printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'
}
measure() {
    local label=$1
    pkill -x tarnvoldd 2>/dev/null || true
    rm -rf /usr/local/tarnvold /var/db/tarnvold
    install -d /usr/local/tarnvold/bin /usr/local/tarnvold/blocklists
    install -m 755 "$build/tarnvoldd/tarnvoldd" /usr/local/tarnvold/bin/tarnvoldd
    cp /tmp/lists/*.txt /usr/local/tarnvold/blocklists/
    echo '{"tickInterval": 1}' >/usr/local/tarnvold/config.json
    echo bench-password | /usr/local/tarnvold/bin/tarnvoldd --install --stdin-password
    /usr/local/tarnvold/bin/tarnvoldd --daemon 2>/dev/null &
    local pid=$!
    sleep 4 # the first ticks write the block; the steady state starts after them
    local clock=$(getconf CLK_TCK)
    local before=$(awk '{print $14 + $15}' /proc/$pid/stat)
    sleep $ticks
    local after=$(awk '{print $14 + $15}' /proc/$pid/stat)
    # Then, apart from the CPU figure, which tracing would distort: the programs a tick starts.
    : >/tmp/exec.txt
    if command -v strace >/dev/null; then
        timeout 10 strace -f -qq -e trace=execve -o /tmp/exec.txt -p $pid 2>/dev/null || true
    else
        echo "  (strace is not installed: apt-get install strace to count the programs started)"
    fi
    local started=$(grep -c 'execve(' /tmp/exec.txt || true)
    local programs=$(grep -o 'execve("[^"]*' /tmp/exec.txt | sed 's/^execve("//' | sort | uniq -c |
        awk '{printf "%s %s, ", $1, $2}')
    local names=$(grep -cv '^[[:space:]]*\(#.*\)\?$' /tmp/lists/domains.txt)
    local floor=$("$build/bench/hostsFloor")
    local tick=$(awk -v t=$(( after - before )) -v c=$clock -v n=$ticks 'BEGIN {printf "%.1f", t * 1000 / c / n}')
    local compared=""
    # Where the hosts file carries a block (macOS), a tick's floor is reading and comparing it;
    # on Linux the file holds the owner's lines only.
    if [[ "$floor" =~ ^[0-9.]+$ ]]; then
        compared=" (floor: reading and comparing the hosts block, $floor ms; ratio $(awk -v a=$tick -v b=$floor 'BEGIN {printf "%.1f", (b > 0 ? a / b : 0)}'))"
    fi
    printf '%s (%s listed domains): %s ms CPU per tick over %s ticks%s, %s processes started per tick\n' \
        "$label" "$names" "$tick" $ticks "$compared" \
        "$(awk -v n=$started 'BEGIN {printf "%.1f", n / 10}')"
    echo "  idle CPU at the default 5 s tick: $(awk -v a=$tick 'BEGIN {printf "%.2f", a / 5000 * 100}') % of a core"
    echo "  resident memory: $(awk '/^VmRSS/ {print $2, $3}' /proc/$pid/status)"
    echo "  programs started in 10 ticks: ${programs%, }"
    "$build/bench/statusRoundTrip" 1000
    # A lookup of an unlisted name with the block and without it, in turns (without: the daemon
    # held still and the module taken off the hosts line), five rounds of 300 lookups each.
    local with=() without=()
    for round in 1 2 3 4 5; do
        with+=("$(lookup_median)")
        kill -STOP $pid
        cp /etc/nsswitch.conf /tmp/nsswitch.saved
        sed -i -E 's/^(hosts:[[:space:]]*)tarnvold /\1/' /etc/nsswitch.conf
        without+=("$(lookup_median)")
        cp /tmp/nsswitch.saved /etc/nsswitch.conf
        kill -CONT $pid
    done
    local withMedian=$(median "${with[@]}") withoutMedian=$(median "${without[@]}")
    echo "  one lookup of an unlisted name through the system resolver (median of 5 rounds of 300): with Tarnvold $withMedian us, without $withoutMedian us, ratio $(awk -v a=$withMedian -v b=$withoutMedian 'BEGIN {printf "%.2f", a / b}')"
    echo "  index: $(stat -c %s /usr/local/tarnvold/nss/names.index) bytes"
    kill $pid
    wait $pid 2>/dev/null || true
}

# A resolver that answers the unlisted name at once, as a provider's would.
rm -f /etc/resolv.conf
echo 'nameserver 127.0.0.53' >/etc/resolv.conf
/usr/sbin/dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts --pid-file= \
    --user=root --listen-address=127.0.0.53 --bind-interfaces \
    --address=/unlisted.example/127.0.0.60 &
dns=$!
trap 'kill $dns 2>/dev/null || true' EXIT

mkdir -p /tmp/lists
cp "$top"/blocklists/*.txt /tmp/lists/
measure "shipped lists"
for i in $(seq 20000); do echo "casino-$i.example"; done >/tmp/lists/domains.txt
/usr/local/tarnvold/bin/tarnvoldd --help >/dev/null 2>&1 || true
measure "20,000 synthetic domains"
