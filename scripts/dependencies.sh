# Sourced by the scripts: makes sure the Debian packages that building and testing Tarnvold need
# are installed. As root it installs what is missing; otherwise it names the packages and stops.

tarnvold_packages=(
    cmake ninja-build g++ pkg-config
    libssl-dev nlohmann-json3-dev libplist-dev libasio-dev libcurl4-openssl-dev libidn2-dev
    nftables libnftables-dev iproute2 procps
    # The connection-name layer: its kernel program built with clang, loaded with libbpf.
    clang libbpf-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    qt6-base-dev qt6-svg-dev qt6-qpa-plugins libgl-dev fontconfig fonts-dejavu-core
    util-linux libfaketime
    # The tests' small helpers: a DNS answerer, the check of the daemon's includes.
    python3
    # The end-to-end test: a real browser and a DNS server inside the sandbox.
    chromium firefox-esr dnsmasq-base
    # Name lookups as other programs make them: curl, and a Go program resolving through cgo.
    curl golang-go
    # A TLS server for the demo's site reached by its address.
    openssl
    # The Debian package: its dependencies worked out, then installed with what it names.
    dpkg-dev pkexec lintian
    # The app on a virtual display, as an ordinary user would see it.
    xvfb x11-utils
)

require_packages() {
    local missing=() package
    for package in "$@"; do
        if ! dpkg-query -W -f='${Status}\n' "$package" 2>/dev/null | grep -q ' installed$'; then
            missing+=("$package")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "These packages are needed and missing: ${missing[*]}" >&2
        echo "Install them with: sudo apt-get install ${missing[*]}" >&2
        exit 1
    fi
    echo "Installing ${missing[*]}" >&2
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}
