// The engine's pages that show database state, against SQLite: the
// database contexts page (the default context and the named ones numbered
// from 1) and its flush (only with the form's token), which drops every
// context and takes the default one again; and the threads page's row of a thread inside a transaction.
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "common/host/thread.h"
#include "common/page/scope.h"
#include "common/request/httpreq.h"
#include "tests/db/db_fixture.h"
#include "tests/request/drawn_page.h"

namespace testing_support {
namespace {

// Draws the engine's pages through requests made by the test helpers and checks the HTML that
// comes back. GET and POST of the contexts page both end in DisplayDatabases(), so a flush can be
// tried by either way and its effect read from the same page. Both contexts use the one SQLite
// source, and the name "<other>" is chosen to show escaping. The threads test needs a second
// thread that keeps a transaction open while the page is drawn.
class EnginePagesDbTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    const std::string source = std::string("\"Database Source\"=\"") + kSqliteDsn + "\"\n";
    UseRegistry(ContextSection("main", source) + ContextSection("<other>", source));
    global_->SetDefaultContextName("main");
  }

  template <class Draw>
  std::string Show(const std::string& url, const std::string& query, Draw draw) {
    return testing_support::DrawPage(url, query, draw)->GetOutput().c_str();
  }

  std::string Databases(const std::string& query = "") {
    return Show("/sysinfo/db", query, [this](GHttpRequest& r) { global_->DisplayDatabases(r); });
  }
  // The page for a POST of the form fields, with the session's form token
  // or without it.
  std::string PostDatabases(const std::string& fields, bool with_token) {
    return testing_support::DrawPostedPage("/sysinfo/db", fields, with_token, [this](GHttpRequest& r) {
             global_->DisplayDatabases(r);
           })->GetOutput().c_str();
  }
};

TEST_F(EnginePagesDbTest, TheDatabaseContextsPageAndItsFlush) {
  // Taking the contexts is what gives the page something to list. Holding main_context also keeps
  // the old object alive past the flush, so a new context cannot get its address and the last
  // comparison is sound.
  refptr<GDBContext> main_context = global_->GetDBContext(nullptr, "", false);
  refptr<GDBContext> other = global_->GetDBContext("<other>", "", false);
  const std::string page = Databases();
  EXPECT_EQ(0u, page.find("<html><head><title>Sysinfo: Database Contexts</title>\n<style>\n")) << page;
  // Two contexts are taken, yet the hash counts 1 entry: the default one is shown as #0 and not
  // counted there.
  EXPECT_NE(std::string::npos,
            page.find("<body bgcolor=\"#ffffff\"><h1><a href=\"/app/sysinfo\">Sysinfo</a>: Database Contexts</h1>\n"
                      "Default: 'main'<br>\nHash has 1 entries in 8 buckets.<p>\n\n"
                      "<form method=\"post\" action=\"/app/sysinfo/db\">\n<input type=\"hidden\" name=\"flush\" "
                      "value=\"true\"><input type=\"submit\" value=\"Flush all contexts now!\">\n</form>\n\n"
                      "<a name=\"main\"><h3>Context #0: 'main'</h3></a>\n"))
      << page;
  EXPECT_NE(std::string::npos, page.find("<h3>Context #1: '&lt;other&gt;'</h3>")) << "escaped, numbered from 1";
  // The closing tags must be the last thing on the page: their last position has to equal the
  // page's length less their own.
  EXPECT_EQ(page.size() - std::strlen("<hr></body></html>\n"), page.rfind("<hr></body></html>\n"));

  // Without the form's token nothing is flushed.
  for (const std::string& shown : {Databases("flush=True"), PostDatabases("flush=True", false)}) {
    // The first page is a GET that carries the flush field, the second a POST without the token;
    // the named context must survive both.
    EXPECT_NE(std::string::npos, shown.find("<h3>Context #1: '&lt;other&gt;'</h3>")) << shown;
  }
  // The same address shows that the default context was not replaced either.
  EXPECT_EQ(main_context.get(), global_->GetDBContext(nullptr, "", false).get());
  const std::string flushed = PostDatabases("flush=True", true);
  EXPECT_NE(std::string::npos, flushed.find("<h3>Context #0: 'main'</h3>")) << "the default is taken again";
  EXPECT_EQ(std::string::npos, flushed.find("Context #1")) << "the named ones are gone";
  EXPECT_EQ(std::string::npos, flushed.find("Hash has 1 entries in 8 buckets.<p>")) << flushed;
  EXPECT_NE(main_context.get(), global_->GetDBContext(nullptr, "", false).get()) << "a new default context";
}

TEST_F(EnginePagesDbTest, AThreadInATransactionShowsItsConnection) {
  std::promise<GThread*> started;
  std::promise<void> may_end;
  std::thread worker([&] {
    // Gives the worker a GThread of its own, whose pointer goes to the test through the promise
    // once the transaction is open.
    GThread* context = GThread::Current(true);
    ASSERT_NE(nullptr, context->BeginTransaction2(nullptr, "", ""));
    started.set_value(context);
    may_end.get_future().wait();
    context->RollbackTransaction();
    context->EndTransaction();
  });
  // Waits for the open transaction; drawn any earlier, the page might not show the connection yet.
  GThread* context = started.get_future().get();
  const std::string page = Show("/sysinfo/threads", "", [this](GHttpRequest& r) { global_->DisplayThreads(r); });
  // Set after the page is drawn, because the worker then rolls back and ends its transaction.
  may_end.set_value();
  worker.join();
  // The id is in upper-case hex, padded with blanks to four places, so 0x1A would read "  1A". The
  // text stops after the connection note, leaving the rest of the row unchecked.
  const std::string row = GStr::Printf("<tr><td>%4X</td><td>-</td><td>(idle) (Has DB-connection)",
                                       static_cast<unsigned>(context->GetThreadId()))
                              .c_str();
  EXPECT_NE(std::string::npos, page.find(row)) << "SQLite has no connection number\n" << page;
}

}  // namespace
}  // namespace testing_support
