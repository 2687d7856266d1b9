#!/usr/bin/env bash
# Every benchmark row that compares the engine with PHP 8.2 (and the row of
# what ODBC costs against the sqlite3 library), run from a release build
# folder pinned to one core, printed as one table: the row, the engine's
# and the other side's CPU time per unit (median of alternated samples),
# the ratio (the engine's throughput over the other side's: above 1 the
# engine is faster), the same ratio of the wall clock, and the load when the
# row ended. Builds nothing. Starts the PostgreSQL test server of
# tests/fixtures unless FENNOR_PG_PORT names a running one.
# FENNOR_BENCH_PLANT=N plants a slowdown on the engine's side of every row,
# which must move every ratio (N more expressions per pass or row of a page
# where the program says so, else N more calls per call or N more times the
# work of a sample); FENNOR_BENCH_BRIEF=1 runs each row once, briefly (a
# smoke test).
#
#   bench/php_rows.sh BUILD_FOLDER [CORE]
#
# CORE defaults to the last processor.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:?usage: bench/php_rows.sh BUILD_FOLDER [CORE]}")
core=${2:-$(( $(nproc) - 1 ))}
out=$(mktemp -d)
started_pg=""
cleanup() {
  [ -z "$started_pg" ] || bash tests/fixtures/postgres/stop "$started_pg"
  rm -rf "$out"
}
trap cleanup EXIT
if [ -z "${FENNOR_PG_PORT:-}" ]; then
  eval "$(bash tests/fixtures/postgres/start)"
  export FENNOR_PG_PORT
  started_pg=$FENNOR_PG_DIR
fi

# The rows: a program of the build's bench/ and the filter of its rows (a
# program runs the benchmarks of several sources: bench/CMakeLists.txt),
# then any environment setting the row's process needs.
rows=(
  "bench_pagerequest DatabasePageBesidePhp"
  "bench_page ^BM_(Stores)?LoopBesidePhp/"
  "bench_funcs ^BM_(CallInLoopBesidePhp|Join|MatchGlobal|MatchOne|RegexpReplace|Replace|Split|SplitwList|ToUpper|ZRepeatSubstrIndex)/"
  "bench_funcs ^BM_DateBesidePhp/"
  "bench_funcs ^BM_(Csv|Json)"
  "bench_db OdbcBesideSqliteLibrary"
  "bench_db DbExecuteBesidePhp"
  "bench_funcs ^BM_(ListBesidePhp|RoundSqrtLoopBesidePhp)/"
  "bench_funcs ^BM_(Base64|Url|Blob)"
  "bench_funcs ^BM_(AnsiToUtf8|Utf8ToAnsi)/ FENNOR_ACP=1252"
  "bench_funcs ^BM_(DecodeInputVarBesideParseStr|SessionsBesidePhpFileSessions)/"
  "bench_funcs BesideStrtr|BesideOpensslSign"
  "bench_funcs BCryptBesidePhp"
  "bench_foundation ^BM_Crypt.*BesidePhp"
  "bench_funcs_cache XmlToList"
  "bench_msxml DomCallsBesidePhp"
  "bench_page ^BM_Img.*BesidePhp"
  "bench_serving ReadEntries.*BesidePhp"
  "bench_serving ^BM_Rfs.*BesidePhp"
  "bench_funcs ^BM_(Loop(Defined|Length|Typeof)|ListToQueryBesidePhp|QueryToListBesidePhp)/"
)
echo "pinned to core $core; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for index in "${!rows[@]}"; do
  read -r program filter setting <<< "${rows[$index]}"
  # A row that fails keeps its reason in the table; the run goes on.
  (cd "$out" && env ${setting:+"$setting"} taskset -c "$core" "$build/bench/$program" --benchmark_filter="$filter" \
     --benchmark_out="$out/$index-$program.json" --benchmark_out_format=json > "$out/$index-$program.txt" 2>&1) ||
    echo "$program ($filter) ended with status $?" >&2
done
# The main road: the service through the internal URL against PHP's import.
brief=()
[ -n "${FENNOR_BENCH_BRIEF:-}" ] && [ "$FENNOR_BENCH_BRIEF" != 0 ] && brief=(--brief)
BENCH_PAIRS=${BENCH_PAIRS:-9} taskset -c "$core" bash bench/internal.sh "$build" "${brief[@]}" > "$out/main_road.txt"

/usr/bin/python3 - "$out" <<'PY'
import glob, json, os, re, sys
out = sys.argv[1]
print("%-58s %12s %12s %8s %8s %6s" % ("row", "engine us", "other us", "ratio", "wall", "load"))
for path in sorted(glob.glob(os.path.join(out, "*.json")), key=os.path.getmtime):
    for b in json.load(open(path))["benchmarks"]:
        name = b["name"].replace("/iterations:1/manual_time", "")
        if b.get("label"):
            name += " (" + b["label"] + ")"
        if b.get("error_occurred"):
            print("%-58s skipped: %s" % (name, b.get("error_message", "")))
            continue
        ratio = next((k for k in b if re.fullmatch(r"(php|sqlite3)_over_engine", k)), None)
        if ratio:
            other = ratio[: -len("_over_engine")]
            wall = b.get(ratio + "_wall")
            print("%-58s %12.1f %12.1f %8.3f %8s %6.2f" % (name, b["engine_us"], b[other + "_us"], b[ratio],
                  "%.3f" % wall if wall else "-", b["load"]))
        elif "engine_speed_over_php" in b:
            print("%-58s %12.1f %12.1f %8.3f %8s %6.2f" % (name, b["engine_ms"] * 1e3, b["php_ms"] * 1e3,
                  b["engine_speed_over_php"], "-", float(b.get("label", "load 0").split()[-1])))
main = open(os.path.join(out, "main_road.txt")).read()
m = re.search(r"main road per CPU-second: service (\d+) files/s .*PHP (\d+) files/s .*ratio ([0-9.]+)", main)
load = re.search(r"load after: ([0-9.]+)", main)
if m:
    print("%-58s %12.1f %12.1f %8.3f %8s %6s" % ("main road: files -> internal URL -> SQLite (per file)",
          1e6 / int(m.group(1)), 1e6 / int(m.group(2)), float(m.group(3)), "-", load.group(1) if load else "?"))
else:
    print("main road: no figures\n" + main)
PY
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
