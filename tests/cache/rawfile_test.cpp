// Static files over real files in a temporary source directory: serving
// (headers, gzip, pieces, accounting), the life of the cached object with
// the engine clock, content types from the registry file and a mime.types
// file, the cache-stream record, and hostile files and names.
#include "common/cache/rawfile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/base/errmsg.h"
#include "common/base/sysutil.h"
#include "common/base/zendata.h"
#include "common/request/httpreq.h"
#include "platform/files.h"
#include "platform/lasterror.h"
#include "platform/winerror.h"
#include "tests/cache/raised_error.h"
#include "tests/cache/source_fixture.h"
#include "tests/cache/wad_writer.h"
#include "tests/gunzip.h"
#include "tests/scoped_clock.h"
#include "tests/scoped_env.h"

namespace {

using testing_support::ReadFile;
using testing_support::WriteFile;

// A request that records the pieces written to it and, after a chosen
// piece, is aborted, loses its client or fails its writes.
class PieceRequest : public GHttpRequest {
 public:
  // kAbort and kDisconnect change the request's state and let the write itself succeed, while
  // kWriteFails changes nothing but Write's return value. The three ways to end a response are
  // thus driven one at a time.
  enum class Stop { kNone, kAbort, kDisconnect, kWriteFails };

  // With the default arguments the limit of 0 lets each piece reach the end of Write, which then
  // returns true because kNone matches none of the cases.
  PieceRequest(bool no_client, Stop stop = Stop::kNone, size_t stop_after = 0)
      : GHttpRequest(GThread::Current(true), no_client), stop_(stop), stop_after_(stop_after) {}

  // Each piece is recorded and handed to the base class before the stop is applied, so the piece
  // that triggers it still counts as sent. A stop_after of 2 leaves two entries in pieces when the
  // sender gives up at once.
  bool Write(const char* bytes, long length) override {
    pieces.push_back(length);
    GHttpRequest::Write(bytes, length);
    // The stop sets in at piece number stop_after and is applied again at each later one. With 2,
    // the first piece sees a size of 1 and returns true here, and the second goes on to the checks
    // below.
    if (pieces.size() < stop_after_) return true;
    if (stop_ == Stop::kAbort) SetAborted(true);
    if (stop_ == Stop::kDisconnect) SetClientConnected(false);
    return stop_ != Stop::kWriteFails;
  }

  // The response headers, one "name: value" line each, sorted (a header
  // list keeps no order).
  std::string Headers() {
    std::vector<std::string> lines;
    // Each line gets its own line feed so that the result can be compared directly with what
    // SortedLines makes of an expected text.
    ResponseHeaders().ForEach([&](const GHeader& header) {
      lines.push_back(std::string(header.GetName().c_str()) + ": " + header.GetRawValue().c_str() + "\n");
    });
    std::sort(lines.begin(), lines.end());
    std::string text;
    for (const std::string& line : lines) text += line;
    return text;
  }

  std::vector<long> pieces;

 private:
  Stop stop_;
  size_t stop_after_;
};

// The lines of text (each ending in a line feed), sorted.
std::string SortedLines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    // A last line without a line feed makes find return npos, which is cut back to the last index
    // so that the loop still ends. For "b\na" the ranges are 0 to 1 and 2 to 2, then start is 3
    // and equals the size. An empty text never gets here, so size() - 1 can't wrap.
    const size_t end = std::min(text.find('\n', start), text.size() - 1);
    lines.push_back(text.substr(start, end - start + 1));
    start = end + 1;
  }
  std::sort(lines.begin(), lines.end());
  std::string sorted;
  for (const std::string& line : lines) sorted += line;
  return sorted;
}

// The stored exception of obj: its code and the named parameter.
std::string StoredError(const GCacheObj& obj, const char* param) {
  // The stored exception can only be read by having it thrown again. The result is "none" when
  // nothing is thrown, and the code followed by "-" when the exception lacks the parameter.
  try {
    obj.ThrowStoredException();
  } catch (GFatalExc* e) {
    GExcHolder hold(e);
    e->Handled();
    const refptr<ZenItem> value = e->GetMessage()->GetParam(param);
    return std::string(e->GetMessage()->GetCode().c_str()) + " " + (value ? value->GetCStr().c_str() : "-");
  }
  return "none";
}

