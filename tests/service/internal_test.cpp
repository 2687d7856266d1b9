// The internal URL bridge with a scripted request handler set on a real
// engine object: files of a section sent to an internal URL become
// requests whose control block, server variables and answers the handler
// sees and makes; the answer goes to the section's response rules.
#include "service/internal.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "common/base/codecs.h"
#include "common/host/global.h"
#include "common/request/httpreq.h"
#include "platform/lasterror.h"
#include "platform/winerror.h"
#include "service/config.h"
#include "service/httpsend.h"
#include "service/sendfile.h"
#include "service/service.h"
#include "service/svclog.h"
#include "tests/gstr_print.h"
#include "tests/scoped_env.h"
#include "tests/service/log_capture.h"
#include "tests/service/test_extension.h"
#include "tests/temp_dir.h"

namespace {

using testing_support::ExtensionCase;
using testing_support::ReadFile;
using testing_support::SeenRequest;
using testing_support::TempDir;
using testing_support::TestExtension;
using testing_support::WriteFile;

// Runs files through a section's queue into an engine living in the same process. The bridge is
// never handed engine_ but finds the engine by itself, so resetting engine_ is enough to play a
// process without one.
class InternalBridgeTest : public ::testing::Test {
 protected:
  // Both variables are overwritten because REMOTE_USER is built from them; the test below expects
  // WORKGROUP\collector whatever account runs it.
  void SetUp() override {
    ::setenv("USERDOMAIN", "WORKGROUP", 1);
    ::setenv("USERNAME", "collector", 1);
    engine_ = new GGlobal(nullptr, "app");
  }
  void TearDown() override {
    // Handlers are locals of the test bodies and are already gone here, so the engine must forget
    // the pointer. engine_ is null after the test that resets it.
    if (engine_) engine_->SetRequestHandler(nullptr);
  }

  // A section over the private directory sending to the internal URL.
  std::unique_ptr<Section> SectionFor(const char* path, const char* query) {
    auto section = std::make_unique<Section>("SOFTWARE\\Tolvo Software\\Fennor", "App");
    section->directory = GStr(dir_.path().c_str());
    section->url = GStr("internal://app") + path + query;
    section->internal = true;
    section->url_host = "app";
    section->url_path = path;
    section->url_extra = query;
    // Without a delay, a file can be sent in the same ProcessQueue call that follows its queueing.
    section->initial_delay = 0;
    return section;
  }

  // Sends one file of those bytes through the section's queue.
  static void SendOne(Section& section, const std::string& file, const std::string& bytes) {
    // The file has to exist before it is queued and processed. ProcessQueue returns only after the
    // answer has been handled, so tests can look at the log, the queue and the file at once.
    WriteFile(std::filesystem::path(section.directory.c_str()) / file, bytes);
    section.QueueFile(GStr(file.c_str()), 1, false);
    section.ProcessQueue();
  }

