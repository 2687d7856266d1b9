// The cache stream: the base record's bytes and round trips, its damaged
// forms, and the reading of declared sizes.
#include "common/cache/cstream.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "common/cache/cacheobj.h"
#include "tests/cache/cache_fixture.h"
#include "tests/cache/raised_error.h"

namespace {

using namespace std::string_literals;
using testing_support::RaisedError;

// Runs cache objects and single fields through string streams in memory. Written() turns an object
// into its bytes, Input() wraps bytes in a stream set up for reading, and the tests compare what
// comes back as well as where the stream stands afterwards. Damaged input is checked by the exact
// text of the error raised.
class CStreamTest : public CacheTest {
 protected:
  void SetUp() override {
    CacheTest::SetUp();
    // The expected C005 texts below carry this path as "file=/apps/shop.wad", so the two must
    // change together.
    global_->SetDataFile("/apps/shop.wad");
  }

  // A stream over bytes that reads as the application data reader does.
  static std::istringstream Input(const std::string& bytes) {
    // Blanks have to count as data: with the default skipping, a number field such as " 5" would
    // be accepted, while the tests expect it to be refused.
    std::istringstream in(bytes);
    in >> std::noskipws;
    // Format flags move along with a stream, so the caller's stream keeps noskipws.
    return in;
  }
  static std::string Written(GCacheObj& obj) {
    std::ostringstream out;
    obj.Write(out);
    return out.str();
  }
};

TEST_F(CStreamTest, PlainObjectIsWrittenAsItsBytesAndReadsBackBuiltButExpired) {
  // Flush takes its time from this clock, which makes the time in the expected bytes a plain 0.
  global_->SetNow(0);
  refptr<GCacheObj> obj = new GCacheObj("x", nullptr);
  obj->Flush();
  ASSERT_EQ(obj->GetUpdated(), 0);
  // The literal is split after "x\0" because "\00" in one piece would be a single octal escape and
  // would swallow the digit 0. The s suffix keeps the embedded NULs, where a plain char pointer
  // would end at the first. The two closing NULs are two empty text fields.
  EXPECT_EQ(Written(*obj), "x\0"s "0:T\0\0"s);

  std::istringstream in = Input("x\0"s "0:T\0\0"s "rest");
  refptr<GCacheObj> back = GCacheObj::CreateFromStream(in);
  EXPECT_EQ(back->GetName(), "x");
  EXPECT_EQ(back->GetUpdated(), 0);
  EXPECT_EQ(back->GetMTime(), 0);
  EXPECT_EQ(back->GetCacheable(), GCacheObj::kCacheable);
  EXPECT_EQ(back->GetGuid(), "");
  EXPECT_EQ(back->GetExpiresText(), "");
  EXPECT_EQ(back->GetFile(), "");
  EXPECT_FALSE(back->IsDirty());
  EXPECT_TRUE(back->IsExpired());
  EXPECT_TRUE(in.good());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "rest") << "the record is read exactly";
}

