// The request-log file writer (appends, patches in and outside its buffer,
// the reopen after a close, offsets beyond 2 GiB), the referer split and
// the method codes of the database request log.
#include "common/host/reqlog.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/base/engine_fixture.h"
#include "tests/temp_dir.h"

namespace {

class RequestLogWriterTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    global_->SetRequestLogSetting(path_.c_str());
  }

  std::string File() const { return testing_support::ReadFile(path_); }

  testing_support::TempDir dir_{"fennor_reqlog_"};
  const std::string path_ = dir_ / "request.log";
  RequestLogWriter writer_;
};

TEST_F(RequestLogWriterTest, AppendsAndPatchesInsideTheBuffer) {
  testing_support::WriteFile(path_, "old\n");
  EXPECT_EQ(4, writer_.Write("GET /a 000\n", -1)) << "the first line stands after the file's bytes";
  EXPECT_EQ(15, writer_.Write("GET /b 000\n", -1));
  EXPECT_TRUE(writer_.HasPending());
  writer_.WriteOut(nullptr);
  EXPECT_FALSE(writer_.HasPending());
  EXPECT_EQ("old\nGET /a 000\nGET /b 000\n", File());
  // A patch of bytes already written: buffered still, written again.
  EXPECT_EQ(11, writer_.Write("200", 11));
  EXPECT_TRUE(writer_.HasPending());
  writer_.WriteOut(nullptr);
  EXPECT_EQ("old\nGET /a 200\nGET /b 000\n", File());
  EXPECT_EQ(std::string::npos, ErrorLog().find("requested to update")) << "inside the buffer: no message";
}

TEST_F(RequestLogWriterTest, TheBufferGrowsInSteps) {
  const std::string line(5000, 'x');
  EXPECT_EQ(0, writer_.Write(line.c_str(), -1));
  EXPECT_EQ(5000, writer_.Write("y", -1));
  EXPECT_EQ(4999, writer_.Write("z", 4999)) << "a patch across the first step's end";
  writer_.Close(nullptr);
  const std::string file = File();
  ASSERT_EQ(5001u, file.size());
  EXPECT_EQ("zy", file.substr(4999));
}

TEST_F(RequestLogWriterTest, APatchAfterTheCloseGoesToTheFileWithAMessage) {
  writer_.Write("GET /a 000\n", -1);
  writer_.Write("GET /b 000\n", -1);
  writer_.Close(nullptr);
  EXPECT_EQ(22, writer_.Write("GET /c 000\n", -1)) << "the next write reopens and goes on at the end";
  EXPECT_EQ(7, writer_.Write("500", 7));
  EXPECT_NE(std::string::npos,
            ErrorLog().find("BackgroundThread::WriteRequestLog requested to update 3 bytes at offset 7,\n\tbut we "
                            "currently only have offsets 22..33 buffered (current buffer size is 4096)\n\t(last "
                            "flushed up to offset 22)"))
      << ErrorLog();
  writer_.Close(nullptr);
  EXPECT_EQ("GET /a 500\nGET /b 000\nGET /c 000\n", File());
}

TEST_F(RequestLogWriterTest, APatchBeyondTheFileIsNotWritten) {
  writer_.Write("GET /a 000\n", -1);
  writer_.Close(nullptr);
  // The month changed: the new file is shorter than the old offset.
  const std::string next = dir_ / "request2.log";
  global_->SetRequestLogSetting(next.c_str());
  writer_.Write("x\n", -1);
  EXPECT_EQ(100, writer_.Write("500", 100));
  writer_.Close(nullptr);
  EXPECT_EQ("x\n", testing_support::ReadFile(next));
  EXPECT_NE(std::string::npos, ErrorLog().find("not written")) << ErrorLog();
}

TEST_F(RequestLogWriterTest, OffsetsBeyondTwoGigabytes) {
  // A sparse file of 3 GiB: the offsets need 64 bits.
  constexpr int64_t kSize = int64_t{3} << 30;
  {
    std::ofstream file(path_, std::ios::binary);
    file.seekp(kSize - 1);
    file.put('\n');
  }
  EXPECT_EQ(kSize, writer_.Write("GET /big 000\n", -1));
  writer_.WriteOut(nullptr);
  EXPECT_EQ(kSize, writer_.Write("GET /big 404\n", kSize));
  writer_.Close(nullptr);
  std::ifstream file(path_, std::ios::binary);
  file.seekg(kSize - 1);
  std::string tail(14, '\0');
  file.read(tail.data(), 14);
  EXPECT_EQ("\nGET /big 404\n", tail);
}

TEST_F(RequestLogWriterTest, AnUnopenableFileGivesMinusOne) {
  global_->SetRequestLogSetting((dir_ / "missing/request.log").c_str());
  EXPECT_EQ(-1, writer_.Write("GET / 200\n", -1));
  EXPECT_NE(std::string::npos, ErrorLog().find("GLog::AppendRequest: Cannot write to")) << ErrorLog();
}

TEST(RequestLogRows, MethodCodesAreCaseSensitive) {
  const struct {
    const char* method;
    int code;
  } cases[] = {{"GET", 0},       {"HEAD", 1},  {"POST", 2},  {"PROPPATCH", 9}, {"UNLOCK", 14},
               {"get", 99},      {"PATCH", 99}, {"", 99},    {"GETX", 99}};
  for (const auto& test : cases) EXPECT_EQ(test.code, RequestMethodCode(test.method)) << test.method;
}

TEST(RequestLogRows, TheRefererSplit) {
  const struct {
    const char* referer;
    const char* path;
    const char* query;
  } cases[] = {
      // The request's own page, absolute: only the query part stays, as the path.
      {"http://shop.example/app/page.zml?a=1", "?a=1", ""},
      {"https://shop.example/app/page.zml", "", ""},
      {"http://other.example/list?x=2&y=3", "http://other.example/list", "x=2&y=3"},
      {"/app/page.zml?a=1", "/app/page.zml", "a=1"},
      // Beyond offset 8 the own page is not recognised.
      {"verylongscheme://shop.example/app/page.zml?q", "verylongscheme://shop.example/app/page.zml", "q"},
      {"?", "?", ""},
      {"", "", ""},
  };
  for (const auto& test : cases) {
    GStr path;
    GStr query;
    SplitReferer(test.referer, "shop.example", "/app/page.zml", &path, &query);
    EXPECT_STREQ(test.path, path.c_str()) << test.referer;
    EXPECT_STREQ(test.query, query.c_str()) << test.referer;
  }
}

}  // namespace