  testing_support::LogCapture log_;
  TempDir dir_;
  // Declared last and therefore released first, while the directory and the log capture still
  // exist.
  refptr<GGlobal> engine_;
};

TEST_F(InternalBridgeTest, TheControlBlockCarriesTheFileAndTheVariablesAnswer) {
  TestExtension extension({{"200 OK", "Content-Type: text/plain\r\n", "", "", "fine", false}});
  engine_->SetRequestHandler(&extension);
  auto section = SectionFor("/import", "?x=1");
  section->content_type = "application/x-device";
  section->url_user = "user";
  section->authentication = "user:secret";
  std::string bytes = "head";
  // Every seventh byte is zero, starting right after "head", so code that took the body for a C
  // string would see 4 of its 3004 bytes.
  for (int i = 0; i < 3000; ++i) bytes += static_cast<char>(i % 7 == 0 ? 0 : i);
  SendOne(*section, "in.bin", bytes);

  ASSERT_EQ(1u, extension.seen().size());
  const SeenRequest& seen = extension.seen()[0];
  EXPECT_EQ("POST", seen.method);
  EXPECT_EQ("/import", seen.path_info);
  // The section's own query comes first and the file's parameters are appended with '&'. The dot
  // of the name is escaped as %2E, and the value of mtime is left out of the comparison because it
  // changes from run to run.
  EXPECT_EQ(0u, seen.query.find("x=1&filename=in%2Ebin&mtime="));
  EXPECT_NE(std::string::npos, seen.query.find("&retry=0"));
  EXPECT_EQ(sizeof(platform::EXTENSION_CONTROL_BLOCK), seen.size);
  // The total and the available size are equal: the whole body is in the control block from the
  // start, so there is nothing left to fetch and read_size stays 0.
  EXPECT_EQ(bytes.size(), seen.total);
  EXPECT_EQ(bytes.size(), seen.available);
  EXPECT_EQ(bytes, seen.data);
  EXPECT_EQ(0u, seen.read_size);
  EXPECT_EQ("application/x-device", seen.content_type);

  // 11 is the length of the text without its terminator.
  const std::string credentials = Base64Encode("user:secret", 11, false).c_str();
  const std::string agent = std::string("User-Agent: ") + http_user_agent(get_windows_version()).c_str();
  // An entry without a value is a variable the bridge refuses. The lowercase "url" is among them
  // although "URL" is answered, so names are matched by case.
  const std::map<std::string, std::optional<std::string>> expected = {
      {"URL", "/import"},
      {"REMOTE_HOST", "localhost"},
      {"REMOTE_ADDR", "127.0.0.1"},
      {"HTTP_AUTHORIZATION", "Basic " + credentials},
      {"REMOTE_USER", "WORKGROUP\\collector"},
      {"ALL_RAW", agent + "\nContent-Type: application/x-device\nAuthorization: Basic " + credentials + "\n"},
      {"HTTPS", std::nullopt},
      {"SERVER_PROTOCOL", std::nullopt},
      {"SERVER_NAME", std::nullopt},
      {"url", std::nullopt},
  };
  // The bridge keeps the last cookie an answer set for the rest of the
  // process (TheFirstCookieSetGoesWithLaterRequests): one that a test
  // before this one left goes with this request too, and is not compared.
  auto variables = seen.variables;
  std::string& raw = *variables.at("ALL_RAW");
  // Keeps the line end before the cookie and cuts everything after it. This works because the
  // cookie is the last line of ALL_RAW.
  if (const size_t cookie = raw.find("\nCookie: "); cookie != std::string::npos) raw.erase(cookie + 1);
  EXPECT_EQ(expected, variables);
  EXPECT_NE(std::string::npos, log_.Text().find("In App: sending of 'in.bin' returned 200 OK"));
}

TEST_F(InternalBridgeTest, ServerVariablesRefuseSmallBuffersAndUnknownNames) {
  char small[4];
  // Goes in as the room in the buffer and comes back as the size needed.
  uint32_t size = sizeof small;
  EXPECT_FALSE(internal_get_server_variable(nullptr, "REMOTE_HOST", small, &size));
  // The nine characters of "localhost" and the terminator.
  EXPECT_EQ(10u, size);
  EXPECT_EQ(platform::ERROR_INSUFFICIENT_BUFFER, platform::GetLastError());

  size = 0;
  // A null buffer with size 0 is a way to ask for the room needed, not a mistake by the caller.
  EXPECT_FALSE(internal_get_server_variable(nullptr, "ALL_RAW", nullptr, &size));
  EXPECT_EQ(256u, size);

  // Must be set again, since the call before left 256 in it, more than small can hold.
  size = sizeof small;
  // An unknown name gives a different error from a short buffer, so a caller can tell that a
  // larger buffer would not help.
  EXPECT_FALSE(internal_get_server_variable(nullptr, "remote_host", small, &size));
  EXPECT_EQ(platform::ERROR_INVALID_INDEX, platform::GetLastError());

  char room[16];
  size = sizeof room;
  ASSERT_TRUE(internal_get_server_variable(nullptr, "REMOTE_ADDR", room, &size));
  EXPECT_STREQ("127.0.0.1", room);
  // On success too the size includes the terminator: nine characters and one zero.
  EXPECT_EQ(10u, size);
}

TEST_F(InternalBridgeTest, TheFirstCookieSetGoesWithLaterRequests) {
  // With the 700 characters here and the 400 of the type, the third request's ALL_RAW passes 1100
  // characters, so a cut at a smaller fixed size would show.
  const std::string long_value(700, 'c');
  const std::string long_type = "text/" + std::string(400, 't');
  // The first answer sets two cookies, of which only the first is kept, without its attributes.
  // The second answer's cookie then takes its place, and the third answer only completes the last
  // request.
  TestExtension extension({
      {"200 OK", "Content-Type: text/plain\r\nSet-Cookie: SESSION=abc123; path=/; HttpOnly\r\nSet-Cookie: other=1\r\n",
       "", "", "", false},
      {"201 Created", "Set-Cookie: big=" + long_value + "\r\nContent-Type: " + long_type + "\r\n", "", "", "", false},
      {"200 OK", "", "", "", "", false},
  });
  engine_->SetRequestHandler(&extension);
  auto section = SectionFor("/import", "");
  section->content_type = GStr(long_type.c_str());
  SendOne(*section, "a.txt", "1");
  SendOne(*section, "b.txt", "2");
  SendOne(*section, "c.txt", "3");

  ASSERT_EQ(3u, extension.seen().size());
  const std::string raw_a = *extension.seen()[0].variables.at("ALL_RAW");
  const std::string raw_b = *extension.seen()[1].variables.at("ALL_RAW");
  const std::string raw_c = *extension.seen()[2].variables.at("ALL_RAW");
  // Holds only while no earlier request in the process was given a cookie, so a test that sets one
  // has to run after this one.
  EXPECT_EQ(std::string::npos, raw_a.find("Cookie:"));
  // Starting at the first line end skips the User-Agent line, whose text depends on the Windows
  // version.
  EXPECT_EQ("\nContent-Type: " + long_type + "\nCookie: SESSION=abc123", raw_b.substr(raw_b.find('\n')));
  EXPECT_EQ("\nContent-Type: " + long_type + "\nCookie: big=" + long_value, raw_c.substr(raw_c.find('\n')));
  EXPECT_EQ(long_type, extension.seen()[2].content_type);
  EXPECT_NE(std::string::npos, log_.Text().find("returned 201 Created"));
}

TEST_F(InternalBridgeTest, AnswersReachTheRules) {
  std::string binary_body = "A";
  binary_body += '\0';
  binary_body += "B\0C";
  // The end after a long run of zeros is lost if the answer or the replaced file is handled as
  // text instead of by its length.
  binary_body += std::string(5000, '\0') + "end";
  // One file per case: the answer and what its rule leaves of the file.
  struct Case {
    ExtensionCase answer;
    const char* log_line;
    std::string file_after;
  };
  // The fourth string is a redirect target, the fifth the body, and the flag has the body written
  // asynchronously. An answer that never names a status counts as 0, and neither 0 nor 204 is
  // covered by the rule below, so those files stay as they were.
  const Case cases[] = {
      {{"", "", "", "/elsewhere?a=1", "", false}, "returned 302 Redirect", "Redirect to location: /elsewhere?a=1"},
      {{"", "", "", "", "a page without a status", false}, "returned 0 ", "kept"},
      {{"", "", "204 No Content", "", "", false}, "returned 204 No Content", "kept"},
      {{"200 OK", "Content-Type: application/octet-stream\r\n", "", "", binary_body, false}, "returned 200 OK",
       binary_body},
      {{"200 OK", "Content-Type: text/plain\r\n", "", "", "first half, second half", true}, "returned 200 OK",
       "first half, second half"},
  };
  std::vector<ExtensionCase> script;
  for (const Case& one : cases) script.push_back(one.answer);
  TestExtension extension(script);
  engine_->SetRequestHandler(&extension);
  auto section = SectionFor("/in", "");
  // For a 302 the file gets a line naming the target in place of a body.
  parse_response_rule("200,302", "replacefile", &section->rules);

  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const std::string file = "f" + std::to_string(i) + ".txt";
    // The handler answers the requests in the order of the script, so the files must be sent in
    // the order of the cases. Each starts as "kept", which afterwards means that no rule touched
    // it.
    SendOne(*section, file, "kept");
    EXPECT_NE(std::string::npos, log_.Text().find("'" + file + "' " + cases[i].log_line));
    EXPECT_EQ(cases[i].file_after, ReadFile(dir_ / file));
  }

