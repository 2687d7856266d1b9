// The error-text object's record: round trips, the replacement of entries,
// and the damaged records with their exact errors.
#include "common/cache/c_errors.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "tests/cache/cache_fixture.h"
#include "tests/cache/raised_error.h"

namespace {

using namespace std::string_literals;
using testing_support::RaisedError;

class CErrorsTest : public CacheTest {
 protected:
  void SetUp() override {
    CacheTest::SetUp();
    global_->SetDataFile("/apps/shop.wad");
  }

  // The base record of an object named errors, updated at 7.
  static std::string Base() { return "errors\0"s "7:T\0\0"s; }

  static std::string Written(GCacheObj& obj) {
    std::ostringstream out;
    obj.Write(out);
    return out.str();
  }
  // Reads bytes into obj; the error raised, or "none".
  static std::string ReadInto(GCacheObj& obj, const std::string& bytes) {
    std::istringstream in(bytes);
    in >> std::noskipws;
    return RaisedError([&] { obj.Read(in); });
  }
};

TEST_F(CErrorsTest, RecordRoundTripAndTheMarkerFileOfTheName) {
  global_->SetSharedDir((dir_ / "shared").c_str());
  const std::string record = Base() + "1{H015.en\0Not found\0Line one\nline two\0}"s;
  std::istringstream in(record);
  in >> std::noskipws;
  refptr<GCacheObj> errors = GCErrors::CreateFromStream(in);
  EXPECT_EQ(errors->GetName(), "errors");
  EXPECT_EQ(errors->GetFile(), dir_ / "shared/errors") << "the marker file follows the name read";
  EXPECT_TRUE(errors->IsShared());
  EXPECT_FALSE(errors->IsDirty());
  EXPECT_TRUE(errors->IsExpired());
  EXPECT_EQ(Written(*errors), record);

  refptr<GCErrors> empty = new GCErrors("errors");
  empty->SetCacheable(GCacheObj::kManual);
  EXPECT_EQ(Written(*empty), "errors\0"s "0:M\0\0"s "0{}"s);
}

TEST_F(CErrorsTest, ReadingReplacesTheEntries) {
  refptr<GCErrors> errors = new GCErrors(nullptr);
  ASSERT_EQ(ReadInto(*errors, Base() + "1{H015.en\0old\0\0}"s), "none");
  ASSERT_EQ(ReadInto(*errors, Base() + "2{S030.de\0first\0a\0S030.de\0second\0b\0}"s), "none");
  EXPECT_EQ(Written(*errors), Base() + "1{S030.de\0second\0b\0}"s)
      << "the map is emptied first, and a later id replaces an earlier one";
}

TEST_F(CErrorsTest, DamagedRecords) {
  struct Case {
    std::string after_base;
    std::string error;
  } cases[] = {
      {"-1{}", "C005 file=/apps/shop.wad: GCErrors::Read: Negative nodecount: -1"},
      {"0[}", "C005 file=/apps/shop.wad: GCErrors::Read: Expected '{' got '['"},
      {"x{}", "C005 file=/apps/shop.wad: GCErrors::Read: Expected '{' got ''"},
      {"0{]", "C005 file=/apps/shop.wad: GCErrors::Read: Expected '}' got ']'"},
      {"1{a\0b\0c\0"s, "C005 file=/apps/shop.wad: GCErrors::Read: Expected '}' got ''"},
      {"2{a\0b\0c\0}"s, "C005 file=/apps/shop.wad: GCErrors::Read: Expected '}' got ''"},
      {"2147483647{a\0b\0c\0}"s, "C005 file=/apps/shop.wad: GCErrors::Read: Expected '}' got ''"},
      {"0{", "C005 file=/apps/shop.wad: GCErrors::Read: Expected '}' got ''"},
  };
  for (const Case& c : cases) {
    refptr<GCErrors> errors = new GCErrors(nullptr);
    EXPECT_EQ(ReadInto(*errors, Base() + c.after_base), c.error) << c.after_base;
  }
}

}  // namespace
