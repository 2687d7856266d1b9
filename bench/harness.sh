# Shared helpers of the whole-program benchmark scripts (sourced): a work
# folder removed at exit with the servers started into pids, times in
# milliseconds (of the wall clock and of a process's CPU), free loopback
# ports, medians and files of 4 KB.
work=$(mktemp -d)
chmod 755 "$work"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
now() { date +%s%N; }
ms_since() { echo $(( ($(now) - $1) / 1000000 )); }
free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# Whether a folder is empty, reading no more of it than its first entry (a
# full listing of a large backlog would cost more than the service's pass).
is_empty() { [ -z "$(find "$1" -mindepth 1 -print -quit)" ]; }
# The CPU milliseconds process pid has used (user and system time).
cpu_ms() { awk -v hz="$(getconf CLK_TCK)" '{print int(($14 + $15) * 1000 / hz)}' "/proc/$1/stat"; }
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
# The files: count copies of one random 4 KB template, file0.dat and on.
head -c 4096 /dev/urandom > "$work/template"
make_files() {  # count folder
  /usr/bin/python3 - "$1" "$2" "$work/template" <<'PY'
import sys
count, folder, template = int(sys.argv[1]), sys.argv[2], open(sys.argv[3], "rb").read()
for i in range(count):
    with open("%s/file%d.dat" % (folder, i), "wb") as out:
        out.write(template)
PY
}

# The service, started in $work/run, on a registry of one section "Out"
# sending the files of $work/in to url and deleting what is accepted; the
# script's extra_registry lines follow the section's (more of its values,
# then further keys).
mkdir -p "$work/files" "$work/in" "$work/run"
extra_registry=""
start_service() {  # url
  cat > "$work/bench.reg" <<REG
Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tolvo Software\\Fennor]
"Loglevel"=dword:00000000

[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tolvo Software\\Fennor\\Out]
"Directory"="$work/in"
"URL"="$1"
"InitialDelay"=dword:00000000
"Response200"="delete"
$extra_registry
REG
  (cd "$work/run" && FENNOR_REGISTRY="$work/bench.reg" exec "$build/service/fennor" interactive \
     > "$work/service.out" 2>&1) &
  service_pid=$!
  pids+=($service_pid)
  sleep 0.5
}
stop_service() { kill "$service_pid"; wait "$service_pid" 2>/dev/null || true; }
# The milliseconds the service takes to send every file moved into its
# folder (at most ten minutes, else the script fails); the CPU milliseconds
# it used meanwhile go to $work/service_cpu_ms.
service_run() {  # url
  make_files "$files" "$work/files"
  start_service "$1"
  local start cpu
  cpu=$(cpu_ms "$service_pid")
  start=$(now)
  mv "$work"/files/* "$work/in/"
  until is_empty "$work/in"; do
    if [ $(( $(now) - start )) -gt 600000000000 ]; then echo "not sent in ten minutes: $1" >&2; exit 1; fi
    sleep 0.005
  done
  ms_since "$start"
  echo $(( $(cpu_ms "$service_pid") - cpu )) > "$work/service_cpu_ms"
  stop_service
}

# The example application on a copy: its pages, ODBC data sources and
# database, the service running in the folder that holds "examples"; the
# section's retries and the engine's application "app" go to extra_registry.
use_example_app() {
  examples="$work/run/examples"
  mkdir -p "$examples/data" "$examples/logs"
  cp -r "$source/examples/app" "$source/examples/odbc" "$examples/"
  sqlite3 "$examples/data/app.db" < "$source/examples/app/schema.sql"
  export ODBCSYSINI="$examples/odbc" ODBCINI="$examples/odbc/odbc.ini"
  extra_registry='"Response0-999"="retry 1"

[HKEY_LOCAL_MACHINE\SOFTWARE\Tolvo Software\Morvance\app]
"source directory"="examples/app"
"log directory"="examples/logs"

[HKEY_LOCAL_MACHINE\SOFTWARE\Tolvo Software\Morvance\app\Database Contexts\app]
"Database Source"="fennor_app"

[HKEY_LOCAL_MACHINE\SOFTWARE\Tolvo Software\Morvance\app\Param]
"request_script"=""
"server_abuse_limit"="1000000/60"

[HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\EventLog\Application\Morvance]
"EventMessageFile"=hex(2):61,00,70,00,70,00,00,00
"TypesSupported"=dword:00000007'
}