  // Every asynchronous write of the engine's output was completed.
  EXPECT_EQ(std::string("first half, second half").size(), extension.seen().back().bytes_output);
}

TEST_F(InternalBridgeTest, OnlyTheEnginesCompletionRoutineMayBeRegistered) {
  // This style runs the test program anew for the death test instead of going on in a plain fork,
  // which matters in a process that may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The routine travels in the buffer argument and the control block in the last one, hence the
  // casts.
  const auto register_routine = [](platform::PFN_HSE_IO_COMPLETION routine) {
    platform::EXTENSION_CONTROL_BLOCK block{};
    return internal_server_support_function(nullptr, platform::HSE_REQ_IO_COMPLETION,
                                            reinterpret_cast<void*>(routine), nullptr,
                                            reinterpret_cast<uint32_t*>(&block));
  };
  EXPECT_TRUE(register_routine(&GHttpRequest::IoCompletion));
  const platform::PFN_HSE_IO_COMPLETION other = [](platform::EXTENSION_CONTROL_BLOCK*, void*, uint32_t, uint32_t) {};
  // Matches the text of the failed assertion, so renaming either operand there breaks this test.
  EXPECT_DEATH(register_routine(other), "lpvBuffer == io_comp_func");
}

TEST_F(InternalBridgeTest, WithoutARequestHandlerTheEngineAnswersAndTheRulesDecide) {
  // A public path that names nothing: the engine's own 404.
  auto section = SectionFor("/public/in", "");
  // The status comes from the engine, yet it goes through the section's rules like one from a
  // handler.
  parse_response_rule("404", "retry 300", &section->rules);
  SendOne(*section, "a.txt", "data");
  const std::string log = log_.Text();
  // Tells this case from a missing engine, which is logged with these words and gives status 0.
  EXPECT_EQ(std::string::npos, log.find("got no answer")) << log;
  EXPECT_NE(std::string::npos, log.find("sending of 'a.txt' returned 404 Not Found")) << log;
  // The retry keeps the file's entry queued and active, and the file itself stays unchanged in its
  // directory.
  ASSERT_EQ(1u, section->queue.size());
  EXPECT_TRUE(section->queue.begin()->active);
  EXPECT_EQ("data", ReadFile(dir_ / "a.txt"));
}

