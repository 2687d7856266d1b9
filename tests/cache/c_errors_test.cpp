// The error-text object's record: round trips, the replacement of entries,
// and the damaged records with their exact errors; the lookup by code and
// language, the texts it gives coded messages, and the sysinfo section.
#include "common/cache/c_errors.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "common/request/httpreq.h"
#include "tests/cache/cache_fixture.h"
#include "tests/cache/raised_error.h"

namespace {

using namespace std::string_literals;
using testing_support::RaisedError;

class CErrorsTest : public CacheTest {
 protected:
  // The data file is set because the errors of damaged records name it.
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
    // The stream above was told not to skip white space: spaces and line breaks are content in
    // these records, and formatted reads of a character would drop them.
    return RaisedError([&] { obj.Read(in); });
  }
};

TEST_F(CErrorsTest, RecordRoundTripAndTheMarkerFileOfTheName) {
  // Set before the record is read, because the marker file's path is made from this directory and
  // the name found in the stream.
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
  // The text includes a line break, so equal bytes also show that only the NULs separate fields.
  EXPECT_EQ(Written(*errors), record);

  refptr<GCErrors> empty = new GCErrors("errors");
  empty->SetCacheable(GCacheObj::kManual);
  // M is written for kManual, and an object without updates and entries has 0 in both places.
  EXPECT_EQ(Written(*empty), "errors\0"s "0:M\0\0"s "0{}"s);
}

TEST_F(CErrorsTest, ReadingReplacesTheEntries) {
  refptr<GCErrors> errors = new GCErrors(nullptr);
  // H015.en is there only to be removed. If the second read added to the map instead of replacing
  // it, this entry would show up in the result.
  ASSERT_EQ(ReadInto(*errors, Base() + "1{H015.en\0old\0\0}"s), "none");
  ASSERT_EQ(ReadInto(*errors, Base() + "2{S030.de\0first\0a\0S030.de\0second\0b\0}"s), "none");
  EXPECT_EQ(Written(*errors), Base() + "1{S030.de\0second\0b\0}"s)
      << "the map is emptied first, and a later id replaces an earlier one";
}

TEST_F(CErrorsTest, DamagedRecords) {
  // Each case continues a good base record, so the fault lies in the count, the braces or the
  // entries. The error must match in full.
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
  // Empty quotes in an error mean that no character could be read. With a count of 2 and one
  // entry, the closing brace is taken as the start of the second id and the data ends there. The
  // count 2147483647 must fail the same way, soon after the data ends and not after that many
  // rounds.
  for (const Case& c : cases) {
    refptr<GCErrors> errors = new GCErrors(nullptr);
    EXPECT_EQ(ReadInto(*errors, Base() + c.after_base), c.error) << c.after_base;
  }
}

// The texts of a German H015 and an English S030.
std::string Texts() {
  // Each code exists in one language only, so that a lookup in the other one must find nothing.
  // The text has a $url parameter to fill in, and the English title has markup.
  return "errors\0"s "7:T\0\0"s "2{H015.de\0Nicht gefunden\0Die Seite $url fehlt.\0S030.en\0<b>Bad</b>\0path <i>\0}"s;
}

// The calling thread's request speaks language for the life of the object.
class RequestLanguage {
 public:
  // The request belongs to the thread and is only borrowed here. It must outlive this object.
  explicit RequestLanguage(const char* language) : request_(GThread::Current(true)->GetRequest()) {
    request_->SetLanguage(language);
  }
  // Resets the language to empty and not to the one before, so these objects are meant to follow
  // one another, not to nest.
  ~RequestLanguage() { request_->SetLanguage(""); }
  RequestLanguage(const RequestLanguage&) = delete;
  RequestLanguage& operator=(const RequestLanguage&) = delete;

 private:
  GHttpRequest* request_;
};

