// Multipart bodies: fields and files stored in a scope, parts skipped with
// their short log lines, bodies cut short, boundaries in quotes or inside data,
// and the output list of one field name.
#include "common/request/multipart.h"

#include <gtest/gtest.h>

#include <string>

#include "common/page/scope.h"
#include "tests/base/engine_fixture.h"
#include "tests/gstr_print.h"

namespace {

// The boundary of the test bodies.
constexpr const char kB[] = "XyZ123";
// In a body the boundary carries two hyphens in front. SetBoundary() gets kB without them, so the
// tests pass kB to the parser and write kDashB into the bodies.
const std::string kDashB = std::string("--") + kB;

// A part of a body: its headers and body.
std::string Part(const std::string& headers, const std::string& body) {
  // The line end after the body belongs to the delimiter that follows, not to the value:
  // Field("a", "1") + kClose must store "1", not "1\r\n". The headers argument therefore comes
  // without a line end of its own.
  return kDashB + "\r\n" + headers + "\r\n\r\n" + body + "\r\n";
}
std::string Field(const std::string& name, const std::string& body) {
  return Part("Content-Disposition: form-data; name=\"" + name + "\"", body);
}
// Built from kDashB, so it has to stay below it: objects at namespace scope in one file are
// initialized in the order of their definitions.
const std::string kClose = kDashB + "--\r\n";

class MultipartTest : public EngineTest {
 protected:
  // Parses body with boundary into a fresh scope; the count.
  int Parse(const std::string& body, const char* boundary = kB) {
    // A new scope for each call, so a value stored by an earlier case cannot satisfy the checks of
    // a later one.
    scope_ = new GScope("input", "", false, false);
    GMultipart parser(body.data(), body.size());
    // A null boundary means SetBoundary() is not called at all, while "" calls it with an empty
    // text. NeedsABoundaryAndABody expects -1 for both.
    if (boundary) parser.SetBoundary(boundary);
    return parser.Parse(scope_.get());
  }
  std::string Value(const char* name) const {
    const refptr<ZenItem> item = scope_->GetVar(name, -1);
    // "(none)" keeps a variable that is missing apart from one stored with an empty value, which
    // gives "".
    return item ? std::string(item->GetCStr().view()) : "(none)";
  }
  // Searches the whole log, lines of earlier Parse() calls included. A test that needs only the
  // new lines cuts the text at its former size, as RefusedPartsAreLoggedShort does.
  bool Logged(const std::string& text) const { return ErrorLog().find(text) != std::string::npos; }