// The length is passed explicitly because content may hold zero bytes, as in the round trip test,
// and a plain C string conversion would cut it there.
std::string Content(const GRawData& data) { return std::string(data.GetBytes(), data.GetLength()); }
std::string Compressed(const GRawData& data) {
  return std::string(data.GetCompressedBytes(), data.GetCompressedLength());
}

constexpr const char kRedCss[] = "a { color: red }\n";
// The double quotes belong to the expected value, since the tests compare the whole text that
// GetETags returns.
constexpr const char kRedETag[] = "\"40ef48f2128c273054b53b61898f1932\"";
constexpr const char kBlueCss[] = "b { color: blue }\n";
constexpr const char kBlueETag[] = "\"18a3d9111e786954e38e0c02c3c28a58\"";

class RawFileTest : public SourceDirTest {
 protected:
  void SetUp() override {
    SourceDirTest::SetUp();
    // The registry gives .js the default type in a different letter case, which the content type
    // test needs to show that the comparison with the default is exact.
    WriteFile(dir_ / "registry.reg",
              "Windows Registry Editor Version 5.00\n\n"
              "[HKEY_CLASSES_ROOT\\.own]\n\"Content Type\"=\"application/x-own\"\n\n"
              "[HKEY_CLASSES_ROOT\\.js]\n\"Content Type\"=\"Application/Octet-Stream\"\n");
    WriteFile(dir_ / "mime.types", "# types\nimage/png\tpng\ntext/plain txt\n");
    // The variables are set only after both files are written, and are held as optionals because
    // their values depend on dir_, which the fixture has to provide first.
    registry_.emplace("FENNOR_REGISTRY", dir_ / "registry.reg");
    mime_.emplace("FENNOR_MIME_TYPES", dir_ / "mime.types");
  }
  void TearDown() override {
    // The engine is taken down while both variables still point to their files. They are then
    // restored in the reverse of the order in which they were set.
    CacheTest::TearDown();
    mime_.reset();
    registry_.reset();
  }

  std::optional<testing_support::ScopedEnv> registry_;
  std::optional<testing_support::ScopedEnv> mime_;
  // The zone and the clock are members, so they are in force before SetUp starts the engine. The
  // expected headers are in GMT, so a time formatted in local time would be off by nine hours.
  ScopedTimeZone zone_{"Asia/Tokyo"};
  ScopedNow now_{kBase * 1000};
};

