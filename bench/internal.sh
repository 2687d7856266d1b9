#!/usr/bin/env bash
# Throughput of the release service through the internal URL: files of
# 4 KB posted to the example application's page that inserts each file as
# a row of its SQLite database (the real SQLite ODBC driver beneath),
# against the same files posted to an HTTP server on 127.0.0.1
# (tests/fixtures/httpd.py, 200 for every POST). Each figure is the median
# of alternated runs, in files per second. And the main road per
# CPU-second: the service's CPU time for the files through the internal URL
# against PHP 8.2 importing the same files into the same table with PDO
# (bench/import_files.php), both rows' tables compared; the ratio is the
# service's files per CPU-second over PHP's. Run pinned to one core
# (taskset -c N) so that both sides share it. Planted (FENNOR_BENCH_PLANT=N),
# the import page evaluates 1000 x N more expressions per file, which write
# nothing.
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
database="$examples/data/app.db"
# A planted cost: expressions that write nothing before the import page's
# own work.
planted=${FENNOR_BENCH_PLANT:-0}
if [ "$planted" -gt 0 ]; then
  { echo "<zrepeat count='$((planted * 1000))'>\${''}</zrepeat>"; cat "$source/examples/app/public/import.zml"; } \
    > "$examples/app/public/import.zml"
fi
# Each name is imported once: the rows of a run go before the next.
clear_rows() { sqlite3 "$database" "DELETE FROM imported"; }
# What the table holds: each name with its bytes.
rows_digest() { sqlite3 "$database" "SELECT name, hex(data) FROM imported ORDER BY name" | md5sum; }
# PHP importing the files: its CPU milliseconds (the wall's are dropped).
php_run() {
  make_files "$files" "$work/files"
  /usr/bin/php8.2 "$source/bench/import_files.php" "$work/files" "$database" | awk '{print int($1 * 1000)}'
}
per_second() { awk -v n="$files" -v ms="$1" 'BEGIN {printf "%.0f", n * 1000 / (ms ? ms : 1)}'; }

internal_url="internal://app/public/import.zml"
http_url="http://127.0.0.1:$http_port/in"
internal_times=() http_times=() service_cpu=() php_cpu=()
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for ((pair = 0; pair < pairs; pair++)); do
  internal_times+=("$(service_run "$internal_url")")
  service_cpu+=("$(cat "$work/service_cpu_ms")")
  engine_rows=$(rows_digest)
  clear_rows
  php_cpu+=("$(php_run)")
  if [ "$(rows_digest)" != "$engine_rows" ]; then echo "PHP's rows are not the service's" >&2; exit 1; fi
  clear_rows
  http_times+=("$(service_run "$http_url")")
done
i=$(median "${internal_times[@]}") h=$(median "${http_times[@]}")
s=$(median "${service_cpu[@]}") p=$(median "${php_cpu[@]}")
echo "internal URL, a row each: $files files, median $i ms (${internal_times[*]}), $(per_second "$i") files/s"
echo "HTTP to httpd.py: $files files, median $h ms (${http_times[*]}), $(per_second "$h") files/s"
echo "main road per CPU-second: service $(per_second "$s") files/s (median $s ms: ${service_cpu[*]})," \
  "PHP $(per_second "$p") files/s (median $p ms: ${php_cpu[*]}), ratio $(awk -v s="$s" -v p="$p" 'BEGIN {printf "%.2f", s ? p / s : 0}')"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