TEST_F(InternalBridgeTest, WithoutAnEngineTheStatusIsZeroAndTheRulesDecide) {
  engine_.reset();
  auto section = SectionFor("/in", "");
  // Status 0 can be named in a rule like any other, which lets a section keep its files until an
  // engine is there.
  parse_response_rule("0", "retry 300", &section->rules);
  SendOne(*section, "a.txt", "data");
  const std::string log = log_.Text();
  EXPECT_NE(std::string::npos, log.find("Internal URL '/in?filename=a%2Etxt&mtime=")) << log;
  EXPECT_NE(std::string::npos, log.find("got no answer: the engine does not serve requests yet"));
  EXPECT_NE(std::string::npos, log.find("returned 0 "));
  ASSERT_EQ(1u, section->queue.size());
  EXPECT_EQ("data", ReadFile(dir_ / "a.txt"));
}

// An engine that handed the application over to a newer process is not
// asked (its halted answer, a 500, would reject the file): the file gets
// the status of no engine and stays for the newer process.
TEST_F(InternalBridgeTest, AFileForAnEngineThatHandedOverGetsTheStatusOfNoEngine) {
  TestExtension extension({{"200 OK", "", "", "", "never", false}});
  engine_->SetRequestHandler(&extension);
  engine_->HandOver();
  auto section = SectionFor("/import", "");
  // The two rules separate the outcomes: asking the halted engine would give 500 and move the file
  // away, while status 0 leaves it where ReadFile looks for it below.
  parse_response_rule("0", "retry 300", &section->rules);
  parse_response_rule("500", "move rejected", &section->rules);
  SendOne(*section, "a.txt", "data");
  const std::string log = log_.Text();
  EXPECT_NE(std::string::npos, log.find("got no answer: the application was handed over to a newer process")) << log;
  EXPECT_NE(std::string::npos, log.find("sending of 'a.txt' returned 0 ")) << log;
  EXPECT_TRUE(extension.seen().empty());
  EXPECT_EQ("data", ReadFile(dir_ / "a.txt"));
}

}  // namespace

