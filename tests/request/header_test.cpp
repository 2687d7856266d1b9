// Header values split into main value and attributes, with the error-log
// lines of what cannot be read; header lists by name in any case with their
// removed names; header lines; and the string searches the parser uses.
#include "common/request/header.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "tests/base/engine_fixture.h"
#include "tests/gstr_print.h"

namespace {

// The attributes of a parsed header as "name=value" pairs.
std::map<std::string, std::string> Attributes(GHeader& header, std::initializer_list<const char*> names) {
  // A null from GetAttribute leaves the name out of the map, while an attribute without a value
  // enters as an empty string, so "a; secure" gives {"secure", ""}. Attributes not named in the
  // call go unnoticed.
  std::map<std::string, std::string> found;
  for (const char* name : names) {
    if (const GStr* value = header.GetAttribute(name)) found[name] = value->c_str();
  }
  return found;
}

class HeaderParseTest : public EngineTest {};

TEST_F(HeaderParseTest, SplitsValuesIntoMainValueAndAttributes) {
  using Pairs = std::map<std::string, std::string>;
  // An attribute name ends at the first character that cannot belong to it, yet the value after
  // the "=" still counts: "max-age=5" gives max = 5. A quoted value ends at the next matching
  // quote and the rest up to the ";" is skipped, so 'it''s' gives it. An unreadable attribute
  // keeps those before it.
  const struct {
    const char* raw;
    const char* value;
    Pairs attributes;
    const char* logged;  // a text the error log must hold, or null
  } cases[] = {
      {"multipart/form-data; boundary=----abc", "multipart/form-data", {{"boundary", "----abc"}}, nullptr},
      {"form-data; name=\"file\"", "form-data", {{"name", "file"}}, nullptr},
      {"form-data; name=\"f\"; filename=\"C:\\a b.txt\"", "form-data", {{"name", "f"}, {"filename", "C:\\a b.txt"}},
       nullptr},
      {"text/plain;charset = utf-8", "text/plain", {{"charset", "utf-8"}}, nullptr},
      {"a; secure", "a", {{"secure", ""}}, nullptr},
      {"a; 1x=2", "a", {}, "couldn't parse the attribute name from: '; 1x=2'"},
      {"x; max-age=5", "x", {{"max", "5"}}, nullptr},
      {"x; a=1; b=\"open", "x", {{"a", "1"}}, "couldn't parse the value from: '\"open'"},
      {"x; q='it''s'", "x", {{"q", "it"}}, nullptr},
      {"  spaced  ", "spaced", {}, nullptr},
      {"x;\tA=1 trailing; B=2", "x", {{"a", "1"}, {"b", "2"}}, nullptr},
      {"x; a=1; a=2", "x", {{"a", "2"}}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    refptr<GHeader> header = new GHeader("Content-Type", c.raw);
    EXPECT_EQ(header->GetValue(), c.value);
    // Comparing whole maps also catches an attribute that should not be there. A row that uses a
    // new attribute name must add it to this list.
    EXPECT_EQ(Attributes(*header, {"boundary", "name", "filename", "charset", "secure", "max", "a", "b", "q"}),
              c.attributes);
    // A null checks nothing about the log. The loop never clears the log, so each row that expects
    // a line needs a text of its own.
    if (c.logged) {
      EXPECT_NE(ErrorLog().find(c.logged), std::string::npos) << ErrorLog();
    }
  }
}

TEST_F(HeaderParseTest, AttributeNamesIgnoreCaseAndParsingRunsOnce) {
  // The "1bad" at the end cannot be read as a name and makes parsing log a line, so a second parse
  // would show as a longer log.
  refptr<GHeader> header = new GHeader("X", "v; Name=\"x\"; 1bad");
  EXPECT_EQ(*header->GetAttribute("NAME"), "x");
  const size_t logged = ErrorLog().size();
  EXPECT_GT(logged, 0u);
  EXPECT_EQ(header->GetValue(), "v");
  EXPECT_EQ(ErrorLog().size(), logged) << "a second read parses nothing again";
  EXPECT_EQ(header->GetAttribute("missing"), nullptr);
}

TEST(HeaderList, FindsSetsAndRemovesWithoutRegardToCase) {
  GHeaderList list;
  list.Set("Content-Type", "text/html");
  list.Set("content-type", "text/plain");
  EXPECT_EQ(list.Count(), 1u);
  EXPECT_EQ(list.ToString(), "content-type: text/plain\r\n\r\n") << "written with the second spelling";
  EXPECT_EQ(*list.GetValue("CONTENT-TYPE"), "text/plain");
  EXPECT_EQ(list.GetHeader("Content-type")->GetValue(), "text/plain");

  // The name was never set; removing it still records it as removed.
  list.Remove("Expires");
  EXPECT_TRUE(list.IsSet("EXPIRES")) << "a removed name counts as set";
  EXPECT_EQ(list.GetValue("Expires"), nullptr);
  // Setting a removed name makes its value readable again.
  list.Set("Expires", "0");
  EXPECT_EQ(*list.GetValue("expires"), "0");
  list.Remove("Content-Type");
  EXPECT_EQ(list.GetValue("Content-Type"), nullptr);
  EXPECT_TRUE(list.IsSet("content-type"));
  EXPECT_FALSE(list.IsSet("Location"));

  list.Clear();
  EXPECT_FALSE(list.IsSet("Expires")) << "Clear forgets the removed names";
  // Even an empty list writes the blank line that ends a header block.
  EXPECT_EQ(list.ToString(), "\r\n");
}

TEST(HeaderList, ParsesHeaderLines) {
  const struct {
    const char* label;
    std::string text;
    // With -1 the text is read as a C string, so a text with a NUL inside must pass its size, here
    // 11. A length of 5 covers just "A: 1\n" and drops B.
    long length;
    std::map<std::string, std::string> headers;
  } cases[] = {
      {"mixed ends", "A: 1\r\nB:2\nno colon here\nC:   3", -1, {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
      {"only spaces skipped", "A:\t1\r\n", -1, {{"a", "\t1"}}},
      {"lone CR kept", "A: 1\r\r\nB: 2\r", -1, {{"a", "1\r"}, {"b", "2\r"}}},
      {"name not trimmed", " A : 1", -1, {{" a ", "1"}}},
      {"later replaces", "A: 1\na: 2\n", -1, {{"a", "2"}}},
      {"length cuts", "A: 1\nB: 2\n", 5, {{"a", "1"}}},
      {"NUL inside", std::string("A: 1\0x\nB: 2", 11), 11, {{"a", std::string("1\0x", 3)}, {"b", "2"}}},
      {"empty", "", -1, {}},
  };
  for (const auto& c : cases) {
    GHeaderList list;
    list.ParseLines(c.text.c_str(), c.length);
    std::map<std::string, std::string> found;
    list.ForEach([&](const GHeader& header) {
      // Keys come back in lower case, hence the lower-case names expected above. The value is
      // copied through its view because c_str() would cut "1\0x" after the 1.
      found[header.GetKey().c_str()] = std::string(header.GetRawValue().view());
    });
    EXPECT_EQ(found, c.headers) << c.label;
  }
}

TEST(GStrSearch, FindFindFromAndFindInTail) {
  // The offsets are a0 =1 b2 ;3 c4 =5 d6, with a length of 7.
  const GStr text = "a=b;c=d";
  EXPECT_EQ(text.Find("c="), 4);
  EXPECT_EQ(text.Find(static_cast<const char*>(nullptr)), -1);
  EXPECT_EQ(text.Find("zz"), -1);
  // A start equal to the length is still valid, so the empty needle is found at 7; a start of -1
  // or 8 finds nothing.
  const struct {
    const char* needle;
    long start;
    long expected;
  } from[] = {{"=", 0, 1}, {"=", 2, 5}, {"=", 6, -1}, {"=", -1, -1}, {"=", 8, -1}, {"", 7, 7}, {nullptr, 0, -1}};
  for (const auto& c : from) EXPECT_EQ(text.FindFrom(c.needle, c.start), c.expected) << c.start;
  // The set is a choice of single characters, not a substring: from 2, "=;" stops at the ";" at 3,
  // before the "=" at 5.
  const struct {
    const char* set;
    long start;
    long expected;
  } tail[] = {{"=;", 0, 1}, {"=;", 2, 3}, {";", 4, -1}, {"=;", 7, -1}, {"=;", 8, -1}, {nullptr, 0, -1}};
  for (const auto& c : tail) EXPECT_EQ(text.FindInTail(c.set, c.start), c.expected) << c.start;
}

}  // namespace
