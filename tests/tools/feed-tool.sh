#!/usr/bin/env bash
# tarnvold-feed as a publisher uses it: a key made once and never overwritten, the feed of the
# shipped lists made from blocklists/ and checked, and a feed changed after signing refused.
#   feed-tool.sh TARNVOLD_FEED SOURCE_DIR
set -euo pipefail
tool=$1
source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

public=$("$tool" keygen "$work/secret.pem")
[ "$(stat -c %a "$work/secret.pem")" = 600 ] || fail "the private key is not mode 0600"
[[ "$public" =~ ^[A-Za-z0-9+/]{43}=$ ]] || fail "the public key is not 32 bytes in base64: $public"
before=$(cat "$work/secret.pem")
if "$tool" keygen "$work/secret.pem" >/dev/null 2>&1; then fail "keygen overwrote a key"; fi
[ "$(cat "$work/secret.pem")" = "$before" ] || fail "keygen changed an existing key"

"$tool" make "$work/secret.pem" "$source/blocklists" 7 "$work/lists.feed"
report=$("$tool" check "$public" "$work/lists.feed")
domains=$(grep -Evc '^(#|[[:space:]]*$)' "$source/blocklists/domains.txt" || true)
grep -q "^feed 7, made .*: $domains domains, " <<<"$report" || fail "check reported: ${report%%$'\n'*}"
grep -qx 'domains.txt polymarket.com' <<<"$report" || fail "check does not list what it adds"
echo "$public" >"$work/public.key"
"$tool" check "$work/public.key" "$work/lists.feed" >/dev/null || fail "a key file is not read"

sed 's/^polymarket\.com$/polymarket.org/' "$work/lists.feed" >"$work/changed.feed"
if "$tool" check "$public" "$work/changed.feed" 2>"$work/error"; then
    fail "a feed changed after signing verified"
fi
grep -qx 'tarnvold-feed: signature does not match' "$work/error" || fail "$(cat "$work/error")"
if "$tool" make "$work/secret.pem" "$source/blocklists" 0 "$work/zero.feed" 2>/dev/null; then
    fail "sequence 0 was accepted"
fi
exit $failed
