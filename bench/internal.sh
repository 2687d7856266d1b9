#!/usr/bin/env bash
# Throughput of the release service through the internal URL: files of
# 4 KB posted to the example application's page that inserts each file as
# a row of its SQLite database (the real SQLite ODBC driver beneath),
# against the same files posted to an HTTP server on 127.0.0.1
# (tests/fixtures/httpd.py, 200 for every POST). Each figure is the median
# of alternated pairs, in files per second.
#
#   bench/internal.sh [release build folder] [--brief]
#
# BENCH_FILES and BENCH_PAIRS change the counts. --brief sends a few files
# once, so that the script does not rot.
set -euo pipefail
cd "$(dirname "$0")/.."
source=$PWD
build=$(realpath "${1:-build-release}")
brief=0
[ "${2:-}" = "--brief" ] && brief=1
files=${BENCH_FILES:-1000} pairs=${BENCH_PAIRS:-3}
[ $brief = 1 ] && files=20 pairs=1

source bench/harness.sh
# The page stores the body in an SQL text literal: 4 KB of text here.
head -c 3072 /dev/urandom | base64 -w0 > "$work/template"

# The HTTP server, answering 200 "ok" to every request.
http_port=$(free_port)
mkdir -p "$work/httpd"
/usr/bin/python3 tests/fixtures/httpd.py --dir "$work/httpd" --port "$http_port" > /dev/null &
pids+=($!)
until (exec 3<>/dev/tcp/127.0.0.1/$http_port) 2>/dev/null; do sleep 0.05; done

use_example_app
# Each name is imported once: the rows of a run go before the next.
clear_rows() { sqlite3 "$examples/data/app.db" "DELETE FROM imported"; }
per_second() { awk -v n="$files" -v ms="$1" 'BEGIN {printf "%.0f", n * 1000 / (ms ? ms : 1)}'; }

internal_url="internal://app/public/import.zml"
http_url="http://127.0.0.1:$http_port/in"
internal_times=() http_times=()
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for ((pair = 0; pair < pairs; pair++)); do
  internal_times+=("$(service_run "$internal_url")")
  clear_rows
  http_times+=("$(service_run "$http_url")")
done
i=$(median "${internal_times[@]}") h=$(median "${http_times[@]}")
echo "internal URL, a row each: $files files, median $i ms (${internal_times[*]}), $(per_second "$i") files/s"
echo "HTTP to httpd.py: $files files, median $h ms (${http_times[*]}), $(per_second "$h") files/s"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
