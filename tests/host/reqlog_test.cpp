// The request-log file writer (appends, patches in and outside its buffer,
// the reopen after a close, offsets beyond 2 GiB, a buffer that does not
// grow with the lines written and gives back what a burst grew it by), the
// referer split and the method codes of the database request log.
#include "common/host/reqlog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "tests/base/engine_fixture.h"
#include "tests/resident_memory.h"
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

// A patch may end at the last appended byte; one reaching a byte past them
// would leave a hole in the file: it is refused with the error line and the
// file stays as it is.
TEST_F(RequestLogWriterTest, APatchEndsWithinTheAppendedBytes) {
  const struct {
    const char* name;
    int64_t offset;
    const char* file;
    bool refused;
  } kCases[] = {
      {"EndingAtTheLastByte", 8, "GET /a 099\n", false},
      {"OneBytePast", 9, "GET /a 000\n", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ / (std::string(c.name) + ".log");
    global_->SetRequestLogSetting(path.c_str());
    const size_t log_before = ErrorLog().size();
    RequestLogWriter writer;
    EXPECT_EQ(0, writer.Write("GET /a 000\n", -1));
    EXPECT_EQ(c.offset, writer.Write("99\n", c.offset));
    writer.Close(nullptr);
    EXPECT_EQ(c.file, testing_support::ReadFile(path));
    const std::string message = ErrorLog().substr(log_before);
    EXPECT_EQ(c.refused, message.find(GStr::Printf("requested to update 3 bytes at offset %lld",
                                                   static_cast<long long>(c.offset)).c_str()) != std::string::npos)
        << message;
  }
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

TEST_F(RequestLogWriterTest, PatchesOfLinesWrittenOutAndDroppedGoToTheFileQuietly) {
  const std::string first = "GET /a 000\n";
  writer_.Write(first.c_str(), -1);
  // More than the kept tail after it: the first line leaves the buffer.
  const std::string filler(RequestLogWriter::kKeptTail, 'f');
  const int64_t filler_at = writer_.Write((filler + "\n").c_str(), -1);
  writer_.WriteOut(nullptr);
  EXPECT_EQ(7, writer_.Write("200", 7)) << "a dropped line";
  // A patch across the buffer's start: the older part to the file, the
  // newer one into the buffer, written out with it.
  const int64_t across = filler_at + 8;
  EXPECT_EQ(across, writer_.Write("xxxxxxxx", across));
  writer_.Close(nullptr);
  const std::string file = File();
  ASSERT_EQ(first.size() + filler.size() + 1, file.size());
  EXPECT_EQ("GET /a 200\n", file.substr(0, first.size()));
  EXPECT_EQ(std::string(8, 'x'), file.substr(static_cast<size_t>(across), 8));
  EXPECT_EQ(std::string::npos, ErrorLog().find("requested to update")) << ErrorLog();
}

// Lines of 4 KB, each patched at once (the user) and again eight lines
// later (the result, when its request ends), written out every 64 lines
// as the background thread does: the resident memory stays where it was
// after the first thousand lines, and the file holds every line patched.
TEST_F(RequestLogWriterTest, TheBufferDoesNotGrowWithTheLinesWritten) {
  constexpr int kLines = 200000;
  constexpr int kSettled = 1000;
  constexpr int kRunning = 8;
  constexpr int kPassEvery = 64;
  constexpr int64_t kUserColumn = 11;
  constexpr int64_t kResultColumn = 20;
  constexpr uint64_t kAllowedGrowth = 8 << 20;
  // One line reused, its serial written in place: the test itself
  // allocates nothing per line.
  GStr line = ("0000000000 ???????? 000 GET /page?q=" + std::string(4096 - 37, 'q') + "\n").c_str();
  const GStr user = "someone ";
  const GStr result = "200";
  std::vector<int64_t> offsets(kLines);
  uint64_t settled = 0;
  for (int i = 0; i < kLines; ++i) {
    for (int digit = 9, n = i; digit >= 0; --digit, n /= 10) {
      line.SetAt(static_cast<size_t>(digit), static_cast<char>('0' + n % 10));
    }
    offsets[i] = writer_.Write(line, -1);
    ASSERT_GE(offsets[i], 0);
    writer_.Write(user, offsets[i] + kUserColumn);
    if (i >= kRunning) writer_.Write(result, offsets[i - kRunning] + kResultColumn);
    if (i % kPassEvery == kPassEvery - 1) writer_.WriteOut(nullptr);
    if (i == kSettled) settled = testing_support::ResidentBytes();
  }
  const uint64_t at_end = testing_support::ResidentBytes();
  RecordProperty("resident_settled", std::to_string(settled));
  RecordProperty("resident_at_end", std::to_string(at_end));
  EXPECT_LT(at_end, settled + kAllowedGrowth) << "resident after " << kSettled << " lines: " << settled
                                              << ", after " << kLines << ": " << at_end;
  for (int i = kLines - kRunning; i < kLines; ++i) writer_.Write(result, offsets[i] + kResultColumn);
  writer_.Close(nullptr);
  EXPECT_EQ(std::string::npos, ErrorLog().find("requested to update")) << ErrorLog().substr(0, 2000);

  std::ifstream file(path_, std::ios::binary);
  std::string read;
  int count = 0;
  for (; std::getline(file, read); ++count) {
    const std::string expected = GStr::Printf("%010d someone  200 GET /page?q=", count).c_str();
    if (read.compare(0, expected.size(), expected) != 0 || read.size() != 4095) {
      ADD_FAILURE() << "line " << count << ": " << read.substr(0, 60);
      break;
    }
  }
  EXPECT_EQ(kLines, count);
}

// A burst of lines between two write-outs grows the buffer; once they are
// written its memory beyond the lines it still holds is given back, and
// the lines it holds still take their patches.
TEST_F(RequestLogWriterTest, AWriteOutGivesBackWhatABurstGrewTheBufferBy) {
  constexpr int kBurstLines = 4096;
  constexpr size_t kLineBytes = 4096;
  const GStr line((std::string(kLineBytes - 5, 'b') + " 000\n").c_str());
  int64_t last = -1;
  for (int i = 0; i < kBurstLines; ++i) ASSERT_GE(last = writer_.Write(line, -1), 0);
  EXPECT_GE(writer_.GetAllocatedBytes(), kBurstLines * kLineBytes);
  writer_.WriteOut(nullptr);
  EXPECT_LE(writer_.GetAllocatedBytes(), static_cast<size_t>(RequestLogWriter::kKeptCapacity));
  EXPECT_EQ(last + static_cast<int64_t>(kLineBytes) - 4, writer_.Write("200", last + kLineBytes - 4));
  EXPECT_EQ(last + static_cast<int64_t>(kLineBytes), writer_.Write("next\n", -1));
  writer_.Close(nullptr);
  const std::string file = File();
  ASSERT_EQ(file.size(), kBurstLines * kLineBytes + 5);
  EXPECT_EQ(file.substr(file.size() - 15), "bbbbb 200\nnext\n");
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), kBurstLines + 1);
  EXPECT_EQ(std::string::npos, ErrorLog().find("requested to update")) << "the patch met the buffer";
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