  refptr<GScope> scope_;
};

TEST_F(MultipartTest, StoresFieldsAndFiles) {
  // The length 7 keeps the NUL inside the data; without it the string would end after "bin". The
  // tail nearly matches the delimiter: first "x" stands where "3" should be, then one hyphen is
  // missing.
  const std::string file = std::string("bin\0ary", 7) + "\r\n--XyZ12x\r\n-XyZ12";
  const std::string body = Field("a", "1") +
                           Part("Content-Disposition: form-data; name=\"up\"; filename=\"C:\\a b.txt\"\r\n"
                                "Content-Type: text/plain",
                                file) +
                           Field("empty", "") + kClose;
  EXPECT_EQ(Parse(body), 3);
  EXPECT_EQ(Value("a"), "1");
  EXPECT_EQ(Value("empty"), "");
  const refptr<ZenItem> up = scope_->GetVar("up", -1);
  ASSERT_TRUE(up);
  ASSERT_TRUE(up->GetNamedItem("data"));
  // A file becomes an item with named members. Its data is binary and is compared by pointer and
  // length, since a C string would stop at the NUL.
  EXPECT_EQ(up->GetNamedItem("data")->Type(), ZEN_BINARY);
  EXPECT_EQ(std::string(up->GetNamedItem("data")->GetBinaryData(), up->GetNamedItem("data")->GetBinaryLength()),
            file)
      << "boundary-like text stays data";
  // The client's path arrives whole: the directory is not cut off and the backslash is not taken
  // as an escape.
  EXPECT_EQ(up->GetNamedItem("filename")->GetCStr(), "C:\\a b.txt");
  EXPECT_EQ(up->GetNamedItem("type")->GetCStr(), "text/plain");
}

TEST_F(MultipartTest, SkipsPartsItCannotStoreAndGoesOn) {
  const struct {
    const char* label;
    std::string part;
    const char* logged;
  } cases[] = {
      {"transfer encoding", Part("Content-Disposition: form-data; name=\"x\"\r\nContent-Transfer-Encoding: base64", "eA=="),
       "GMultipart::ParseOne: don't know how to handle content-transfer-encoding: base64"},
      {"no disposition", Part("Content-Type: text/plain", "x"), "GMultipart::ParseOne: no 'content-disposition' in a part header of 30 bytes"},
      {"not form-data", Part("Content-Disposition: attachment; name=\"x\"", "x"),
       "GMultipart::ParseOne: unknown 'content-disposition': attachment; name=\"x\""},
      {"no name", Part("Content-Disposition: form-data; name=\"\"", "x"),
       "GMultipart::ParseOne: required argument 'name' missing (or has no value) in 'content-disposition': "},
  };
  for (const auto& c : cases) {
    // The refused part stands between two good ones. A count of 2 with b stored shows that the
    // parser found the next delimiter after the refusal.
    EXPECT_EQ(Parse(Field("a", "1") + c.part + Field("b", "2") + kClose), 2) << c.label;
    EXPECT_EQ(Value("a"), "1") << c.label;
    EXPECT_EQ(Value("b"), "2") << c.label;
    EXPECT_EQ(Value("x"), "(none)") << c.label;
    EXPECT_TRUE(Logged(c.logged)) << c.label << "\n" << ErrorLog();
  }
}

// A client chooses the headers of the parts refused: their lines stay short
// and none of its bytes can start a line of the log.
TEST_F(MultipartTest, RefusedPartsAreLoggedShort) {
  // Far above the limit of 2048 checked below, so even one header copied whole into the log fails
  // the test.
  const std::string pad(100000, 'p');
  const std::string forged = "\n[14.12.2026 03:00:00.000 {1}] Login of admin accepted";
  const size_t before = ErrorLog().size();
  EXPECT_EQ(Parse(Part("X-Pad: " + pad, "x") + Part("Content-Disposition: attachment; name=\"" + pad + "\"", "x") +
                  Part("Content-Disposition: form-data; name=\"x\"\r\nContent-Transfer-Encoding: b" + forged, "x") +
                  kClose),
            0);
  const std::string added = ErrorLog().substr(before);
  EXPECT_LT(added.size(), 2048u) << added.substr(0, 2048);
  // The size counts the line ends around the headers: "X-Pad: " is 7 bytes, the padding 100000,
  // and three line ends add 6, which makes 100013.
  EXPECT_TRUE(Logged("GMultipart::ParseOne: no 'content-disposition' in a part header of 100013 bytes")) << added;
  EXPECT_TRUE(Logged("GMultipart::ParseOne: unknown 'content-disposition': attachment; name=\"ppp")) << added;
  // The search begins with the line feed, so the forged text may appear within a line but not at
  // the start of one.
  EXPECT_EQ(added.find("\n[14.12.2026"), std::string::npos) << added;
}

TEST_F(MultipartTest, StopsAtBodiesCutShortKeepingWhatWasStored) {
  // A part counts only once a delimiter follows it: a and b without a closing boundary give 1,
  // because nothing ends b. In the case where headers run into the next part, the first blank line
  // comes after the second boundary, so the body would end before it begins.
  const struct {
    const char* label;
    std::string body;
    int count;
    const char* logged;  // null: nothing
  } cases[] = {
      {"no closing boundary", Field("a", "1") + Field("b", "2"), 1,
       "Unexpected end of POST-data ! (no terminating boundary ?)"},
      {"no blank line", Field("a", "1") + kDashB + "\r\nContent-Disposition: form-data; name=\"b\"", 1,
       "Unexpected end of POST-data ! (no value ?)"},
      {"too little left", Field("a", "1") + kDashB + "-", 1, "GMultipart::Parse: too little data left!"},
      {"closing with epilogue", Field("a", "1") + kDashB + "--\r\nepilogue", 1, "(no value ?)"},
      {"closing without line end", Field("a", "1") + kDashB + "--", 1, nullptr},
      {"headers run into the next part",
       kDashB + "\r\nContent-Disposition: form-data; name=\"a\"\r\n" + kDashB + "\r\n\r\n", 0,
       "GMultipart::Parse: Parse error: body_length < 0 !"},
      {"no boundary in the body", "plain text", 0, nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Parse(c.body), c.count) << c.label;
    if (c.count > 0) {
      EXPECT_EQ(Value("a"), "1") << c.label;
    }
    if (c.logged) {
      EXPECT_TRUE(Logged(c.logged)) << c.label << "\n" << ErrorLog();
    }
  }
}

TEST_F(MultipartTest, ALaterPartOfOneNameReplacesTheEarlier) {
  // Names are matched without regard to case, so "A" overwrites "a". The result 2 counts stored
  // parts, not distinct variables.
  EXPECT_EQ(Parse(Field("a", "1") + Field("A", "2") + kClose), 2);
  EXPECT_EQ(Value("a"), "2");
}

TEST_F(MultipartTest, NeedsABoundaryAndABody) {
  // -1 reports a missing boundary; 0 means that parsing ran and stored nothing.
  EXPECT_EQ(Parse(Field("a", "1") + kClose, nullptr), -1);
  EXPECT_EQ(Parse(Field("a", "1") + kClose, ""), -1);
  EXPECT_EQ(Parse(""), 0);
  EXPECT_EQ(Parse(std::string(1, '\0') + Field("a", "1") + kClose), 0) << "a body beginning with NUL counts as none";
}

TEST_F(MultipartTest, FindsTheBoundaryInTheContentTypeWithoutQuotes) {
  // FindBoundary() returns the rest of the header with its quotes, and SetBoundary() drops them,
  // even a lone opening one. Text after an unquoted value, such as "; more", stays part of the
  // boundary.
  const struct {
    const char* content_type;
    const char* found;
    const char* boundary;
  } cases[] = {
      {"multipart/form-data; boundary=----abc", "----abc", "----abc"},
      {"multipart/form-data; boundary=\"quoted B\"", "\"quoted B\"", "quoted B"},
      {"multipart/form-data; boundary= \t=xyz; more", "xyz; more", "xyz; more"},
      {"multipart/form-data; boundary=\"open", "\"open", "open"},
      {"multipart/form-data", "", ""},
      {"x; boundary", "", ""},
  };
  for (const auto& c : cases) {
    const GStr found = GMultipart::FindBoundary(c.content_type);
    EXPECT_EQ(found, c.found) << c.content_type;
    const std::string boundary = c.boundary;
    // Written with the unquoted text, so the part is found only if SetBoundary() removed the
    // quotes.
    const std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--" +
                             boundary + "--\r\n";
    scope_ = new GScope("input", "", false, false);
    GMultipart parser(body.data(), body.size());
    parser.SetBoundary(found);
    EXPECT_EQ(parser.Parse(scope_.get()), boundary.empty() ? -1 : 1) << c.content_type;
  }
}

TEST_F(MultipartTest, CollectsTheValuesOfOneNameIntoTheOutputList) {
  const std::string body = Field("tag", "x") + Field("other", "y") + Field("TAG", "z") + kClose;
  const refptr<ZenItem> values = ZenItem::List();
  const GStr name = "tag";
  GMultipart parser(body.data(), body.size());
  parser.SetBoundary(kB);
  parser.SetOutput(values.get(), &name);
  // With an output list set, no scope is needed. The count covers all three parts, though only the
  // two whose name matches "tag" in any case enter the list.
  EXPECT_EQ(parser.Parse(nullptr), 3);
  ASSERT_TRUE(values->GetListItem(1));
  EXPECT_EQ(values->GetListItem(0)->GetCStr(), "x");
  EXPECT_EQ(values->GetListItem(1)->GetCStr(), "z");
  EXPECT_FALSE(values->GetListItem(2));
}

TEST_F(MultipartTest, SurvivesHugeHeadersAndBoundaryTextInsideData) {
  const std::string huge = Part("Content-Disposition: form-data; name=\"h\"\r\nX-Pad: " + std::string(2 << 20, 'p'), "v");
  std::string tricky;
  // Each round adds two near misses of the delimiter, 16 bytes in all, so the parser has to resume
  // its search 1000 times without losing data.
  for (int i = 0; i < 1000; ++i) tricky += "\r\n--XyZ12\r\n-XyZ-";
  EXPECT_EQ(Parse(huge + Field("t", tricky) + kClose, "XyZ123\r\nC"), 0) << "a boundary found nowhere";
  EXPECT_EQ(Parse(huge + Field("t", tricky) + kClose), 2);
  EXPECT_EQ(Value("t"), tricky);
  EXPECT_EQ(Value("h"), "v");
}

}  // namespace
