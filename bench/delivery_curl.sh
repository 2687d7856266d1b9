#!/usr/bin/env bash
# Whole-program delivery benchmark: 1,000 files of 4 KB dropped into a
# watched folder and posted by the release service (interactive, answer 200
# deletes the file) to the test HTTP server on 127.0.0.1, against a shell
# loop of curl with one process per file; then the time from a file's
# arrival to its delivery with InitialDelay 0, one file at a time. Prints
# the figures. Usage: bench/delivery_curl.sh [release build folder]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build-release}")
work=$(mktemp -d)
trap 'kill "$service" "$server" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
service=0
mkdir "$work/in" "$work/files" "$work/http" "$work/run"
/usr/bin/python3 tests/fixtures/httpd.py --dir "$work/http" > "$work/port" &
server=$!
until grep -q port "$work/port"; do sleep 0.05; done
url="http://127.0.0.1:$(sed 's/[^0-9]//g' "$work/port")/in"
files=1000
head -c 4096 /dev/urandom > "$work/template"
for i in $(seq -w 1 $files); do cp "$work/template" "$work/files/file$i.dat"; done
now() { date +%s%N; }

cd "$work/files"
start=$(now)
for name in file*.dat; do curl -sS -o /dev/null --data-binary "@$name" "$url?filename=$name"; done
curl_ms=$(( ($(now) - start) / 1000000 ))
echo "curl, one process per file: $files files in $curl_ms ms, $(( files * 1000 / curl_ms )) files/s"

cat > "$work/bench.reg" <<REG
Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tolvo Software\\Fennor]
"Loglevel"=dword:00000000

[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tolvo Software\\Fennor\\Out]
"Directory"="$work/in"
"URL"="$url"
"InitialDelay"=dword:00000000
"Response200"="delete"
REG
(cd "$work/run" && FENNOR_REGISTRY="$work/bench.reg" exec "$build/service/fennor" interactive > "$work/service.out" 2>&1) &
service=$!
sleep 1
start=$(now)
mv "$work"/files/file*.dat "$work/in/"
until [ -z "$(ls -A "$work/in")" ]; do sleep 0.005; done
service_ms=$(( ($(now) - start) / 1000000 ))
echo "service: $files files in $service_ms ms, $(( files * 1000 / service_ms )) files/s"

latencies=()
for i in $(seq 1 20); do
  cp "$work/template" "$work/files/one.dat"
  start=$(now)
  mv "$work/files/one.dat" "$work/in/one$i.dat"
  while [ -e "$work/in/one$i.dat" ]; do :; done
  latencies+=($(( ($(now) - start) / 1000 )))
done
sorted=($(printf '%s\n' "${latencies[@]}" | sort -n))
echo "arrival to delivery, InitialDelay 0, 20 files: median ${sorted[10]} us, min ${sorted[0]} us, max ${sorted[19]} us"
