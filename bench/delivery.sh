#!/usr/bin/env bash
# Delivery benchmark of the release service against real servers on
# 127.0.0.1: nginx (its own configuration, "return 200" for every POST) and
# vsftpd (its own configuration, anonymous uploads, passive ports on
# loopback). Each figure is the median of alternated pairs: the service,
# then the command-line client, again and again.
#
#   bench/delivery.sh [release build folder] [--brief]
#
# Figures: HTTP, the service against one curl process posting the same
# files over one keep-alive connection (curl -K); FTP, the service against a
# shell loop of one curl -T per file and against one curl -T "{f1,f2,...}"
# over one connection; a backlog queued while the FTP server is down,
# drained once it is back (10,000 against 100,000 files: time and CPU per
# file sent); the peak resident memory while 100,000 files are first
# scanned; the time from a file's arrival to its delivery (InitialDelay
# 0). BENCH_FILES, BENCH_PAIRS, BENCH_BACKLOG_SMALL and BENCH_BACKLOG_LARGE
# change the counts. --brief (as the test command runs it) sends a few files once,
# so that the script does not rot.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build-release}")
brief=0
[ "${2:-}" = "--brief" ] && brief=1
files=${BENCH_FILES:-1000} pairs=${BENCH_PAIRS:-3}
backlog_small=${BENCH_BACKLOG_SMALL:-10000} backlog_large=${BENCH_BACKLOG_LARGE:-100000}
[ $brief = 1 ] && files=20 pairs=1 backlog_small=20 backlog_large=40

source bench/harness.sh

# nginx: answers 200 to everything, keeps connections alive.
http_port=$(free_port)
mkdir -p "$work/nginx/logs"
cat > "$work/nginx/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
error_log $work/nginx/logs/error.log;
pid $work/nginx/nginx.pid;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$http_port;
    location / { return 200; }
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
pids+=($!)

# vsftpd: anonymous uploads into "in" below its root.
ftp_port=$(free_port)
mkdir -p "$work/ftp/in"
chown ftp "$work/ftp/in"
start_vsftpd() {
  cat > "$work/vsftpd.conf" <<CONF
listen=YES
listen_address=127.0.0.1
listen_port=$ftp_port
background=NO
anonymous_enable=YES
local_enable=NO
write_enable=YES
anon_upload_enable=YES
anon_other_write_enable=YES
anon_umask=022
anon_root=$work/ftp
no_anon_password=YES
pasv_enable=YES
pasv_address=127.0.0.1
pasv_min_port=41000
pasv_max_port=41999
seccomp_sandbox=NO
isolate=NO
isolate_network=NO
max_clients=0
max_per_ip=0
xferlog_enable=NO
CONF
  vsftpd "$work/vsftpd.conf" &
  vsftpd_pid=$!
  pids+=($vsftpd_pid)
  until (exec 3<>/dev/tcp/127.0.0.1/$ftp_port) 2>/dev/null; do sleep 0.05; done
}
start_vsftpd
until (exec 3<>/dev/tcp/127.0.0.1/$http_port) 2>/dev/null; do sleep 0.05; done

# The section's further values.
extra_registry='"TransferMode"="binary"
"PassiveFTP"=dword:00000001
"Response999"="retry 1"
"Response998"="retry 1"'
cpu_ms() { awk '{print ($14 + $15) * 10}' "/proc/$1/stat"; }  # at 100 ticks a second