TEST_F(CErrorsTest, FindsByCodeAndLanguageWithoutFallback) {
  refptr<GCErrors> errors = new GCErrors(nullptr);
  ASSERT_EQ(ReadInto(*errors, Texts()), "none");
  // An explicit language counts first; null and the empty text both ask the request for its
  // language. If neither names one, nothing is found. The letter must match in case, so 'h'
  // doesn't find H015, and a German text never stands in for a missing English one.
  const struct {
    const char* request_language;
    char letter;
    int number;
    const char* language;
    const char* title;  // null: none found
  } cases[] = {
      {"", 'H', 15, "de", "Nicht gefunden"},
      {"", 'H', 15, "en", nullptr},
      {"", 'h', 15, "de", nullptr},
      {"de", 'H', 15, nullptr, "Nicht gefunden"},
      {"de", 'H', 15, "", "Nicht gefunden"},
      {"en", 'H', 15, nullptr, nullptr},
      {"", 'H', 15, nullptr, nullptr},
      {"en", 'S', 30, nullptr, "<b>Bad</b>"},
  };
  for (const auto& c : cases) {
    const RequestLanguage speaking(c.request_language);
    const refptr<ErrorNode> node = errors->Find(c.letter, c.number, c.language);
    const std::string label = std::string(1, c.letter) + std::to_string(c.number) + "." +
                              (c.language ? c.language : "(none)") + " asked by " + c.request_language;
    // Both sides turn null into "(none)", so a missing node and an expected absence compare as
    // equal texts.
    EXPECT_EQ(node ? node->GetError().c_str() : "(none)", std::string(c.title ? c.title : "(none)")) << label;
  }
}

TEST_F(CErrorsTest, CodedMessagesTakeTheApplicationTextsOfTheRequestLanguage) {
  refptr<GCErrors> errors = new GCErrors(nullptr);
  ASSERT_EQ(ReadInto(*errors, Texts()), "none");
  // From here on, coded messages look for their texts in this object before the built-in ones.
  global_->SetErrorObject(errors);
  {
    const RequestLanguage speaking("de");
    refptr<GErrMsg> message = new GErrMsg('H', 15);
    message->SetParam("url", "/shop/cart.zml");
    EXPECT_EQ(message->GetTitle(), "Nicht gefunden");
    // The parameter replaces $url in the application's text just as it would in a built-in one.
    EXPECT_EQ(message->GetText(), "Die Seite /shop/cart.zml fehlt.");
    EXPECT_EQ(message->GetLevel(), 3) << "type and level stay the built-in ones";
  }
  // The block above has ended, so its destructor has already cleared "de". H015 has no English
  // entry here, and the message falls back to its built-in title.
  const RequestLanguage speaking("en");
  refptr<GErrMsg> message = new GErrMsg('H', 15);
  EXPECT_EQ(message->GetTitle(), "404 Not Found");
}

TEST_F(CErrorsTest, TheSectionEscapesTheTexts) {
  refptr<GCErrors> errors = new GCErrors(nullptr);
  ASSERT_EQ(ReadInto(*errors, Base() + "1{S030.en\0<b>Bad</b>\0path <i>\0}"s), "none");
  refptr<GHttpRequest> request = new GHttpRequest(GThread::Current(true), true);
  errors->Display(request.get(), 0);
  const std::string page = request->GetOutput().c_str();
  const size_t start = page.find("\nGCErrors data:\n");
  // Stops here if the heading is missing, because substr with npos would throw and hide the page
  // from the report.
  ASSERT_NE(start, std::string::npos) << page;
  // Compares everything to the end of the page, so nothing may follow the end line. Title and text
  // are both escaped, and the text goes on a line of its own after a tab.
  EXPECT_EQ(page.substr(start),
            "\nGCErrors data:\n  Hash has 1 entries in 8 buckets.\n    S030.en   &lt;b&gt;Bad&lt;/b&gt;\n\tpath "
            "&lt;i&gt;\n--END--\n");
}

}  // namespace
