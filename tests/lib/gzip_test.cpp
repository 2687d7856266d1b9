// gzip and gunzip against independent peers: the gzip program and Python's
// gzip module make the streams gunzip reads and judge the streams gzip
// makes; the header, length and CRC checks fail with their exact texts.
#include <gtest/gtest.h>

#include <string>

#include "tests/gunzip.h"
#include "tests/lib/zip_test_data.h"
#include "tests/lib/zlib_fixture.h"

namespace {

using testing_support::BinaryValue;
using testing_support::ErrorParam;
using testing_support::ProgramOutput;
using testing_support::PythonOutput;
using testing_support::TempDir;
using testing_support::ValueBytes;
using testing_support::WriteFile;

class GzipTest : public testing_support::ZlibFuncTest {
 protected:
  // Text that compresses differently at low and high levels, with bytes of
  // every value mixed in.
  static std::string Corpus() {
    return testing_support::RepeatedText(200000) + testing_support::RandomBytes(5000, 7) +
           testing_support::RepeatedText(30000);
  }

  std::string Gzip(const std::string& data, double level) {
    return ValueBytes(*Call("gzip", {BinaryValue(data), ZenItem::Number(level)}));
  }
  std::string Gunzip(const std::string& stream) { return ValueBytes(*Call("gunzip", {BinaryValue(stream)})); }

  // The stream without its time field, which changes from call to call.
  static std::string Timeless(std::string stream) {
    if (stream.size() >= 8) stream.replace(4, 4, 4, '\0');
    return stream;
  }
};

TEST_F(GzipTest, GunzipReadsTheGzipProgramAtEveryLevel) {
  const TempDir dir;
  const std::string data = Corpus();
  WriteFile(dir / "corpus.txt", data);
  for (int level = 1; level <= 9; ++level) {
    // With a file name the program writes the name into the header.
    const std::string stream =
        ProgramOutput({"gzip", "-" + std::to_string(level), "-c", dir / "corpus.txt"});
    ASSERT_GT(stream.size(), 20u);
    ASSERT_TRUE(static_cast<unsigned char>(stream[3]) & 0x08) << "FNAME expected";
    EXPECT_EQ(Gunzip(stream), data) << "level " << level;
  }
}

// Python writes the streams, with each optional header field and all of
// them together, and checks with its own reader that they are sound.
TEST_F(GzipTest, GunzipReadsPythonStreamsWithEveryHeaderField) {
  const TempDir dir;
  const std::string data = Corpus();
  WriteFile(dir / "data", data);
  const std::string program = R"(
import gzip, struct, sys, zlib
data = open(sys.argv[1], 'rb').read()
flags = int(sys.argv[2]) if len(sys.argv) > 2 else -1
if flags < 0:
    out = gzip.compress(data, 6)
else:
    head = b'\x1f\x8b\x08' + bytes([flags]) + struct.pack('<I', 1700000000) + b'\x02\x03'
    if flags & 4: head += struct.pack('<H', 7) + b'AB\x03\x00xyz'
    if flags & 8: head += b'corpus.txt\x00'
    if flags & 16: head += b'made by a test \xe9\x00'
    if flags & 2: head += struct.pack('<H', zlib.crc32(head) & 0xffff)
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    out = head + c.compress(data) + c.flush() + struct.pack('<II', zlib.crc32(data), len(data))
assert gzip.decompress(out) == data
sys.stdout.buffer.write(out)
)";
  WriteFile(dir / "make.py", program);
  for (const char* flags : {"-1", "4", "8", "16", "2", "30"}) {
    const std::string stream = ProgramOutput({"/usr/bin/python3", dir / "make.py", dir / "data", flags});
    ASSERT_GT(stream.size(), 20u) << flags;
    EXPECT_EQ(Gunzip(stream), data) << "flags " << flags;
  }
}

TEST_F(GzipTest, GzipOutputPassesTheGzipProgramAtEveryLevel) {
  const std::string data = Corpus();
  for (int level = 0; level <= 9; ++level) {
    const std::string stream = Gzip(data, level);
    ASSERT_GE(stream.size(), 10u);
    EXPECT_EQ(stream.substr(0, 4), std::string("\x1f\x8b\x08\x00", 4));
    EXPECT_EQ(stream.substr(8, 2), std::string("\x00\x0b", 2)) << "no extra flags, operating system 11";
    const testing_support::GunzipResult peer = testing_support::Gunzip(stream);
    EXPECT_TRUE(peer.valid) << "level " << level;
    EXPECT_EQ(peer.output, data) << "level " << level;
    EXPECT_EQ(Gunzip(stream), data) << "level " << level;
  }
  // One argument: zlib's default level, which is 6.
  EXPECT_EQ(Timeless(ValueBytes(*Call("gzip", {BinaryValue(data)}))), Timeless(Gzip(data, 6)));
}

TEST_F(GzipTest, LevelsOutsideTheRangeAreHeldToItsEnds) {
  const std::string data = Corpus();
  ASSERT_NE(Timeless(Gzip(data, 9)), Timeless(Gzip(data, 1)));
  struct Case {
    double given;
    double acts_as;
  };
  for (const Case& c : {Case{12, 9}, Case{1e9, 9}, Case{-3, 0}, Case{-0.5, 0}, Case{3.9, 3}}) {
    EXPECT_EQ(Timeless(Gzip(data, c.given)), Timeless(Gzip(data, c.acts_as))) << c.given;
  }
}

TEST_F(GzipTest, EmptyInputGivesTwentyBytesThatGunzipEmpties) {
  const std::string stream = Gzip("", 6);
  ASSERT_EQ(stream.size(), 20u);
  EXPECT_EQ(stream.substr(12), std::string(8, '\0')) << "CRC 0 and length 0";
  EXPECT_TRUE(testing_support::Gunzip(stream).valid);
  const refptr<ZenItem> back = Call("gunzip", {BinaryValue(stream)});
  EXPECT_EQ(back->Type(), ZEN_BINARY);
  EXPECT_EQ(back->GetBinaryLength(), 0);
}

