// The exception family: live counts, logging, clones, database and HTTP
// errors, rate limits and the raising functions.
#include "common/base/exceptions.h"

#include <gtest/gtest.h>

#include "common/base/gassert.h"
#include "common/request/httpreq.h"
#include "platform/lasterror.h"
#include "tests/base/engine_fixture.h"

namespace {

// The count belongs to the calling thread, so it covers just the exceptions raised on the thread
// that runs the test.
int LiveCount() { return GThread::Current(true)->GetExceptionCount(); }

refptr<GErrMsg> Message(char letter, int number) { return new GErrMsg(letter, number, nullptr, "here:1"); }

// Catches the GFatalExc* that f throws and hands ownership to the caller.
template <class F>
GExcHolder Catch(F f) {
  // Just a thrown GFatalExc pointer is caught; anything else, such as a thrown int, passes through
  // to the test. The exception goes into the holder unhandled, so it still counts as live until
  // the test calls Handled() or drops the holder.
  try {
    f();
  } catch (GFatalExc* e) {
    return GExcHolder(e);
  }
  // Reached when f returned without throwing. The callers' ASSERT_TRUE on the holder then ends the
  // test before it dereferences null.
  return nullptr;
}

using ExceptionTest = EngineTest;

TEST_F(ExceptionTest, ThrownCaughtAndHandledLeavesTheCountBalanced) {
  GExcHolder caught = Catch([] { throw new GFuncExc(Message('S', 17).get()); });
  ASSERT_TRUE(caught);
  EXPECT_EQ(LiveCount(), 1);
  EXPECT_TRUE(caught->IsCounted());
  caught->Handled();
  // The second call must change nothing: the count goes from 1 to 0 once, where a second decrement
  // would leave -1.
  caught->Handled();
  EXPECT_EQ(LiveCount(), 0);
  // Puts the handled exception back into the count, 0 to 1, so that the destruction below has
  // something to lower.
  caught->Unhandled();
  EXPECT_EQ(LiveCount(), 1);
  caught.reset();  // destroying a counted exception lowers the count
  EXPECT_EQ(LiveCount(), 0);
  EXPECT_EQ(LoggedReports(), 1);
  EXPECT_NE(ErrorLog().find("Error S017: Error in "), std::string::npos);
}

TEST_F(ExceptionTest, NestedExceptionIsCountedButNotLogged) {
  // Nothing is thrown here: constructing the exception is enough to count and log it.
  GExcHolder outer(new GFuncExc(Message('S', 4).get()));
  EXPECT_EQ(LoggedReports(), 1);
  GExcHolder inner(new GFuncExc(Message('S', 5).get()));
  EXPECT_TRUE(inner->IsCounted());
  EXPECT_FALSE(inner->IsLogged());
  EXPECT_EQ(LoggedReports(), 1);
  EXPECT_EQ(LiveCount(), 2);
  // The thread's record still names the outer exception with S004; building the nested one does
  // not replace it.
  EXPECT_EQ(GThread::Current(true)->GetLastException(), "GFuncExc(S004)");
}

TEST_F(ExceptionTest, CloneKeepsLoggedFlagAndIsNeverLoggedAgain) {
  GExcHolder original(new GTransExc(Message('D', 12).get(), true));
  ASSERT_TRUE(original->IsLogged());
  // Uses up the original's first report, so the calls on the clone below show that the clone
  // starts with one of its own.
  original->FirstReport();
  // Lowers the count before the rethrow, so the count of 1 checked further down comes from the
  // clone alone.
  original->Handled();
  GExcHolder rethrown = Catch([&] { original->Throw(); });
  ASSERT_TRUE(rethrown);
  // The cast would give null if Throw() had copied just the base part of the object.
  EXPECT_NE(dynamic_cast<GTransExc*>(rethrown.get()), nullptr);
  EXPECT_TRUE(rethrown->IsLogged());
  EXPECT_TRUE(rethrown->FirstReport());
  EXPECT_FALSE(rethrown->FirstReport());
  EXPECT_EQ(rethrown->GetMessage(), original->GetMessage());
  EXPECT_EQ(LiveCount(), 1);
  EXPECT_EQ(GThread::Current(true)->GetLastException(), "GTransExc");
  rethrown.reset();
  EXPECT_EQ(LoggedReports(), 1);
}

TEST_F(ExceptionTest, FatalLevelMarksTheEngineFailed) {
  GExcHolder minor(new GFatalExc(Message('W', 1).get(), true));
  // Must go before the next exception is built: while it lives, the second one would be nested,
  // and nested exceptions are not logged.
  minor.reset();
  EXPECT_FALSE(global_->HasFailed());
  // Built the same way as the W001 above, so the message code alone decides that the engine counts
  // as failed.
  GExcHolder fatal(new GFatalExc(Message('W', 3).get(), true));
  EXPECT_TRUE(global_->HasFailed());
  EXPECT_NE(global_->GetFailureText().view().find("Unrecoverable error at "), std::string_view::npos);
  EXPECT_NE(global_->GetFailureText().view().find("Fatal W003: Internal buffer overflow"), std::string_view::npos);
}

TEST_F(ExceptionTest, SqlExceptionFillsParametersAndSkipsTheLogForCancelledOperations) {
  GDBErrorInfo info;
  info.operation = "SQLExecDirect";
  info.status = "23505";
  info.last_sql = "INSERT INTO t VALUES (1)";
  info.native_error = "7";
  info.context = "main";
  info.message = "[unixODBC][PostgreSQL]duplicate key";
  GExcHolder logged(new GSQLExc(info, Message('D', 19).get()));
  GErrMsg* msg = logged->GetMessage();
  // The bracketed driver prefixes are cut from the parameter, so "[unixODBC][PostgreSQL]duplicate
  // key" becomes "duplicate key", while the details below keep the full text.
  EXPECT_EQ(msg->GetParam("message")->GetCStr(), "duplicate key");
  EXPECT_EQ(msg->GetParam("status")->GetCStr(), "23505");
  EXPECT_EQ(msg->GetDetails(),
            "ODBC Error message:\n[unixODBC][PostgreSQL]duplicate key\n\nLast SQL statement:\n<pre>\n"
            "INSERT INTO t VALUES (1)\n</pre>\n\nIn database context 'main'\n");
  EXPECT_EQ(LoggedReports(), 1);
  // Without this the next exception would be nested, and nesting rather than its code would
  // explain the missing report.
  logged.reset();

  // A bracket that never closes is no prefix, so the text has to stay whole.
  info.message = "[unclosed tag";
  GExcHolder cancelled(new GSQLExc(info, Message('D', 35).get()));
  EXPECT_EQ(cancelled->GetMessage()->GetParam("message")->GetCStr(), "[unclosed tag");
  EXPECT_TRUE(cancelled->IsCounted());
  EXPECT_EQ(LoggedReports(), 1);

  // Without a message of its own the database error's message is taken,
  // and a context and a message text already set on it are kept (the
  // engine's own reason, not the driver's words).
  info.errmsg = Message('D', 20);
  info.errmsg->SetParam("context", "kept");
  info.errmsg->SetParam("message", "the engine's reason");
  cancelled.reset();
  GExcHolder own(new GSQLExc(info, nullptr));
  // A pointer comparison: the exception holds the very message object from info, not a copy of it.
  EXPECT_EQ(own->GetMessage(), info.errmsg.get());
  EXPECT_EQ(own->GetMessage()->GetParam("context")->GetCStr(), "kept");
  EXPECT_EQ(own->GetMessage()->GetParam("message")->GetCStr(), "the engine's reason");
}

TEST_F(ExceptionTest, HttpErrorStatusComesFromTheTitleWhenItStartsWithAStatus) {
  // A title such as "403 Forbidden" is used as it stands; one such as "Syntax Error" gets "500
  // Server Error: " put in front, so the result has a numeric status either way.
  struct Case {
    char letter;
    int number;
    const char* status;
  } cases[] = {
      {'H', 16, "403 Forbidden"},
      {'H', 1, "404 Not Found"},
      {'S', 1, "500 Server Error: Syntax Error"},
      {'W', 1, "500 Server Error: Assert failed"},
  };
  for (const Case& c : cases) {
    // Destroyed at the end of each round, so no earlier exception is live and the missing log
    // entry is a property of GHttpExc, not of nesting.
    GHttpExc error(Message(c.letter, c.number).get());
    EXPECT_EQ(error.GetStatusText(), c.status) << c.letter << c.number;
    EXPECT_FALSE(error.IsLogged());
  }
  EXPECT_EQ(LoggedReports(), 0);
}

// Application texts for one code, to give titles the built-in rows lack.
class OneText : public GErrTextOverride {
 public:
  OneText(const char* title, const char* text) : title_(title), text_(text) {}
  // Answers for H024 alone; for other codes it returns false and leaves title and text untouched.
  bool Find(char letter, int number, GStr& title, GStr& text) override {
    if (letter != 'H' || number != 24) return false;
    title = title_;
    text = text_;
    return true;
  }

