#!/bin/sh
# Downloads a 30 MiB file from the vendor fixture with downloadToFile and with
# the curl command line, ROUNDS times each, and prints the wall times.
# Usage: bench/download_vs_curl.sh [BUILD_DIR] [ROUNDS]
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build}
ROUNDS=${2:-5}
work=$(mktemp -d)
trap 'exec 3>&-; rm -rf "$work"' EXIT

head -c $((30 * 1024 * 1024)) /dev/urandom >"$work/m.7z"
mkfifo "$work/lifeline"
"$BUILD/tools/vendor_fixture/vendor_fixture" --root "$work" --port 0 \
  --cert "$BUILD/pki/vendor.pem" --stdin-lifeline <"$work/lifeline" >"$work/port" &
exec 3>"$work/lifeline"
while [ ! -s "$work/port" ]; do sleep 0.05; done
url="https://localhost:$(head -n 1 "$work/port")/m.7z"

echo "downloadToFile:"
"$BUILD/bench/download_bench" "$url" "$work/out-lib" "$ROUNDS"
cmp "$work/m.7z" "$work/out-lib"
echo "curl -o:"
i=0
while [ "$i" -lt "$ROUNDS" ]; do
  curl -sS --cacert "$BUILD/pki/root-ca.pem" -o "$work/out-curl" \
    -w '%{time_total} s  %{speed_download} B/s\n' "$url"
  i=$((i + 1))
done
cmp "$work/m.7z" "$work/out-curl"