TEST_F(CStreamTest, FieldsSurviveRoundTrips) {
  // The rows cover a time before 1970, a name with line breaks, tabs and a trailing blank, and an
  // empty name with the largest 64-bit time. A name may hold such characters because it ends only
  // at its NUL.
  struct Case {
    const char* name;
    int64_t updated;
    int32_t cacheable;
    const char* guid;
    const char* expires;
  } cases[] = {
      {"/Pages/Menu Main.zml", -86400, GCacheObj::kNotCacheable, "/Pages/menu.zml", "2031-02-03 04:05:06"},
      {"two\nlines\r\n and\tblanks ", 1700000000, GCacheObj::kManual, "", ""},
      {"", 9223372036854775807LL, GCacheObj::kCacheable, "guid", "2024-12-31"},
  };
  for (const Case& c : cases) {
    refptr<GCacheObj> obj = new GCacheObj(c.name, nullptr);
    global_->SetNow(c.updated);
    obj->Flush();
    obj->SetCacheable(c.cacheable);
    // An empty guid or expires leaves the setter uncalled, so the same empty text is expected back
    // from a field that was never set.
    if (*c.guid) obj->SetGuid(c.guid);
    if (*c.expires) {
      GDateTime expires;
      expires.Parse(c.expires);
      obj->SetExpires(expires);
    }
    std::istringstream in = Input(Written(*obj));
    refptr<GCacheObj> back = GCacheObj::CreateFromStream(in);
    EXPECT_EQ(back->GetName(), c.name);
    EXPECT_EQ(back->GetKey(), GStr(c.name).MakeLower());
    EXPECT_EQ(back->GetUpdated(), c.updated) << c.name;
    EXPECT_EQ(back->GetMTime(), c.updated) << c.name;
    EXPECT_EQ(back->GetCacheable(), c.cacheable) << c.name;
    EXPECT_EQ(back->GetGuid(), c.guid) << c.name;
    EXPECT_EQ(back->GetExpiresText(), c.expires) << c.name;
    // This must come before the peek below, which sets the end-of-file bit and so would make
    // good() false.
    EXPECT_TRUE(in.good()) << c.name;
    EXPECT_EQ(in.peek(), EOF) << c.name;
  }
}

TEST_F(CStreamTest, CacheabilityLettersAndDamagedRecords) {
  // F and M select the other two states, while T, a lower-case t and even a NUL read as cacheable.
  // A plus sign before the number is accepted; a leading blank, missing digits, a missing ":" or
  // another character in its place is refused. The error text quotes at most 128 characters of the
  // name, as the row with 200 shows.
  struct Case {
    std::string bytes;
    int32_t cacheable;  // when the record reads
    std::string error;  // else the error raised
    // Rows that raise an error can leave this out, since the loop skips them before the
    // comparison.
    bool stream_good = false;
  } cases[] = {
      {"a\0"s "5:F\0\0"s, GCacheObj::kNotCacheable, "none", true},
      {"a\0"s "5:M\0\0"s, GCacheObj::kManual, "none", true},
      {"a\0"s "5:t\0\0"s, GCacheObj::kCacheable, "none", true},
      {"a\0"s "5:\0\0"s "\0"s, GCacheObj::kCacheable, "none", true},
      {"a\0"s "+7:T\0\0"s, GCacheObj::kCacheable, "none", true},
      {"obj 1\0"s "5;T\0\0"s, 0, "C005 file=/apps/shop.wad: GCacheObj::Read: Unable to read the CacheObject 'obj 1'"},
      {"obj 2\0"s ":T\0\0"s, 0, "C005 file=/apps/shop.wad: GCacheObj::Read: Unable to read the CacheObject 'obj 2'"},
      {"obj 3\0"s " 5:T\0\0"s, 0, "C005 file=/apps/shop.wad: GCacheObj::Read: Unable to read the CacheObject 'obj 3'"},
      {"obj 4\0"s "5"s, 0, "C005 file=/apps/shop.wad: GCacheObj::Read: Unable to read the CacheObject 'obj 4'"},
      {std::string(200, 'n') + "\0"s "x"s, 0,
       "C005 file=/apps/shop.wad: GCacheObj::Read: Unable to read the CacheObject '" + std::string(128, 'n') + "'"},
      // Cut short after the ":": the record is read, the stream fails.
      {"a\0"s "5:T"s, GCacheObj::kCacheable, "none", false},
      {"a\0"s "5:T\0"s, GCacheObj::kCacheable, "none", false},
  };
  for (const Case& c : cases) {
    std::istringstream in = Input(c.bytes);
    // Declared inside the loop so that it starts out null for each row; it stays null when the
    // read raises.
    refptr<GCacheObj> obj;
    EXPECT_EQ(RaisedError([&] { obj = GCacheObj::CreateFromStream(in); }), c.error) << c.bytes;
    if (!obj) continue;
    EXPECT_EQ(obj->GetCacheable(), c.cacheable) << c.bytes;
    // For "5:T\0" the first text field ends at its NUL and the second meets the end of the data,
    // which sets the fail bit without raising an error.
    EXPECT_EQ(!in.fail(), c.stream_good) << c.bytes;
  }
}

