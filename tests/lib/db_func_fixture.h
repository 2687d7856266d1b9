// The database built-ins' tests: pages on the default context of a page
// runner's engine (SQLite or PostgreSQL) over a table "items" of five rows
// (id 1 to 5, name "n<id>", price <id>.25).
#pragma once

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/base/tracer.h"
#include "common/cache/cache.h"
#include "common/host/global.h"
#include "common/host/thread.h"
#include "tests/db/direct_sql.h"
#include "tests/db/page_db_fixture.h"
#include "tests/temp_dir.h"

namespace testing_support {

class DbFuncTest : public PageDbTest {
 protected:
  void SetUp() override {
    PageDbTest::SetUp();
    std::vector<std::string> setup = {"DROP TABLE IF EXISTS items",
                                      "CREATE TABLE items (id integer, name varchar(40), price decimal(10,2))"};
    for (int i = 1; i <= 5; ++i) {
      setup.push_back("INSERT INTO items VALUES (" + std::to_string(i) + ", 'n" + std::to_string(i) + "', " +
                      std::to_string(i) + ".25)");
    }
    Sql(setup);
  }

  // The outcome of a page whose errors the request accepts, followed by
  // the codes of those errors.
  std::string Accepting(const std::string& page) {
    PageInput input;
    input.accept_errors = true;
    const PageRun run = runner_.RunText(page, input);
    std::string outcome = run.Outcome();
    for (const std::string& error : run.errors) outcome += " " + error.substr(0, 4);
    return outcome;
  }

  // The tables that the cache object named name uses after page ran while
  // the thread was generating it; the page's outcome in *outcome.
  std::string UsesOfGenerated(const std::string& name, const std::string& page, std::string* outcome) {
    const refptr<GCacheObj> generated =
        runner_.Engine().GetCache()->GetObj(name.c_str(), nullptr, GThread::NewCacheObj, false);
    const refptr<GCacheObj> previous = GThread::Current(true)->SetGenerator(generated.get());
    *outcome = Outcome(page);
    GThread::Current(true)->SetGenerator(previous.get());
    return generated->GetUses().c_str();
  }

  // The trace that a thread of its own wrote while it ran the page (the
  // lines of GTraceScope::Printf), followed by the page's outcome as
  // Accepting gives it. A thread's tracer names its file after the log
  // directory it finds when it is made, so the page runs on a new thread.
  std::string Traced(const std::string& page) {
    const TempDir logs("fennor_dbtrace_");
    GGlobal& engine = runner_.Engine();
    engine.SetLogDirectory(logs.path().c_str());
    engine.SetTraceOptions(kTracePrintf);
    std::string text;
    std::thread([&] {
      const std::string outcome = Accepting(page);
      for (const auto& entry : std::filesystem::directory_iterator(logs.path())) text += ReadFile(entry.path());
      text += outcome;
    }).join();
    engine.SetTraceOptions(0);
    engine.SetLogDirectory("");
    return text;
  }

  // What a connection of its own reads ("" for no row).
  std::string Committed(const std::string& sql) const {
    return QueryDirect(GetParam() == Backend::kSqlite ? kSqliteDsn : kPostgresDsn, sql);
  }
  // The name a test table is read by from a connection of its own.
  std::string Table(const std::string& name) const { return schema_.empty() ? name : schema_ + "." + name; }

  // The name of the item id as a connection of its own sees it.
  std::string CommittedName(int id) const {
    const std::string table = schema_.empty() ? std::string("items") : schema_ + ".items";
    return QueryDirect(GetParam() == Backend::kSqlite ? kSqliteDsn : kPostgresDsn,
                       "SELECT name FROM " + table + " WHERE id = " + std::to_string(id));
  }
};

}  // namespace testing_support