http_url="http://127.0.0.1:$http_port/in"
ftp_url="ftp://127.0.0.1:$ftp_port/in/"
curl_config() {
  local i
  for ((i = 0; i < files; i++)); do
    [ "$i" -gt 0 ] && echo next
    printf 'url = "%s?filename=file%d.dat"\ndata-binary = "@%s/files/file%d.dat"\noutput = "/dev/null"\n' \
      "$http_url" "$i" "$work" "$i"
  done
}
curl_http_one() { make_files "$files" "$work/files"; curl_config > "$work/curl.cfg"
  local start; start=$(now); curl -sS -K "$work/curl.cfg"; ms_since "$start"; rm -f "$work"/files/*; }
curl_ftp_loop() { make_files "$files" "$work/files"
  local start name; start=$(now)
  for name in "$work"/files/*; do curl -sS -T "$name" "$ftp_url"; done
  ms_since "$start"; rm -f "$work"/files/*; }
curl_ftp_one() { make_files "$files" "$work/files"
  local list start; list=$(cd "$work/files" && ls | paste -sd,)
  start=$(now); (cd "$work/files" && curl -sS -T "{$list}" "$ftp_url"); ms_since "$start"; rm -f "$work"/files/*; }
# Empties the FTP server's folder; find, not a glob: a drained backlog leaves
# more names than one command line holds.
clear_ftp() { find "$work/ftp/in" -mindepth 1 -delete; }

# Alternated pairs; prints the medians and their ratio (client / service:
# above 1 the service is faster).
compare() {  # label service-url client-function
  local service_times=() client_times=() pair
  for ((pair = 0; pair < pairs; pair++)); do
    service_times+=("$(service_run "$2")"); clear_ftp
    client_times+=("$($3)"); clear_ftp
  done
  local s c
  s=$(median "${service_times[@]}") c=$(median "${client_times[@]}")
  echo "$1: $files files, service median $s ms (${service_times[*]}), client median $c ms (${client_times[*]}), client/service $(awk -v c="$c" -v s="$s" 'BEGIN {printf "%.2f", c / (s ? s : 1)}')"
}

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
compare "HTTP against one curl -K" "$http_url" curl_http_one
compare "FTP against a loop of curl -T" "$ftp_url" curl_ftp_loop
compare "FTP against one curl -T {...}" "$ftp_url" curl_ftp_one

# The time from a file's arrival to its delivery, one file at a time.
start_service "$http_url"
latencies=()
for ((i = 0; i < 20; i++)); do
  cp "$work/template" "$work/files/one.dat"
  start=$(now)
  mv "$work/files/one.dat" "$work/in/one$i.dat"
  while [ -e "$work/in/one$i.dat" ]; do :; done
  latencies+=($(( ($(now) - start) / 1000 )))
done
stop_service
echo "arrival to delivery, InitialDelay 0, 20 files: median $(median "${latencies[@]}") us, highest $(printf '%s\n' "${latencies[@]}" | sort -n | tail -1) us"

# With BENCH_STRACE=1: the system calls of the service (strace -c) per file
# posted, start-up and stop included.
if [ "${BENCH_STRACE:-0}" = 1 ]; then
  for url in "$http_url" "$ftp_url"; do
    make_files "$files" "$work/files"
    start_service "$url"
    stop_service
    (cd "$work/run" && FENNOR_REGISTRY="$work/bench.reg" exec strace -c -f -o "$work/strace.txt" \
       "$build/service/fennor" interactive > "$work/service.out" 2>&1) &
    tracer=$!
    pids+=($tracer)
    sleep 1
    mv "$work"/files/* "$work/in/"
    until is_empty "$work/in"; do sleep 0.05; done
    kill "$(cat "/proc/$tracer/task/$tracer/children")"
    wait "$tracer" 2>/dev/null || true
    echo "system calls per file sent to ${url%%:*}: $(awk -v n="$files" '$NF == "total" {printf "%.1f", $4 / n}' "$work/strace.txt")"
    grep -E '^ +[0-9]' "$work/strace.txt" | sort -k4 -n -r | head -8 | awk '{printf "  %s %s\n", $NF, $4}'
    clear_ftp
  done
fi

# A backlog queued while the FTP server is down, then drained.
backlog() {  # count
  kill "$vsftpd_pid"; wait "$vsftpd_pid" 2>/dev/null || true
  make_files "$1" "$work/in"
  start_service "$ftp_url"
  until grep -q "returned 999" "$work/service.out" 2>/dev/null || is_empty "$work/in"; do
    sleep 0.1
  done
  local cpu start
  start_vsftpd
  cpu=$(cpu_ms "$service_pid") start=$(now)
  until is_empty "$work/in"; do sleep 0.05; done
  local took=$(ms_since "$start") used=$(( $(cpu_ms "$service_pid") - cpu ))
  echo "backlog of $1 files: drained in $took ms, CPU $(awk -v u="$used" -v n="$1" 'BEGIN {printf "%.3f", u / n}') ms per file"
  stop_service; clear_ftp
}
backlog "$backlog_small"
backlog "$backlog_large"

# Peak resident memory while the large backlog is first scanned (the server
# down, so nothing leaves the folder).
kill "$vsftpd_pid"; wait "$vsftpd_pid" 2>/dev/null || true
make_files "$backlog_large" "$work/in"
start_service "$ftp_url"
until grep -q "returned 999" "$work/service.out" 2>/dev/null; do sleep 0.1; done
# Beside the peak, what is resident now: the process's own memory and the
# pages of the program and library files (shared with other processes).
echo "first scan of $backlog_large files: peak RSS $(awk '/VmHWM/ {print $2 / 1024}' "/proc/$service_pid/status") MB" \
  "(now: anonymous $(awk '/RssAnon/ {print $2 / 1024}' "/proc/$service_pid/status") MB," \
  "files $(awk '/RssFile/ {print $2 / 1024}' "/proc/$service_pid/status") MB)"
stop_service
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
