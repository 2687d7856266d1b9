#!/usr/bin/env bash
# Memory of the release service for one large file through the internal
# URL: files of 10, 30 and 60 MB, each posted alone to the example
# application's page that stores the body as a row of its SQLite database
# (the real SQLite ODBC driver beneath). For each: the service's anonymous
# resident memory (RssAnon) before the file, its peak while the file is
# sent (sampled every few milliseconds), and the growth's ratio to the
# file's size.
#
#   bench/internal_memory.sh [release build folder] [--brief]
#
# BENCH_SIZES changes the sizes (MB). --brief sends one file of 1 MB, so
# that the script does not rot.
set -euo pipefail
cd "$(dirname "$0")/.."
source=$PWD
build=$(realpath "${1:-build-release}")
sizes=${BENCH_SIZES:-10 30 60}
[ "${2:-}" = "--brief" ] && sizes=1

source bench/harness.sh
use_example_app
rss_anon() { awk '/^RssAnon:/ {print $2}' "/proc/$service_pid/status"; }

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for mb in $sizes; do
  sqlite3 "$examples/data/app.db" "DELETE FROM imported"
  start_service "internal://app/public/import.zml"
  # A first small file starts the engine and opens the database.
  head -c 100 /dev/urandom > "$work/in/warm.dat"
  until is_empty "$work/in"; do sleep 0.01; done
  before=$(rss_anon) peak=$before
  head -c $((mb << 20)) /dev/urandom > "$work/files/big.dat"
  mv "$work/files/big.dat" "$work/in/"
  until is_empty "$work/in"; do
    now_kb=$(rss_anon)
    [ "$now_kb" -gt "$peak" ] && peak=$now_kb
  done
  stored=$(sqlite3 "$examples/data/app.db" "SELECT LENGTH(data) FROM imported WHERE name = 'big.dat'")
  stop_service
  [ "$stored" = $((mb << 20)) ] || { echo "the $mb MB file was not stored whole ($stored bytes)" >&2; exit 1; }
  awk -v mb="$mb" -v before="$before" -v peak="$peak" 'BEGIN {
    printf "%d MB file: RssAnon %d kB before, peak %d kB, growth %.1f MB = %.2f x the file\n",
           mb, before, peak, (peak - before) / 1024, (peak - before) / 1024 / mb }'
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