 private:
  GStr title_, text_;
};

TEST_F(ExceptionTest, HttpErrorTitleStartingWithZeroGetsThePrefix) {
  OneText texts("0 Zero status", "body");
  global_->SetErrorTexts(&texts);
  GHttpExc error(Message('H', 24).get());
  // A leading 0 is a digit but starts no valid status, so the title is treated like plain text.
  EXPECT_EQ(error.GetStatusText(), "500 Server Error: 0 Zero status");
  // The engine was given the address of a local object, so it has to let go before that object is
  // destroyed.
  global_->SetErrorTexts(nullptr);
}

TEST_F(ExceptionTest, HttpErrorPageCarriesEscapedRefererAndDetailsOnlyInDebug) {
  // GetPage() takes no request, so the referer and the debug parameter are set on the thread's own
  // one, where it finds them.
  GHttpRequest* request = GThread::Current(true)->GetRequest();
  request->RequestHeaders().Set("Referer", "http://x/?a=<script>\"");
  refptr<GErrMsg> msg = Message('H', 15);
  msg->SetParam("url", "/x");
  msg->SetParam("description", "gone");
  msg->AddDetail("secret details");

  struct Case {
    const char* debug;
    bool details;
  } cases[] = {{nullptr, false}, {"0", false}, {"1", true}};
  // The order matters: the first round needs debug still unset. The value "0" counts as off
  // although the parameter is present.
  for (const Case& c : cases) {
    if (c.debug) request->SetParam("debug", ZenItem::String(c.debug).get());
    GHttpExc error(msg.get());
    const std::string page(error.GetPage().view());
    // rfind with start position 0 can match at the very front alone, so a result of 0 means the
    // page begins with this text.
    EXPECT_EQ(page.rfind("<!DOCTYPE html>\n<html><head><title>404 Not Found</title></head>\n<body>\n<h1>404 Not Found</h1>\n"
                         "The requested URL <b>/x</b> was not found: gone",
                         0),
              0u);
    EXPECT_NE(page.find("<p>Referring URL: <b>http://x/?a=&lt;script&gt;&#34;</b>\n"), std::string::npos);
    EXPECT_EQ(page.find("\n<pre>secret details\n</pre>\n") != std::string::npos, c.details) << (c.debug ? c.debug : "unset");
    // The closing tags are 14 characters long, so this also shows that nothing follows them, not
    // even a newline.
    EXPECT_EQ(page.substr(page.size() - 14), "</body></html>");
  }
  // The thread's own request outlives the test: leave it as it was.
  request->SetParam("debug", nullptr);
  request->RequestHeaders().Clear();
}

TEST_F(ExceptionTest, HttpErrorSendReplacesHeadersAndWritesThePage) {
  GHttpRequest request(GThread::Current(true), false);
  request.ResponseHeaders().Set("X-Old", "1");
  GHttpExc error(Message('H', 16).get());
  error.Send(&request);
  EXPECT_EQ(request.GetStatus(), "403 Forbidden");
  EXPECT_EQ(request.ResponseHeaders().GetValue("X-Old"), nullptr);
  EXPECT_EQ(request.GetOutput(), error.GetPage());
}

TEST(ExceptionRateDelayTest, DelayRule) {
  struct Case {
    double rate, delay;
  } cases[] = {{5.0, 0}, {4.0, 0}, {5.01, 0.1}, {5.3, 0.3}, {6.5, 1.5}, {9.0, 2.5}, {7.5, 2.5}};
  for (const Case& c : cases) EXPECT_NEAR(ExceptionRateDelay(c.rate), c.delay, 1e-9) << c.rate;
}

TEST_F(ExceptionTest, RatelimitCountsCodeAndClientAndDelaysRepeatOffenders) {
  GHttpRequest anonymous(GThread::Current(true), false);
  anonymous.SetRemoteHost("10.0.0.9");
  GExcHolder typed(new GHttpExc(Message('H', 16).get()));  // type 1 counts as abuse
  typed->Ratelimit(&anonymous);
  EXPECT_EQ(global_->GetRates().Count(), 3u);  // the code, the host's abuse and the code per host
  // Update() serves as a probe: it returns true for a key that Ratelimit() has entered and false
  // for one it has not, like abuse/login=ann below.
  EXPECT_TRUE(global_->GetRates().Update("sys::exception", "abuse/hostname=10.0.0.9", 60, 0, false));
  EXPECT_TRUE(global_->GetRates().Update("sys::exception", "H016/hostname=10.0.0.9", 300, 0, false));

  GHttpRequest user(GThread::Current(true), false);
  user.SetRemoteHost("10.0.0.9");
  // With a login name set, the client entry is found under the login, although the host is the
  // same as before.
  user.SetLoginName("ann");
  GExcHolder untyped(new GHttpExc(Message('H', 24).get()));  // type 0: no abuse entries
  untyped->Ratelimit(&user);
  EXPECT_TRUE(global_->GetRates().Update("sys::exception", "H024/login=ann", 300, 0, false));
  EXPECT_FALSE(global_->GetRates().Update("sys::exception", "abuse/login=ann", 60, 0, false));
  EXPECT_EQ(slept_ms_, 0);

  // Many exceptions at once: the rate rises above 5 per period and the
  // request is delayed, at most 1 s for the code and 2.5 s per client entry.
  for (int i = 0; i < 10; ++i) typed->Ratelimit(&anonymous);
  EXPECT_GT(slept_ms_, 1000);
}

TEST_F(ExceptionTest, AssertAndSystemCallFailuresCarryTheirParameters) {
  GExcHolder assert = Catch([] { ThrowAssertFailure("a==b", "module", 77); });
  ASSERT_TRUE(assert);
  assert->Handled();
  EXPECT_EQ(assert->GetMessage()->GetCode(), "W001");
  EXPECT_EQ(assert->GetMessage()->GetText(), "Internal check 'a==b' failed in module:77.");

  // ThrowWinFuncError gets no error number, so the 0x5 in its text comes from the last error,
  // which must be set just before the call.
  platform::SetLastError(5);
  GExcHolder win = Catch([] { ThrowWinFuncError("rename", "files", 9); });
  ASSERT_TRUE(win);
  win->Handled();
  EXPECT_EQ(win->GetMessage()->GetTitle(), "Error in Win32-function rename");
  EXPECT_EQ(win->GetMessage()->GetText(), "rename returned 0x5: Permission denied<br>\nin files:9.");
}

TEST_F(ExceptionTest, EmptyRefptrAndReleasedObjectChecksRaiseW001) {
  struct Counted : RefBase_TS {
    int value = 1;
  };
  refptr<Counted> empty;
  GExcHolder arrow = Catch([&] { (void)empty->value; });
  ASSERT_TRUE(arrow);
  arrow->Handled();
  EXPECT_EQ(arrow->GetMessage()->GetParam("expr")->GetCStr(), "(T*)_ptr!=NULL");
  // The location tells the two operators apart: 43 for the arrow, 44 for the dereference below.
  EXPECT_EQ(arrow->GetMessage()->GetParam("location")->GetCStr(), "refptr:43");
  GExcHolder deref = Catch([&] { (void)(*empty).value; });
  ASSERT_TRUE(deref);
  deref->Handled();
  EXPECT_EQ(deref->GetMessage()->GetParam("location")->GetCStr(), "refptr:44");

  // Destroying an object that still has owners.
  auto* object = new Counted;
  object->AddRef();
  // The exception leaves the destructor, so that destructor must be declared as allowed to throw;
  // otherwise the program would end here.
  GExcHolder refcount = Catch([&] { delete object; });
  ASSERT_TRUE(refcount);
  refcount->Handled();
  EXPECT_EQ(refcount->GetMessage()->GetParam("expr")->GetCStr(), "_refcount==0");
  EXPECT_EQ(refcount->GetMessage()->GetParam("location")->GetCStr(), "refptr:12");
}

TEST_F(ExceptionTest, RefcountCheckDuringUnwindingOnlyLogs) {
  struct Counted : RefBase_TS {};
  const int before = LoggedReports();
  try {
    // A local object, so the throw below runs its destructor. A second exception leaving a
    // destructor during unwinding would call std::terminate, which is why the failed check may
    // just log.
    Counted stuck;
    stuck.AddRef();
    throw 42;  // the destructor runs while this unwinds
  } catch (int) {
  }
  // The text reaches the log, yet the number of reports stays the same.
  EXPECT_EQ(LoggedReports(), before);
  EXPECT_NE(ErrorLog().find("Internal check '_refcount==0' failed in refptr:12."), std::string::npos);
}

TEST(ExceptionWithoutEngineTest, NotesTheMissingEngineAndStillFormats) {
  // A plain TEST sets up no engine; this stops the test if one exists after all.
  ASSERT_EQ(GGlobal::Instance(), nullptr);
  refptr<GErrMsg> msg = new GErrMsg('R', 13, nullptr, "startup");
  msg->SetParam("func", "GetTempDir");
  GExcHolder error(new GFuncExc(msg.get()));
  EXPECT_FALSE(error->IsLogged());
  EXPECT_EQ(error->GetAnnotation(), "\n\nERROR: No 'Global'-object ?!");
  EXPECT_EQ(error->GetText(),
            "Error R013: Cannot find a suitable tmpdir\n"
            "GetTempDir: Environment variable TEMP should point to a suitable directory.\n"
            "\n\nERROR: No 'Global'-object ?!");
  // The thread's count is kept without an engine too, and destruction brings it back to 0.
  error.reset();
  EXPECT_EQ(GThread::Current(true)->GetExceptionCount(), 0);
}

}  // namespace