TEST_F(RawFileTest, ServesHeadersAndBodyByTypeEncodingAndParameters) {
  const std::string css(3000, 'x');
  WriteSource("/style.css", css);
  // The png holds the same highly compressible run as the style sheet, so when it goes out plain
  // the reason is its type and not a poor saving.
  WriteSource("/logo.png", "\x89PNG\r\n\x1a\n" + css);
  WriteSource("/empty.css", "");

  // Last-Modified is kFileTime, an hour before kBase. With 21:13:20 as the file's time, kBase is
  // 22:13:20 on 14 November, and the default expiry is that moment plus one day.
  const std::string day_ahead = "Expires: Wed, 15 Nov 2023 22:13:20 GMT\n";
  const std::string epoch = "Expires: Thu, 01 Jan 1970 00:00:00 GMT\n";
  const std::string gzip = "Content-Encoding: gzip\nVary: Accept-Encoding, User-Agent\n";
  const std::string modified = "Last-Modified: Tue, 14 Nov 2023 21:13:20 GMT\n";
  struct Case {
    const char* label;
    const char* name;
    const char* accept;  // Accept-Encoding, null: none
    const char* expire;  // "expire_static_files", null: unset
    const char* disable;  // "disable_compression", null: unset
    // The request's compression switch before Run, checked against switch_after when it returns.
    // Rows that start at 0 keep it unless compression is disabled by parameter or only the content
    // is served, which leave -1. The row that starts at 1 also ends at -1 and gets no gzip.
    int16_t switch_before;
    bool content_only;
    bool gzipped;
    std::string headers;  // "{type}" and "{length}" stand for the file's
    int16_t switch_after;
  } cases[] = {
      {"css gzipped", "/style.css", "deflate, gzip", nullptr, nullptr, 0, false, true,
       day_ahead + gzip + "Content-Type: text/css\nContent-Length: {length}\n" + modified, 0},
      {"no Accept-Encoding", "/style.css", nullptr, nullptr, nullptr, 0, false, false,
       day_ahead + "Content-Type: text/css\nContent-Length: {length}\n" + modified, 0},
      {"png never gzipped", "/logo.png", "gzip", nullptr, nullptr, 0, false, false,
       day_ahead + "Content-Type: image/png\nContent-Length: {length}\n" + modified, 0},
      {"empty file plain", "/empty.css", "gzip", nullptr, nullptr, 0, false, false,
       day_ahead + "Content-Type: text/css\nContent-Length: 0\n" + modified, 0},
      {"expired at once", "/style.css", "gzip", "1", nullptr, 0, false, true,
       epoch + gzip + "Content-Type: text/css\nContent-Length: {length}\n" + modified, 0},
      {"expire parameter 0", "/style.css", nullptr, "0", nullptr, 0, false, false,
       day_ahead + "Content-Type: text/css\nContent-Length: {length}\n" + modified, 0},
      {"switch already on", "/style.css", "gzip", nullptr, nullptr, 1, false, false,
       day_ahead + "Content-Type: text/css\nContent-Length: {length}\n" + modified, -1},
      {"compression disabled", "/style.css", "gzip", nullptr, "1", 0, false, false,
       day_ahead + "Content-Type: text/css\nContent-Length: {length}\n" + modified, -1},
      {"disable parameter 0", "/style.css", "gzip", nullptr, "0", 0, false, true,
       day_ahead + gzip + "Content-Type: text/css\nContent-Length: {length}\n" + modified, 0},
      // Content alone: the first output sets the page's status and defaults.
      {"content only", "/style.css", nullptr, nullptr, nullptr, 0, true, false,
       "Cache-Control: private, max-age=0\nContent-Type: text/html\nExpires: Thu, 01 Jan 1970 00:00:00 GMT\n", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Rows with the same name ask the cache for the same file again while each gets a fresh
    // request, so nothing one row sets on its request can reach the next.
    const refptr<GRawFile> raw = GRawFile::Find(c.name, nullptr);
    ASSERT_TRUE(raw);
    const refptr<GRawData> data = raw->GetData();
    ASSERT_TRUE(data);
    const refptr<PieceRequest> request = new PieceRequest(false);
    if (c.accept) request->RequestHeaders().Set("Accept-Encoding", c.accept);
    if (c.expire) request->SetParam("expire_static_files", ZenItem::String(c.expire).get());
    if (c.disable) request->SetParam("disable_compression", ZenItem::String(c.disable).get());
    request->SetOutputCompression(c.switch_before);

    raw->Run(request.get(), c.content_only);

    const std::string body(request->GetOutput().c_str(), request->GetOutput().GetLength());
    std::string headers = c.headers;
    // The 8 is the length of the placeholder. The value depends on the form sent: the compressed
    // length for a gzipped row, otherwise the file's own. The empty file spells out its 0 and the
    // content-only row has no such header, so both skip this step.
    if (const size_t at = headers.find("{length}"); at != std::string::npos) {
      headers.replace(at, 8, std::to_string(c.gzipped ? data->GetCompressedLength() : data->GetLength()));
    }
    EXPECT_EQ(request->Headers(), SortedLines(headers));
    EXPECT_STREQ(request->GetStatus().c_str(), "200 OK");
    EXPECT_EQ(request->GetOutputCompression(), c.switch_after);
    if (c.gzipped) {
      // The body is unpacked and compared with the plain content, which shows that a client could
      // decode it. Comparing it with the stored compressed bytes would not show that.
      const testing_support::GunzipResult gunzip = testing_support::Gunzip(body);
      EXPECT_TRUE(gunzip.valid);
      EXPECT_EQ(gunzip.output, Content(*data));
    } else {
      EXPECT_EQ(body, Content(*data));
    }
  }
  // Serving the compressed form must leave the plain content in the cache as it was.
  EXPECT_EQ(GRawFile::Find("/style.css", nullptr)->GetData()->GetLength(), 3000);
}

TEST_F(RawFileTest, CountsGeneratedAndOutputBytes) {
  const std::string css(5000, 'y');
  WriteSource("/style.css", css);
  const refptr<GRawFile> raw = GRawFile::Find("/style.css", nullptr);
  const uint32_t compressed = static_cast<uint32_t>(raw->GetData()->GetCompressedLength());
  // If compression saved nothing, generated and output bytes would be equal and the checks below
  // could not tell the two counters apart.
  ASSERT_LT(compressed, 5000u);

  const refptr<PieceRequest> zipped = new PieceRequest(false);
  zipped->RequestHeaders().Set("Accept-Encoding", "gzip");
  raw->Run(zipped.get(), false);
  // The written (compressed) bytes and the saving: the file's whole length.
  EXPECT_EQ(zipped->GetBytesGenerated(), 5000u);
  EXPECT_EQ(raw->GetGeneratedBytes(), 5000u);
  EXPECT_EQ(raw->GetOutputBytes(), compressed);

  const refptr<PieceRequest> plain = new PieceRequest(false);
  raw->Run(plain.get(), false);
  EXPECT_EQ(plain->GetBytesGenerated(), 5000u);
  // The file's counters add up over requests while each request counts only its own. After both
  // runs, generated is 5000 + 5000, and output is the compressed size plus 5000.
  EXPECT_EQ(raw->GetGeneratedBytes(), 10000u);
  EXPECT_EQ(raw->GetOutputBytes(), compressed + 5000u);
}

TEST_F(RawFileTest, SendsPiecesOf2048BytesAndStopsWhenTheClientGoes) {
  WriteSource("/big.txt", std::string(10000, 'z'));
  const refptr<GRawFile> raw = GRawFile::Find("/big.txt", nullptr);
  using Stop = PieceRequest::Stop;
  // 10000 bytes make four pieces of 2048, which is 8192, and a last one of the remaining 1808.
  const std::vector<long> all = {2048, 2048, 2048, 2048, 1808};
  const std::vector<long> two = {2048, 2048};
  struct Case {
    const char* label;
    // A request without a client has nobody to lose, so a disconnect or a failed write doesn't end
    // it and the whole file is still produced. An abort ends it either way.
    bool no_client;
    Stop stop;
    std::vector<long> pieces;
  } cases[] = {
      {"whole file", false, Stop::kNone, all},
      {"aborted", false, Stop::kAbort, two},
      {"aborted, no client", true, Stop::kAbort, two},
      {"client gone", false, Stop::kDisconnect, two},
      {"client gone, no client", true, Stop::kDisconnect, all},
      {"write failed", false, Stop::kWriteFails, two},
      {"write failed, no client", true, Stop::kWriteFails, all},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // No Accept-Encoding is set, so the pieces measure the plain content. The stop comes with the
    // second piece, which is why the shortened rows expect two pieces and not one.
    const refptr<PieceRequest> request = new PieceRequest(c.no_client, c.stop, 2);
    raw->Run(request.get(), false);
    EXPECT_EQ(request->pieces, c.pieces);
  }
}

TEST_F(RawFileTest, FollowsItsFileThroughDeletionAndRecreation) {
  WriteSource("/style.css", kRedCss);
  // The name is looked up without regard to case.
  refptr<GRawFile> raw = GRawFile::Find("/Style.CSS", nullptr);
  ASSERT_TRUE(raw);
  // The file is reported in its spelling on disk, not in the one that was asked for.
  EXPECT_EQ(std::string(raw->GetFile().c_str()), source_ + "/style.css");
  EXPECT_EQ(Content(*raw->GetData()), kRedCss);
  EXPECT_STREQ(raw->GetETags().c_str(), kRedETag);
  EXPECT_EQ(raw->GetUpdated(), kFileTime);
  EXPECT_FALSE(raw->HasException());
  // Expiring a static file keeps its ETag.
  EXPECT_TRUE(cache_->SetExpired("/style.css"));
  EXPECT_STREQ(raw->GetETags().c_str(), kRedETag);

  ASSERT_EQ(platform::DeleteFile(source_ + "/style.css"), 0u);
  // The object checks its file only once per poll interval, so the clock has to move before the
  // next Find can notice the deletion.
  PassPollInterval();
  raw = GRawFile::Find("/style.css", nullptr);
  EXPECT_TRUE(raw->IsNotFound());
  EXPECT_EQ(StoredError(*raw, "description"),
            std::string("H015 ") + Win32ErrorText(platform::ERROR_FILE_NOT_FOUND).c_str());
  // This Find asked for "/style.css", yet the error names "/Style.CSS": the object created by the
  // first lookup still answers for the name in either spelling.
  EXPECT_EQ(StoredError(*raw, "url"), "H015 /Style.CSS");
  EXPECT_EQ(raw->GetMTime(), 0);

  // The new file gets a time other than kFileTime, so that the update time checked below can't be
  // left over from the first version.
  WriteSource("/style.css", kBlueCss, kBase - 60);
  PassPollInterval();
  raw = GRawFile::Find("/style.css", nullptr);
  // A successful reload must also clear the stored not-found error, or the object would go on
  // failing after its file is back.
  EXPECT_FALSE(raw->HasException());
  EXPECT_EQ(Content(*raw->GetData()), kBlueCss);
  EXPECT_STREQ(raw->GetETags().c_str(), kBlueETag);
  // The update time is the file's own modification time, not the engine's time at the reload.
  EXPECT_EQ(raw->GetUpdated(), kBase - 60);
}

TEST_F(RawFileTest, ContentTypesComeFromTheRegistryAndTheMimeTypes) {
  // The types come from three sources: .own and .js from the registry file, .png from mime.types,
  // and .css, which neither file lists, from the built-in types. Extensions match in any case, and
  // a dot in a directory name doesn't start an extension.
  const struct {
    const char* name;
    const char* type;
  } cases[] = {
      {"/a.png", "image/png"},
      {"/a.own", "application/x-own"},
      {"/a.CSS", "text/css"},
      // Only the exact default type gives way to the built-in ones.
      {"/a.js", "Application/Octet-Stream"},
      {"/a.unknown", "application/octet-stream"},
      {"/README", "application/octet-stream"},
      {"/dir.png/file", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    // None of these files exist and nothing is loaded, so the type has to follow from the name
    // alone.
    const refptr<GRawFile> raw = new GRawFile(c.name, nullptr);
    EXPECT_STREQ(raw->GetContentType().c_str(), c.type) << c.name;
  }
}

// The kind's section follows the base part of the object page; a used-by
// line (depth 1) is the base's link alone.
TEST_F(RawFileTest, DisplaysTypeAndSizesAfterTheBasePart) {
  WriteSource("/style.css", std::string(4000, 'q'));
  const refptr<GRawFile> raw = GRawFile::Find("/style.css", nullptr);
  // This object is never refreshed, so it has a content type but no data, which gives the "No
  // data!" form of the section.
  const refptr<GRawFile> unloaded = new GRawFile("/x.own", nullptr);
  const auto display = [](GRawFile* file, int depth) {
    const refptr<PieceRequest> request = new PieceRequest(true);
    file->Display(request.get(), depth);
    return std::string(request->GetOutput().c_str());
  };
  const std::string line = display(raw.get(), 1);
  EXPECT_NE(line.find("/style.css"), std::string::npos) << line;
  EXPECT_EQ(line.find("GRawFile data"), std::string::npos) << line;

  const std::string page = display(raw.get(), 0);
  EXPECT_EQ(page.find("Sysinfo, Cache: /style.css"), page.find("Sysinfo")) << page;
  // Matching the end of the page pins both the section's text and its place as the last part. The
  // compressed size is asked from the object because it depends on the compressor.
  EXPECT_TRUE(page.ends_with("\nGRawFile data:\n  Content-Type: text/css\n  File is 4000 bytes\n  Compressed variant is " +
                             std::to_string(raw->GetData()->GetCompressedLength()) + " bytes\n--END--\n"))
      << page;
  const std::string empty = display(unloaded.get(), 0);
  EXPECT_TRUE(empty.ends_with("\nGRawFile data:\n  Content-Type: application/x-own\nNo data!\n--END--\n")) << empty;
}

// The base record of a plain object of name.
std::string BaseRecord(const char* name) {
  const refptr<GCacheObj> obj = new GCacheObj(name, nullptr);
  std::ostringstream out;
  obj->Write(out);
  return out.str();
}

TEST_F(RawFileTest, ReadsTheFiveByteRecord) {
  // After the base record come the type with its closing zero byte, the length in decimal, one
  // separator and the bytes. The count of 11 is the ten characters of "text/plain" plus that zero,
  // which a plain literal conversion would drop.
  std::istringstream in(BaseRecord("/five.txt") + std::string("text/plain\0", 11) + "5#hello");
  in >> std::noskipws;
  const refptr<GCacheObj> obj = GRawFile::CreateFromStream(in);
  const GRawFile* raw = dynamic_cast<GRawFile*>(obj.get());
  ASSERT_NE(raw, nullptr);
  EXPECT_STREQ(raw->GetContentType().c_str(), "text/plain");
  EXPECT_EQ(Content(*raw->GetData()), "hello");
  // One zero byte follows the content and isn't counted in the length of 5, so the bytes can also
  // be read as a C string.
  EXPECT_EQ(raw->GetData()->GetBytes()[5], '\0');
  // The record holds only the plain bytes, so the compressed variant has to be built while it is
  // read.
  EXPECT_EQ(testing_support::Gunzip(Compressed(*raw->GetData())).output, "hello");
  EXPECT_STREQ(raw->GetETags().c_str(), "\"5d41402abc4b2a76b9719d911017c592\"");
}

TEST_F(RawFileTest, RecordLengthsBeyondTheDataAreInvalid) {
  // The first length is the largest signed 32-bit value. It passes the range check and fails only
  // when the data ends after "abc". The negative one and the one beyond 32 bits are refused before
  // any content is read, with their digits quoted as they stood.
  const struct {
    const char* length;
    const char* error;
  } cases[] = {
      {"2147483647", "C005 file=/apps/shop.wad: GRawFile::Read: Data ends after 3 of 2147483647 bytes"},
      {"-5", "C005 file=/apps/shop.wad: GRawFile::Read: Invalid length -5"},
      {"99999999999", "C005 file=/apps/shop.wad: GRawFile::Read: Invalid length 99999999999"},
  };
  for (const auto& c : cases) {
    std::istringstream in(BaseRecord("/a.txt") + std::string("text/plain\0", 11) + c.length + ":abc");
    in >> std::noskipws;
    // The stream carries no file name. The one in the error is the data file that the fixture set
    // on the engine.
    EXPECT_EQ(testing_support::RaisedError([&] { GRawFile::CreateFromStream(in); }), c.error) << c.length;
  }
}

TEST_F(RawFileTest, RecordsRoundTripThroughAnApplicationDataFile) {
  // The 16 bytes include a zero, a colon, a line break and a byte above 127, each of which could
  // go wrong if content were handled as text. The length keeps the part after the zero.
  const std::string content("bin\0ary:\r\n\xff tail", 16);
  WriteSource("/data.own", content);
  const refptr<GRawFile> written = GRawFile::Find("/data.own", nullptr);
  testing_support::WadFile wad;
  wad.records.push_back(testing_support::RecordOf("GRawFile", *written));
  const platform::UniqueFd fd = testing_support::MemoryFile(testing_support::WadBytes(wad));
  cache_->Read(fd.get(), *global_);

  const refptr<GCacheObj> obj = cache_->GetObj("/data.own", nullptr, nullptr, true);
  GRawFile* raw = dynamic_cast<GRawFile*>(obj.get());
  ASSERT_NE(raw, nullptr);
  EXPECT_STREQ(raw->GetContentType().c_str(), "application/x-own");
  EXPECT_EQ(Content(*raw->GetData()), content);
  // Equal ETags show that a client's cached copy stays valid when the same content is served from
  // the data file.
  EXPECT_EQ(raw->GetETags(), written->GetETags());
  // Without a file of its own, a rebuild keeps what the record brought.
  raw->SetDirty(false, false);
  raw->Refresh();
  EXPECT_EQ(Content(*raw->GetData()), content);
  EXPECT_FALSE(raw->HasException());
}

TEST_F(RawFileTest, ReadsNoMoreThanTheLengthTheFileHadAtTheStart) {
  // A file of /proc reports a length of 0 while it has content.
  const refptr<GRawFile> status = new GRawFile("/status.txt", "/proc/self/status");
  status->Refresh();
  ASSERT_TRUE(status->GetData());
  // The reported length of 0 is taken as the limit, so the result is empty data with an ETag of
  // its own, not an error.
  EXPECT_EQ(status->GetData()->GetLength(), 0);
  EXPECT_STREQ(status->GetETags().c_str(), "\"d41d8cd98f00b204e9800998ecf8427e\"");

  // A file appended to while it loads: each load is a prefix of the file.
  const std::string path = source_ + "/growing.txt";
  std::string pattern;
  // 4096 is no multiple of 26, so each copy ends in 'n' and the next starts again at 'a'. The
  // breaks in the alphabet make a skipped or repeated stretch visible.
  for (int i = 0; i < 4096; ++i) pattern += static_cast<char>('a' + i % 26);
  WriteFile(path, pattern + pattern);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    // Bounded: the loads compress what they read and fall behind.
    for (int i = 0; i < 512 && !stop.load(); ++i) {
      // The flush hands each block to the file at once, so that the loads running alongside meet a
      // file that is really growing.
      out.write(pattern.data(), static_cast<std::streamsize>(pattern.size())).flush();
    }
  });
  const refptr<GRawFile> owner = new GRawFile("/growing.txt", nullptr);
  std::vector<std::string> loads;
  for (int i = 0; i < 10; ++i) {
    // The file is opened anew and loaded directly, without the cache, so that each round takes its
    // length at a different stage of the growth.
    const platform::UniqueFile file(std::fopen(path.c_str(), "rb"));
    const refptr<GRawData> data = new GRawData(owner.get());
    data->Load(file.get());
    loads.push_back(Content(*data));
  }
  stop.store(true);
  // The final content may be read only once the writer has ended, as it must contain everything
  // any load could have seen.
  writer.join();
  const std::string final_content = ReadFile(path);
  for (const std::string& load : loads) {
    // Both copies of the pattern, 8192 bytes, were in place before the writer started, so no load
    // may be shorter. Since the file is only appended to, each load must also be a prefix of the
    // final content.
    EXPECT_GE(load.size(), 2 * pattern.size());
    EXPECT_TRUE(final_content.starts_with(load));
  }
}

