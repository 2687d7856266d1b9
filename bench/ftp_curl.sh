#!/usr/bin/env bash
# The command-line side of the FTP benchmarks (bench/bench_ftp.cpp): 1,000 uploads of 4 KB files to the
# test FTP server on 127.0.0.1 with the curl program, once with one curl
# process per file and once with one curl process for all of them. Prints
# the wall time of each in milliseconds.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null; rm -rf "$work"' EXIT
mkdir "$work/root" "$work/files"
/usr/bin/python3 tests/fixtures/ftpd.py "$work/root" > "$work/port" &
server=$!
until grep -q '^PORT' "$work/port"; do sleep 0.05; done
url="ftp://fennor:secret@127.0.0.1:$(awk '{print $2}' "$work/port")/"
head -c 4096 /dev/zero > "$work/files/template"
names=()
for i in $(seq -w 0 999); do
  cp "$work/files/template" "$work/files/file$i.dat"
  names+=("file$i.dat")
done
cd "$work/files"
now() { date +%s%N; }
start=$(now)
for name in "${names[@]}"; do curl -sS -T "$name" "$url"; done
echo "curl, one process per file: $(( ($(now) - start) / 1000000 )) ms"
list=$(IFS=,; echo "${names[*]}")
start=$(now)
curl -sS -T "{$list}" "$url"
echo "curl, one process for all files: $(( ($(now) - start) / 1000000 )) ms"
