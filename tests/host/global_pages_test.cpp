// The engine's own sysinfo pages: the threads page with the rows of the
// page's own thread, an idle thread, the background thread and a thread
// running a request (its position escaped, its cancel form), the cancel of
// a thread's request (only with the form's token) and the inputs that only
// redirect; the COM entities
// page with its summaries and further keys; the DNS cache page sorted by
// its columns and flushed to its local entry. Text from outside comes out
// escaped.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <future>
#include <regex>
#include <string>
#include <thread>

#include "common/com/comentity.h"
#include "common/host/bgthread.h"
#include "common/host/dnscache.h"
#include "common/host/thread.h"
#include "common/page/scope.h"
#include "common/request/httpreq.h"
#include "platform/clock.h"
#include "tests/base/engine_fixture.h"
#include "tests/request/drawn_page.h"

namespace {

// What a page wrote and answered.
struct Page {
  std::string status;
  // Empty when the answer has no Location header, so a missing header and an empty one look alike
  // to a test.
  std::string location;
  std::string output;
};

class GlobalPagesTest : public EngineTest {
 protected:
  // Draws a page for a request of the calling thread with the query as its
  // input scope.
  template <class Draw>
  Page Show(const std::string& url, const std::string& query, Draw draw) {
    // The reference keeps the request alive until the Page is built: location points into its
    // headers, and the strings are copied from its buffers before it is released at the return.
    const refptr<GHttpRequest> request = testing_support::DrawPage(url, query, draw);
    const GStr* location = request->ResponseHeaders().GetValue("Location");
    return {request->GetStatus().c_str(), location ? location->c_str() : "", request->GetOutput().c_str()};
  }

  // The query reaches the page as input but not as a form post, so a cancel field given here only
  // draws the page; PostThreads with a token is the way to get a cancel through.
  Page Threads(const std::string& query = "") {
    return Show("/sysinfo/threads", query, [this](GHttpRequest& r) { global_->DisplayThreads(r); });
  }
  // The threads page for a POST of the form fields, with the session's
  // form token or without it.
  Page PostThreads(const std::string& fields, bool with_token) {
    const refptr<GHttpRequest> request = testing_support::DrawPostedPage(
        "/sysinfo/threads", fields, with_token, [this](GHttpRequest& r) { global_->DisplayThreads(r); });
    const GStr* location = request->ResponseHeaders().GetValue("Location");
    return {request->GetStatus().c_str(), location ? location->c_str() : "", request->GetOutput().c_str()};
  }

  // The text of a row's first cell: the id in capital hex, padded with blanks to at least four
  // places, so 300 gives " 12C". The cancel form carries the same id in decimal, which is why the
  // tests format it separately there.
  static std::string Id(long thread_id) { return GStr::Printf("%4X", static_cast<unsigned>(thread_id)).c_str(); }
};

// A thread with an engine context (running a request when asked) that
// runs setup on itself and waits until the object ends.
class Worker {
 public:
  // Returns only after setup has run on the new thread, so a test may read context() and request()
  // at once. Without with_request, setup is handed a null request.
  explicit Worker(bool with_request, std::function<void(GThread*, GHttpRequest*)> setup = nullptr) {
    thread_ = std::thread([this, with_request, setup] {
      // Called inside the thread's function because the context belongs to the thread that asks
      // for it; the test's own thread would get a different one.
      GThread* context = GThread::Current(true);
      if (with_request) {
        request_ = new GHttpRequest(context, false);
        request_->SetClientConnected(true);
        context->SetRequest(request_.get());
      }
      if (setup) setup(context, request_.get());
      // Hands the context to the constructor. Everything written before this, request_ included,
      // is visible to the constructing thread once its get() returns.
      started_.set_value(context);
      end_.get_future().wait();
      // The context is cleared on its own thread before that ends, while the generator object of
      // the test and request_ of this Worker still exist, so it is not left pointing at either.
      context->SetStatusText("");
      context->SetGenerator(nullptr);
      context->SetRequest(nullptr);
    });
    // Blocks until the thread has fulfilled started_. A promise can be fulfilled only once, so
    // each Worker starts and ends exactly one thread.
    context_ = started_.get_future().get();
  }
  // Wakes the thread from its wait and lets it clear its context. The join has to finish before
  // the members go away, because the thread still uses request_; destroying a std::thread that was
  // not joined would also end the process.
  ~Worker() {
    end_.set_value();
    thread_.join();
  }
  GThread* context() const { return context_; }
  GHttpRequest* request() const { return request_.get(); }