TEST_F(RawFileTest, AFileOf2GiBIsRefusedUnread) {
  std::ofstream(source_ + "/huge.bin").close();
  // 1ULL << 31 is 2147483648, one more than a signed 32-bit length can hold. Resizing sets the
  // length without writing that much content, and the file time is set afterwards because resizing
  // changes it.
  std::filesystem::resize_file(source_ + "/huge.bin", 1ULL << 31);
  ASSERT_EQ(platform::SetFileTime(source_ + "/huge.bin", kFileTime), 0u);
  const refptr<GRawFile> raw = GRawFile::Find("/huge.bin", nullptr);
  EXPECT_FALSE(raw->GetData());
  // The same error is checked twice, here by its number and then by the platform's text for it.
  EXPECT_EQ(StoredError(*raw, "resultcode"), "W017 0xDF");
  EXPECT_EQ(StoredError(*raw, "description"),
            "W017 " + platform::ErrorText(platform::ERROR_FILE_TOO_LARGE));
  EXPECT_NE(ErrorLog().find("0xDF"), std::string::npos);
}

TEST_F(RawFileTest, NamesLeavingTheSourceDirectoryFindNothing) {
  // The file really exists next to the source directory, so a lookup that followed the name would
  // find it and return its content.
  WriteFile(dir_ / "outside.txt", "secret");
  WriteSource("/inside.txt", "public");
  // The directory has to exist for the names through /sub to lead anywhere: from src/sub, two
  // steps up reach the directory that holds outside.txt. The backslash forms must fare no better
  // than the ones with slashes.
  std::filesystem::create_directory(source_ + "/sub");
  for (const char* name : {"/../outside.txt", "/sub/../../outside.txt", "/..\\outside.txt", "/sub/..\\..\\outside.txt"}) {
    const refptr<GRawFile> raw = GRawFile::Find(name, nullptr);
    EXPECT_TRUE(raw->IsNotFound()) << name;
    EXPECT_FALSE(raw->GetData()) << name;
  }
  // A name that merely contains dots is an ordinary name.
  WriteSource("/..inside..txt", "dots");
  EXPECT_EQ(Content(*GRawFile::Find("/..inside..txt", nullptr)->GetData()), "dots");
}

}  // namespace