// Every check of gunzip in its order, with the text and detail it gives.
TEST_F(GzipTest, BadStreamsFailWithTheirExactErrors) {
  const std::string good = Gzip("some bytes to pack, some bytes to pack", 6);
  std::string changed_crc = good;
  changed_crc[good.size() - 8] ^= 1;
  std::string changed_size = good;
  changed_size[good.size() - 4] = static_cast<char>(changed_size[good.size() - 4] - 1);
  std::string reserved = good;
  reserved[3] = 0x20;
  std::string method7 = good;
  method7[2] = 7;
  std::string magic = good;
  magic[1] = 0x8c;
  // FNAME set, and the name runs to the end.
  const std::string no_name_end = std::string("\x1f\x8b\x08\x08\0\0\0\0\0\x03", 10) + "name-without-end-byte";
  // FEXTRA whose length passes the end of the input.
  const std::string long_extra = std::string("\x1f\x8b\x08\x04\0\0\0\0\0\x03\xff\xff", 12) + "abcdefgh";
  const std::string truncated = good.substr(0, good.size() - 12) + good.substr(good.size() - 8);
  std::string broken_data = good;
  broken_data[10] = static_cast<char>(0xff);  // a reserved block type
  struct Case {
    const char* what;
    std::string stream;
    const char* zlibfunc;
    const char* errcode;
    const char* error;
    const char* detail;
  };
  const Case cases[] = {
      {"nine bytes", good.substr(0, 9), "gunzip", "<unset>", "Data is not in valid gzip format!", nullptr},
      {"magic", magic, "gunzip", "<unset>", "Data is not in valid gzip format!", "Missing or invalid gzip header!"},
      {"method 7", method7, "gunzip", "<unset>", "Data is not in valid gzip format!", "Missing or invalid gzip header!"},
      {"flag 0x20", reserved, "gunzip", "<unset>", "Data is not in valid gzip format!",
       "Missing or invalid gzip header!"},
      {"name to the end", no_name_end, "gunzip", "<unset>", "Data is not in valid gzip format!",
       "Short gzip header!"},
      {"extra past the end", long_extra, "gunzip", "<unset>", "Data is not in valid gzip format!",
       "Short gzip header!"},
      {"changed CRC", changed_crc, "gunzip", "<unset>", "CRC error in data!", nullptr},
      {"changed size", changed_size, "inflate", "-5", "(no message available)", nullptr},
      {"truncated data", truncated, "inflate", "-5", "(no message available)", nullptr},
      {"reserved block type", broken_data, "inflate", "-3", "invalid block type", nullptr},
  };
  for (const Case& c : cases) {
    const refptr<GErrMsg> failure = Failure("gunzip", {BinaryValue(c.stream)});
    ASSERT_TRUE(failure) << c.what;
    EXPECT_EQ(failure->GetCode(), "W022") << c.what;
    EXPECT_EQ(ErrorParam(failure.get(), "zlibfunc"), c.zlibfunc) << c.what;
    EXPECT_EQ(ErrorParam(failure.get(), "errcode"), c.errcode) << c.what;
    EXPECT_EQ(ErrorParam(failure.get(), "error"), c.error) << c.what;
    const std::string details = failure->GetDetails().c_str();
    if (c.detail) {
      EXPECT_NE(details.find(c.detail), std::string::npos) << c.what << ": " << details;
    } else {
      EXPECT_EQ(details.find("gzip header"), std::string::npos) << c.what << ": " << details;
    }
  }
}

// A stream whose trailer states a larger size than its data gives: with a
// smaller stated size the inflater runs out of room.
TEST_F(GzipTest, AStatedLengthAboveTheDataIsALengthMismatch) {
  std::string stream = Gzip("abc", 6);
  stream[stream.size() - 4] = 4;
  const refptr<GErrMsg> failure = Failure("gunzip", {BinaryValue(stream)});
  ASSERT_TRUE(failure);
  EXPECT_EQ(ErrorParam(failure.get(), "zlibfunc"), "gunzip");
  EXPECT_EQ(ErrorParam(failure.get(), "error"), "Data length mismatch: expected 4 bytes, got 3 bytes");
}

// Joined members and appended bytes never give part of the input as the
// whole: two equal members have the right length and CRC for the first.
TEST_F(GzipTest, JoinedMembersAndAppendedBytesFail) {
  const std::string member = Gzip("the same member twice", 6);
  for (const std::string& stream : {member + member, member + std::string(8, 'x')}) {
    const refptr<GErrMsg> failure = Failure("gunzip", {BinaryValue(stream)});
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->GetCode(), "W022");
  }
}

// Twenty hostile bytes that state 4 GB are refused before any allocation
// (the test runs under the sanitizers' allocation limits).
TEST_F(GzipTest, AStatedSizeAboveTheLimitFailsBeforeAllocating) {
  const std::string stream = std::string("\x1f\x8b\x08\x00\0\0\0\0\0\x03\x03\x00", 12) + std::string(4, '\0') +
                             std::string("\xff\xff\xff\xff", 4);
  ASSERT_EQ(stream.size(), 20u);
  const refptr<GErrMsg> failure = Failure("gunzip", {BinaryValue(stream)});
  ASSERT_TRUE(failure);
  EXPECT_EQ(ErrorParam(failure.get(), "zlibfunc"), "inflate");
  EXPECT_EQ(ErrorParam(failure.get(), "error"), "Data length exceeds the limit of 268435456 bytes");
}

}  // namespace