TEST_F(CStreamTest, DeclaredSizesAreCheckedAgainstTheData) {
  struct Case {
    // Wider than 32 bits so that 2147483648 can be passed and refused as a length. 2147483647 is
    // still a valid length and fails only because the data ends after 3 bytes.
    int64_t size;
    std::string data;
    const char* error;
  } cases[] = {
      {0, "", "none"},
      {3, "abcdef", "none"},
      {2, "a\0b"s, "none"},
      {70000, std::string(70001, 'q'), "none"},
      {-1, "abc", "C005 file=/apps/shop.wad: GRawFile::Read: Invalid length -1"},
      {2147483648LL, "abc", "C005 file=/apps/shop.wad: GRawFile::Read: Invalid length 2147483648"},
      {4, "abc", "C005 file=/apps/shop.wad: GRawFile::Read: Data ends after 3 of 4 bytes"},
      {2147483647LL, "abc", "C005 file=/apps/shop.wad: GRawFile::Read: Data ends after 3 of 2147483647 bytes"},
      {200000, std::string(199999, 'z'), "C005 file=/apps/shop.wad: GRawFile::Read: Data ends after 199999 of 200000 bytes"},
  };
  for (const Case& c : cases) {
    std::istringstream in = Input(c.data);
    GStr bytes;
    // The name passed here is the one that opens the expected error text.
    const std::string error = RaisedError([&] { ReadSizedBytes(in, c.size, "GRawFile::Read", bytes); });
    EXPECT_EQ(error, c.error) << c.size;
    if (error != "none") continue;
    EXPECT_EQ(bytes.view(), std::string_view(c.data).substr(0, c.size));
    // What is left in the buffer shows that no byte beyond the declared size was taken: size 3 of
    // "abcdef" leaves "def".
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.data.substr(c.size));
  }
}

TEST_F(CStreamTest, IntegersAndMarkers) {
  std::ostringstream out;
  // The smallest 64-bit value is built by subtraction because 9223372036854775808 does not fit a
  // long long literal.
  WriteDecimal(out, -9223372036854775807LL - 1);
  WriteMarker(out, '{');
  WriteDecimal(out, 42);
  WriteMarker(out, '\xFF');
  WriteTextField(out, "");
  EXPECT_EQ(out.str(), "-9223372036854775808{42\xFF\0"s);

  std::istringstream in = Input(out.str());
  EXPECT_EQ(ReadDecimal64(in), -9223372036854775807LL - 1);
  EXPECT_EQ(ReadMarker(in), '{');
  EXPECT_EQ(ReadDecimal32(in), 42);
  // The byte comes back as the positive 255, not as a negative char.
  EXPECT_EQ(ReadMarker(in), 0xFF);
  // Starts non-empty to show that reading an empty field replaces the old text.
  GStr text = "old";
  ReadTextField(in, text);
  EXPECT_EQ(text, "");
  EXPECT_TRUE(in.good()) << "an empty text field leaves the stream good";
  EXPECT_EQ(ReadMarker(in), kNoMarker);
  EXPECT_EQ(MarkerText(kNoMarker), "");
  EXPECT_EQ(MarkerText('}'), "}");

  // In order: no data, no digit, a sign alone, a leading blank, and one more than the largest
  // 32-bit value.
  for (const char* bad : {"", "x", "-", " 1", "2147483648"}) {
    std::istringstream number = Input(bad);
    ReadDecimal32(number);
    EXPECT_TRUE(number.fail()) << bad;
    ReadTextField(number, text);
    EXPECT_TRUE(number.fail()) << "a failed stream stays failed: " << bad;
  }
}

}  // namespace
