#!/usr/bin/env bash
# The connection-name layer's costs, measured inside the sandbox on loopback, side by side in one
# run: TLS handshakes per second to an unlisted name and one long transfer's throughput, with the
# layer in place and with its filter taken off, in alternating rounds (medians of five each);
# the program's own cost per packet (bench/ConnectionNameCost.cpp); the time from a refused
# ClientHello to the client's error; the names map's memory and load time at the shipped lists,
# 20,000 and 1,000,000 domains. Prints figures; asserts nothing.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
if [ "${2:-}" != "--inside" ]; then
    cmake --build "$build" --target tarnvoldd connectionNameCost | tail -n 1
    exec "$top/scripts/sandbox" --build "$build" /bin/bash "$top/bench/connection-name.sh" "$build" --inside
fi

median() {
    printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'
}

cd /tmp
openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 1 -subj /CN=bench \
    2>/dev/null
openssl s_server -accept 8443 -cert cert.pem -key key.pem -www -quiet >/dev/null 2>&1 &
head -c 400000000 /dev/zero >/tmp/bulk
python3 -m http.server --bind 127.0.0.1 8080 --directory /tmp >/dev/null 2>&1 &
sleep 1

# Handshakes per second: 200 TLS connections to an unlisted name, one after another.
handshakes() {
    python3 - <<'EOF'
import socket, ssl, time
context = ssl.create_default_context()
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE
start = time.monotonic()
for _ in range(200):
    with socket.create_connection(("127.0.0.1", 8443)) as raw:
        with context.wrap_socket(raw, server_hostname="unlisted.example") as tls:
            pass
print(f"{200 / (time.monotonic() - start):.1f}")
EOF
}
# Throughput of one long plain HTTP transfer, in MB/s.
bulk() {
    curl -s -o /dev/null -w '%{speed_download}\n' http://127.0.0.1:8080/bulk |
        awk '{printf "%.0f\n", $1 / 1e6}'
}
judged() {
    until /usr/local/tarnvold/bin/tarnvoldd --status 2>/dev/null | grep -q "names judged:   $1"; do
        sleep 0.2
    done
}

install -d /usr/local/tarnvold/bin /usr/local/tarnvold/blocklists
install -m 755 "$build/tarnvoldd/tarnvoldd" /usr/local/tarnvold/bin/tarnvoldd
cp "$top"/blocklists/*.txt /usr/local/tarnvold/blocklists/
echo '{"tickInterval": 1}' >/usr/local/tarnvold/config.json
echo bench-password | /usr/local/tarnvold/bin/tarnvoldd --install --stdin-password >/dev/null
/usr/local/tarnvold/bin/tarnvoldd --daemon 2>/dev/null &
daemon=$!
judged true

# Rounds with the layer and without it, one after the other, so that whatever else the machine
# does weighs on both alike. The daemon is stopped during a round; without the layer its filter
# is taken off loopback, everything else (the packet filter, the name module) staying as it is,
# and the daemon puts it back once it runs again.
filtered() {
    until tc filter show dev lo egress | grep -q tarnvold_egress; do
        sleep 0.2
    done
}
handshakes >/dev/null # warm-up
rates_with=() speeds_with=() rates_without=() speeds_without=()
for _ in 1 2 3 4 5; do
    filtered
    kill -STOP "$daemon"
    rates_with+=("$(handshakes)")
    speeds_with+=("$(bulk)")
    tc filter del dev lo egress pref 1
    rates_without+=("$(handshakes)")
    speeds_without+=("$(bulk)")
    kill -CONT "$daemon"
done
filtered
rate_with=$(median "${rates_with[@]}") rate_before=$(median "${rates_without[@]}")
speed_with=$(median "${speeds_with[@]}") speed_before=$(median "${speeds_without[@]}")
echo "unlisted TLS handshakes per second: $rate_with with the layer, $rate_before without" \
    "($(awk -v a="$rate_with" -v b="$rate_before" 'BEGIN {printf "%.3f", a / b}'))"
echo "one long transfer: $speed_with MB/s with the layer, $speed_before MB/s without" \
    "($(awk -v a="$speed_with" -v b="$speed_before" 'BEGIN {printf "%.3f", a / b}'))"
"$build/bench/connectionNameCost"

errors=()
for _ in $(seq 21); do
    errors+=("$(curl -sk -o /dev/null -w '%{time_total}\n' \
        --resolve polymarket.com:8443:127.0.0.1 https://polymarket.com:8443/ || true)")
done
echo "a refused ClientHello, curl's whole run to its error: median $(median "${errors[@]}") s"

names_map() {
    if command -v bpftool >/dev/null; then
        bpftool map show name names | awk '/memlock/ {for (i = 1; i <= NF; ++i) if ($i == "memlock") print $(i + 1)}' | tail -n 1
    else
        echo "(bpftool missing)"
    fi
}
loaded() {
    grep 'connection-name filter loaded with' /var/log/tarnvold.log | tail -n 1 |
        sed 's/.*loaded with //'
}
names_loaded() {
    loaded | awk '{print $1}'
}
echo "shipped lists: names map $(names_map) bytes, $(loaded)"
previous=$(names_loaded)
for count in 20000 1000000; do
    # Written whole and put in place in one step, as an editor saves: the daemon never takes
    # half of it.
    {
        cat /usr/local/tarnvold/blocklists/domains.txt
        awk -v n="$count" 'BEGIN {for (i = 0; i < n; ++i) printf "site%d-%d.bench-example.com\n", n, i}'
    } >/usr/local/tarnvold/blocklists/domains.txt.new
    mv /usr/local/tarnvold/blocklists/domains.txt.new /usr/local/tarnvold/blocklists/domains.txt
    until now=$(names_loaded) && [ "${now:-0}" -ge "$((previous + count))" ]; do
        sleep 0.5
    done
    previous=$now
    echo "$count more domains: names map $(names_map) bytes, $(loaded)"
done