namespace {

// Waits up to 10 s for condition.
template <class Condition>
bool WaitFor(Condition condition) {
  // 200 waits of 50 ms make the 10 s. The condition is tested before each wait and once more at
  // the end, so it must stand being called repeatedly.
  for (int i = 0; i < 200 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return condition();
}

TEST_F(InternalBridgeTest, TheBridgeStartsTheEngineAgainAfterARestart) {
  TestExtension extension({{"200 OK", "", "", "", "one", false}, {"200 OK", "", "", "", "two", false}});
  engine_->SetRequestHandler(&extension);
  engine_->SetInitTimeoutForTest(1000);
  auto section = SectionFor("/import", "");
  SendOne(*section, "first.txt", "1");
  ASSERT_TRUE(engine_->IsInitialized()) << "started before the first request";
  engine_->RequestRestart();
  // The restart is carried out by another thread, so its count is polled rather than read once.
  ASSERT_TRUE(WaitFor([&] { return engine_->GetRestartCount() == 1; }));
  // The restart leaves the engine stopped; it is the next file's request that starts it, which the
  // check after second.txt relies on.
  EXPECT_FALSE(engine_->IsInitialized());
  SendOne(*section, "second.txt", "2");
  EXPECT_TRUE(engine_->IsInitialized()) << "started again at once after the restart";
  EXPECT_EQ(2u, extension.seen().size());
  EXPECT_NE(std::string::npos, log_.Text().find("sending of 'second.txt' returned 200 OK")) << log_.Text();
}

// An engine halted by a hand-over serves again once the process that asked
// for it has ended: the next file starts it and is answered.
TEST_F(InternalBridgeTest, AnEngineThatHandedOverServesAgainOnceTheNewerProcessEnded) {
  // The process id in the scope keeps test programs running at the same time from sharing event
  // names.
  testing_support::ScopedEnv scope("FENNOR_EVENT_SCOPE", "bridgetest" + std::to_string(::getpid()) + "_");
  TestExtension extension({{"200 OK", "", "", "", "one", false}, {"200 OK", "", "", "", "two", false}});
  engine_->SetRequestHandler(&extension);
  engine_->SetInitTimeoutForTest(1000);
  auto section = SectionFor("/import", "");
  parse_response_rule("0", "retry 300", &section->rules);
  SendOne(*section, "first.txt", "1");
  // The newer process: one that has ended.
  const pid_t newer = ::fork();
  ASSERT_GE(newer, 0);
  // _exit leaves the child at once, without running the exit handlers and destructors it copied
  // from the test program.
  if (newer == 0) ::_exit(0);
  // Waiting also reaps the child. Until then it would remain as a zombie, and its id would still
  // belong to an existing process.
  ASSERT_EQ(newer, ::waitpid(newer, nullptr, 0));
  engine_->HandOver(newer);
  engine_->RequestRestart();
  ASSERT_TRUE(WaitFor([&] { return engine_->GetRestartCount() == 1; }));
  // Makes sure that the engine really was halted, since otherwise the answer to the second file
  // would prove nothing.
  ASSERT_TRUE(engine_->HasFailed()) << "halted by the hand-over";
  SendOne(*section, "second.txt", "2");
  EXPECT_EQ(2u, extension.seen().size());
  EXPECT_NE(std::string::npos, log_.Text().find("sending of 'second.txt' returned 200 OK")) << log_.Text();
}

}  // namespace

// An engine that marked itself unhealthy reports it after each request:
// the first report is logged and stops the service for a new process with
// its own exit status, later ones are not logged again, and the files are
// answered as usual meanwhile.
TEST_F(InternalBridgeTest, AnUnhealthyEngineStopsTheServiceOnce) {
  // Marked before any file is sent, so both requests find the engine unhealthy and only the first
  // may log it. No handler is set, and the searches for the two files therefore leave the status
  // open.
  engine_->MarkUnhealthy("worn out");
  auto section = SectionFor("/import", "");
  SendOne(*section, "first.bin", "1");
  SendOne(*section, "second.bin", "2");
  EXPECT_EQ(log_.Count("The engine reported itself unhealthy: worn out"), 1) << log_.Text();
  EXPECT_EQ(log_.Count("In App: sending of 'first.bin' returned "), 1) << log_.Text();
  EXPECT_EQ(log_.Count("In App: sending of 'second.bin' returned "), 1) << log_.Text();
  EXPECT_TRUE(service_stopped_unhealthy());
  // By convention 0 means success and 1 a general failure, so whatever started the service can
  // recognise this exit by its status.
  EXPECT_NE(kExitUnhealthy, 0);
  EXPECT_NE(kExitUnhealthy, 1);
}