 private:
  std::promise<GThread*> started_;
  std::promise<void> end_;
  refptr<GHttpRequest> request_;
  GThread* context_ = nullptr;
  std::thread thread_;
};

// The page up to its heading. The line with the entry count that follows depends on the threads
// alive, so the test adds it between this part and kThreadsTable.
constexpr char kThreadsHead[] =
    "<html><head><title>Sysinfo: Threads</title>\n<style>\ntable { border-collapse: collapse; }\n"
    "th { background-color: #d0d0e0; border: 1px solid #909090; font: bold 9pt Arial; }\n"
    "td { border: 1px solid #909090; font: normal 9pt Arial; padding-left: 6px; padding-right: 6px; "
    "vertical-align: top; }\n</style>\n</head>\n<body bgcolor=\"#ffffff\"><h1><a href=\"/app/sysinfo\">Sysinfo</a>: "
    "Threads</h1>\n";
constexpr char kThreadsTable[] =
    "<table cellspacing=\"0\" cellpadding=\"2\">\n<tr><th>Id</th><th>User</th><th>Request</th><th>Since</th></tr>\n";
constexpr char kThreadsEnd[] = "</table>\n<hr></body></html>\n";

TEST_F(GlobalPagesTest, TheThreadsPageShowsEachKindOfRow) {
  // The engine's time is set to start before the workers register and moved on by 75 seconds
  // afterwards, so their rows show a since time of 75 = 60 + 15 seconds, "01m15s".
  const int64_t start = platform::NowSeconds();
  global_->SetNow(start);
  // Makes sure the calling thread has a context before the page is drawn; it is one of the four
  // entries the page counts.
  GThread* own = GThread::Current(true);
  Worker idle(false);
  Worker busy(true, [](GThread* context, GHttpRequest*) { context->SetStatusText("parsing <query> & more"); });
  BackgroundThread* background = global_->GetBackgroundThread(true);
  ASSERT_NE(nullptr, background);
  global_->SetNow(start + 75);
  // This error is what puts the bold IO-error line into the busy thread's row.
  busy.request()->SetOutputError(10040);

  const Page page = Threads();
  EXPECT_EQ("200 OK", page.status);
  const std::string& html = page.output;
  // A find result of 0 means that the page starts with this text. The four entries are the calling
  // thread, idle, busy and the background thread; a thread left over from elsewhere would change
  // the count.
  EXPECT_EQ(0u, html.find(std::string(kThreadsHead) + "Hash has 4 entries in 8 buckets.<br>\n" + kThreadsTable))
      << html;
  // The last occurrence of the end text has to begin exactly its own length before the end of the
  // page, so nothing may follow it.
  EXPECT_EQ(html.size() - std::strlen(kThreadsEnd), html.rfind(kThreadsEnd));
  // The dumps of the tracers' open scopes follow the request cell's text.
  const auto row = [&](GThread* context, const std::string& user, const std::string& request,
                       const std::string& since) {
    // A row is checked at both ends: the id, the user and the start of the request cell here, the
    // since cell below. What stands between them is not compared. The result is "ok" or the text
    // found, so that a failed check prints the actual row.
    const std::string start = "<tr><td>" + Id(context->GetThreadId()) + "</td><td>" + user + "</td><td>" + request;
    const size_t at = html.find(start);
    if (at == std::string::npos) return std::string("(no row) ") + start;
    const size_t end = html.find("</tr>\n", at);
    const std::string found = html.substr(at, end - at);
    const std::string tail = "</td><td>" + since + "</td>";
    return found.size() >= tail.size() && found.compare(found.size() - tail.size(), tail.size(), tail) == 0
               ? std::string("ok")
               : found;
  };
  EXPECT_EQ("ok", row(own, "(you)", "/sysinfo/threads", "&nbsp;"));
  EXPECT_EQ("ok", row(idle.context(), "-", "(idle)", "01m15s"));
  EXPECT_EQ("ok", row(background->GetContext(), "-", "(background thread)", "&nbsp;"));
  // The busy thread has a request but no generator, so its row still says "(idle)". The IO error
  // and the escaped status text follow, and the since cell carries the cancel form after the time.
  EXPECT_EQ("ok", row(busy.context(), "-",
                      "(idle)<br>\n<b>--WriteClient IO-error: Output truncated</b><br><pre>\nLocation: parsing "
                      "&lt;query&gt; &amp; more\n</pre>",
                      GStr::Printf("01m15s <form method=\"post\" style=\"display: inline\">\n<input "
                                   "type=\"hidden\" name=\"cancel\" value=\"%ld\"><input type=\"submit\" "
                                   "value=\"cancel\">\n</form>",
                                   busy.context()->GetThreadId())
                          .c_str()));
  // The page shows no time in the own row, yet drawing it moves that thread's since time to the
  // engine's present time.
  EXPECT_EQ(start + 75, own->GetGeneratorSince()) << "the own row stamps its since time";
  EXPECT_EQ(std::string::npos, html.find(GStr::Printf("value=\"%ld\"", own->GetThreadId()).c_str()))
      << "no cancel form for oneself";
}

TEST_F(GlobalPagesTest, ACancelAbortsTheThreadsRequestAndRedirects) {
  // Two threads with requests, so that the last check can tell a cancel of the right one from a
  // cancel of them all.
  Worker busy(true);
  Worker other(true);
  // All four are sent with a valid token: text before the digits, nothing at all, a number that no
  // thread here has, and digits followed by text. Each is answered with the redirect.
  for (const char* input : {"x12", "", "99999999", "12abc"}) {
    const Page page = PostThreads(std::string("cancel=") + input, true);
    EXPECT_EQ("302 Moved", page.status) << input;
    EXPECT_EQ("/app/sysinfo/threads", page.location) << input;
  }
  EXPECT_FALSE(busy.request()->IsAborted()) << "no number or no such thread: only the redirect";
  // The id in decimal, just as the page's own hidden field holds it.
  const std::string cancel = GStr::Printf("cancel=%ld", busy.context()->GetThreadId()).c_str();
  // Without the form's token the page is shown and nothing is cancelled.
  for (const Page& shown : {Threads(cancel), PostThreads(cancel, false)}) {
    EXPECT_EQ("200 OK", shown.status);
    EXPECT_NE(std::string::npos, shown.output.find("<title>Sysinfo: Threads</title>"));
  }
  EXPECT_FALSE(busy.request()->IsAborted());
  const Page page = PostThreads(cancel, true);
  EXPECT_EQ("302 Moved", page.status);
  EXPECT_TRUE(busy.request()->IsAborted());
  EXPECT_FALSE(other.request()->IsAborted());
}

// While a thread generates an object its row names the user (the login
// after its last backslash; "???" once the request's identity is none) and
// the object.
TEST_F(GlobalPagesTest, AGeneratingThreadShowsItsUserAndObject) {
  // Declared before the workers, so it is destroyed after them; they set it as their generator by
  // plain pointer and clear that before they end.
  refptr<GCacheObj> page_object = new GCacheObj("/shop/<cart>.zml", nullptr);
  // Builds the setup function for a Worker. user is copied into the inner lambda because the
  // parameter is gone by the time the setup runs; page_object is reached by reference and outlives
  // the call.
  const auto generating = [&](const char* user) {
    return [&, user](GThread* context, GHttpRequest* request) {
      if (user) {
        context->SetUserText(user);
      } else {
        request->GetIdentity(nullptr);
      }
      context->SetGenerator(page_object.get());
    };
  };
  {
    // The domain before the backslash is dropped and the rest escaped, so "DOMAIN\<anna>" becomes
    // "&lt;anna&gt;". The inner block ends this worker before the next one starts, so the second
    // page has no row of it.
    Worker busy(true, generating("DOMAIN\\<anna>"));
    const std::string html = Threads().output;
    EXPECT_NE(std::string::npos, html.find("<td>&lt;anna&gt;</td><td>/shop/&lt;cart&gt;.zml")) << html;
  }
  Worker anonymous(true, generating(nullptr));
  const std::string html = Threads().output;
  EXPECT_NE(std::string::npos, html.find("<td>?\?\?</td><td>/shop/&lt;cart&gt;.zml")) << html;
}

// An entity whose name and summary contain markup characters, to see that the page escapes both.
// It ignores the time it is given, so its summary line is the same on every run.
class TestEntity : public GComEntity {
 public:
  TestEntity() : GComEntity("<Test> & Co") {}
  GStr Summary(int64_t) const override { return "  1 <Test> & Co (IDispatch) (idle for 00s)\n"; }
};

TEST_F(GlobalPagesTest, TheCOMEntitiesPage) {
  const auto show = [this] {
    return Show("/sysinfo/com", "", [this](GHttpRequest& r) { global_->DisplayCOMCache(r); }).output;
  };
  const std::string head =
      "<html><head><title>Sysinfo: COM Entities</title></head>\n<body bgcolor=\"#ffffff\"><h1><a "
      "href=\"/app/sysinfo\">Sysinfo</a>: COM Entities</h1>\n";
  // With no entity the page leaves out the line with the count and the whole pre block.
  EXPECT_EQ(head + "<hr></body></html>\n", show()) << "no entity yet";
  refptr<GComEntity> entity = new TestEntity;
  // The first two keys lead to the same entity: one equals its name apart from case, the other is
  // a further name for it. The third differs from "alias" only in case and is refused, so the page
  // counts 2 entries.
  global_->AddCOMEntity("<test> & co", entity);
  global_->AddCOMEntity("alias", entity);
  global_->AddCOMEntity("ALIAS", refptr<GComEntity>(new TestEntity));  // the key is taken: the first entity stays
  const std::string page = show();
  EXPECT_EQ(0u, page.find(head + "Hash has 2 entries in 8 buckets.<p>\n\n<pre>\n")) << page;
  EXPECT_NE(std::string::npos, page.find("  1 &lt;Test&gt; &amp; Co (IDispatch) (idle for 00s)\n")) << page;
  // The further key was added as "alias" but is listed in capitals, with the escaped name of the
  // entity it leads to.
  EXPECT_NE(std::string::npos, page.find("    'ALIAS' points to &lt;Test&gt; &amp; Co\n")) << page;
  EXPECT_NE(std::string::npos, page.find("--END--\n</pre>\n<hr></body></html>\n")) << page;
}

TEST_F(GlobalPagesTest, TheDNSCachePageSortsAndFlushes) {
  DNSCache* cache = global_->GetDNSCache();
  ASSERT_NE(nullptr, cache);
  // Numeric keys need no lookup; "<b>x" stays a name waiting for one.
  for (const char* key : {"10.0.0.9", "10.0.0.10", "192.168.1.1", "<b>x"}) cache->Find(key, true);
  // Draws the page with the given sort and returns the keys in row order, each followed by a
  // blank.
  const auto keys_in_order = [this](const std::string& sort) {
    const std::string html =
        Show("/sysinfo/dns", "sort=" + sort, [this](GHttpRequest& r) { global_->DisplayDNSCache(r); }).output;
    std::string keys;
    // Takes the first cell of each row; the header row has th cells and does not match. The cell
    // may hold no "<", so a key written without escaping would be missed and the comparison would
    // fail.
    static const std::regex row("<tr><td>([^<]*)</td>");
    for (auto it = std::sregex_iterator(html.begin(), html.end(), row); it != std::sregex_iterator(); ++it) {
      keys += (*it)[1].str() + " ";
    }
    return keys;
  };
  EXPECT_EQ("10.0.0.10 10.0.0.9 192.168.1.1 &lt;b&gt;x localhost ", keys_in_order(""))
      << "by key text, each entry once (localhost is also 127.0.0.1)";
  // A capital letter reverses the order of its column.
  EXPECT_EQ("localhost &lt;b&gt;x 192.168.1.1 10.0.0.9 10.0.0.10 ", keys_in_order("K"));
  // The three numeric keys tie on the host name, so the second letter decides and puts them in
  // ascending key order.
  EXPECT_EQ("localhost &lt;b&gt;x 10.0.0.10 10.0.0.9 192.168.1.1 ", keys_in_order("Hk"))
      << "host names descending, then keys";
  EXPECT_EQ("&lt;b&gt;x 10.0.0.9 10.0.0.10 localhost 192.168.1.1 ", keys_in_order("itk"))
      << "addresses as numbers (10.0.0.9 before 10.0.0.10)";

  // The flag is accepted in capitals although the page's own link writes "flush=true".
  const std::string html = Show("/sysinfo/dns", "flush=TRUE&sort=k",
                                [this](GHttpRequest& r) { global_->DisplayDNSCache(r); })
                               .output;
  // Two entries are counted but one row is shown, because localhost is stored under its name and
  // its address. With sort=k in force the Key heading is bold and links to the reverse order,
  // sort=K, while the other headings add k as their second column.
  EXPECT_EQ(
      "<html><head><title>Sysinfo: DNS Cache</title>\n<style>\ntable { border-collapse: collapse; }\n"
      "th { background-color: #d0d0e0; border: 1px solid #909090; font: bold 9pt Arial; }\n"
      "td { border: 1px solid #909090; font: normal 9pt Arial; padding-left: 6px; padding-right: 6px; }\n"
      "</style>\n</head>\n<body bgcolor=\"#ffffff\"><h1><a href=\"/app/sysinfo\">Sysinfo</a>: DNS Cache</h1>\n"
      "  Hash has 2 entries in 8 buckets.\n(<a href=\"/app/sysinfo/dns?flush=true\">Flush cache now!</a>)<br>\n"
      "<br><table cellspacing=\"0\" cellpadding=\"2\">\n<tr><th><a href=\"?sort=K\"><b>Key</b></a></th>"
      "<th><a href=\"?sort=hk\">Hostname</a></th><th><a href=\"?sort=ik\">IP</a></th>"
      "<th><a href=\"?sort=tk\">TTL</a></th></tr>\n"
      "<tr><td>localhost</td><td>localhost</td><td>127.0.0.1</td><td align=\"right\">-</td></tr>\n"
      "</table>\n<br>\n<hr></body></html>\n",
      html)
      << "only the local entry is left";
}

}  // namespace
