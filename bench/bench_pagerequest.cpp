// Pages served through the engine's entry (ProcessRequest), each timed
// request's body checked: a trivial page (requests per CPU-second of the
// process), and the database page - the rows of SELECT id, name, amount,
// created, note FROM items WHERE id < 100 written by a zsql into an HTML
// table - on SQLite and on PostgreSQL, beside a kept PHP 8.2 process whose
// closure writes the same table into an output buffer from a statement it
// prepared once over a PDO connection it keeps (the process's CPU time on
// both sides, and the wall clock, alternated samples, medians; the bodies
// compared; bench/php_beside.h). Planted
// (FENNOR_BENCH_PLANT=N), the engine's page evaluates 10 x N more expressions in
// every row, which write nothing.
#include <benchmark/benchmark.h>

#include <regex>
#include <string>

#include "bench/null_server.h"
#include "bench/odbc_sources.h"
#include "bench/php_beside.h"
#include "bench/read_loops.h"
#include "bench/request_engine.h"
#include "common/host/global.h"

namespace {

using namespace bench_odbc;

constexpr char kPageModule[] = "benchpage";
constexpr int kItemRows = 100000;
constexpr char kItemsQuery[] = "SELECT id, name, amount, created, note FROM items WHERE id < 100";
// Requests in one sample of a side.
constexpr int kRequestsPerSample = 50;

// The database page on the context name.
std::string ItemsPage(const char* context) {
  const std::string planted = bench_support::Repeated("${''}", 10 * bench_support::PlantedCosts());
  return std::string("<table>\n<zsql dbcontext=\"") + context + "\" query=\"" + kItemsQuery + "\">" + planted +
         "<tr><td>$id</td><td>$name</td><td>$amount</td><td>$created</td><td>$note</td></tr>\n</zsql></table>\n";
}

// The engine, started once over the trivial page and the database page of
// each source.
GGlobal* PageEngine() {
  static GGlobal* const engine = [] {
    bench_support::WriteApplication(kPageModule, {{"trivial.zml", "trivial"},
                                                  {"items_sqlite.zml", ItemsPage(kContextNames[kSqlite])},
                                                  {"items_pg.zml", ItemsPage(kContextNames[kPostgres])}});
    return bench_support::StartEngine(new GGlobal(nullptr, kPageModule));
  }();
  return engine;
}

// One engine sample: kRequestsPerSample requests of the server's page, the
// process's CPU seconds and the wall seconds per request and the body of
// the last; "wrong body"
// when a request's body has not length bytes (0: the first request's).
bench_support::Sample RequestSample(GGlobal* engine, bench_support::NullServer& server, size_t length) {
  bench_support::Sample sample;
  const double wall = bench_support::WallSeconds();
  const double start = bench_support::ProcessCpuSeconds();
  for (int k = 0; k < kRequestsPerSample; ++k) {
    engine->ProcessRequest(server.Block());
    if (length == 0) length = server.SettledLength();
    if (!server.BodyHasLength(length)) return bench_support::Sample{0, "wrong body"};
  }
  sample.seconds = (bench_support::ProcessCpuSeconds() - start) / kRequestsPerSample;
  sample.wall = (bench_support::WallSeconds() - wall) / kRequestsPerSample;
  sample.text = server.Body();
  return sample;
}

void BM_TrivialPage(benchmark::State& state) {
  GGlobal* engine = PageEngine();
  bench_support::NullServer server("/public/trivial.zml", "");
  std::vector<double> seconds;
  for (auto _ : state) {
    for (int k = 0; k < bench_support::SamplesPerSide(); ++k) {
      const bench_support::Sample sample = RequestSample(engine, server, 7);
      if (sample.text != "trivial") {
        state.SkipWithError(("the body is not the page's: " + sample.text).c_str());
        return;
      }
      seconds.push_back(sample.seconds);
    }
    state.SetIterationTime(bench_support::MedianOf(seconds));
  }
  state.counters["requests_per_cpu_second"] = 1 / bench_support::MedianOf(seconds);
  state.counters["load"] = bench_support::LoadAverage();
}
BENCHMARK(BM_TrivialPage)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);

// Whether the engine's table and PHP's hold the same: the SQLite driver
// gives the amounts nine fraction digits, PHP as they were stored.
bool SameTable(const std::string& engine, const std::string& php) {
  static const std::regex trailing_zeros("(\\.[0-9]*?)0+</td>");
  return std::regex_replace(engine, trailing_zeros, "$1</td>") == php;
}

// PHP's connection to the source, kept for the whole sample, as $db.
std::string PhpConnection(Source source) {
  if (source == kSqlite) {
    const std::string database = ConnectionString(kSqlite).substr(ConnectionString(kSqlite).find("Database=") + 9);
    return "$db = new PDO('sqlite:" + database + "')";
  }
  return std::string("$db = new PDO('pgsql:host=127.0.0.1;port=") + std::getenv("FENNOR_PG_PORT") +
         ";dbname=fennor_test;user=postgres')";
}

// The database page of the source (argument 0) beside PHP.
void BM_DatabasePageBesidePhp(benchmark::State& state) {
  const std::string connection_string = SourceOfRun(state);
  if (connection_string.empty()) return;
  const auto source = static_cast<Source>(state.range(0));
  FillItemsTable(source, connection_string, kItemRows);
  GGlobal* engine = PageEngine();
  engine->GetDBContext(kContextNames[source], connection_string.c_str(), false);
  bench_support::NullServer server(source == kSqlite ? "/public/items_sqlite.zml" : "/public/items_pg.zml", "");
  size_t length = 0;
  const auto engine_sample = [&] {
    bench_support::Sample sample = RequestSample(engine, server, length);
    length = sample.text.size();
    return sample;
  };
  const std::string php_page = PhpConnection(source) +
                               "; $db->setAttribute(PDO::ATTR_DEFAULT_FETCH_MODE, PDO::FETCH_ASSOC);"
                               "$s = $db->prepare('" + kItemsQuery +
                               "'); $f = function () use ($s) { $s->execute(); ob_start(); echo \"<table>\\n\"; "
                               "foreach ($s as $row) { echo '<tr><td>', $row['id'], '</td><td>', $row['name'], "
                               "'</td><td>', $row['amount'], '</td><td>', $row['created'], '</td><td>', "
                               "$row['note'], \"</td></tr>\\n\"; } echo \"</table>\\n\"; return ob_get_clean(); }";
  bench_support::CompareSides(
      state, engine_sample, [](const std::string& mine, const std::string& php) { return SameTable(mine, php); },
      php_page, "$r = $f();", kRequestsPerSample, "$r");
  state.SetLabel(kContextNames[source]);
}
BENCHMARK(BM_DatabasePageBesidePhp)->Arg(kSqlite)->Arg(kPostgres)->Apply(bench_support::ConfigureRow);

}  // namespace
