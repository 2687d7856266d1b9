// The JSON built-ins: the exact compact and indented text of every kind of
// value, escaping, the values documents decode to (checked against
// Python's json module on a corpus of documents), every parse error,
// nesting limits in both directions, numbers that have no JSON form, and
// a failed decode on a served page written to the error log once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/base/zendata.h"
#include "common/base/zenhash.h"
#include "common/page/scope.h"
#include "tests/code_page_1252.h"
#include "tests/funcs/func_fixture.h"
#include "tests/funcs/python_reference.h"
#include "tests/funcs/served_pages.h"
#include "tests/temp_dir.h"

namespace {

// The canonical form of a decoded value that json_reference.py writes for
// Python's reading of a document.
std::string CanonicalJson(const ZenItem& item) {
  const ZenItemData* data = item.GetData();
  switch (item.Type()) {
    case ZEN_UNDEF: return "null";
    case ZEN_BOOL: return data->AsBool() ? "true" : "false";
    case ZEN_NUMBER: {
      char text[64];
      // Adding 0 makes -0 the 0 that Python reads "-0" as.
      std::snprintf(text, sizeof text, "%.17g", data->AsNumber() + 0.0);
      return text;
    }
    case ZEN_STRING: return "s:" + testing_support::HexOfBytes(data->AsString().view());
    case ZEN_LIST: {
      std::string text = "[";
      const ZenList& list = *data->GetList();
      for (int i = 0; i < list.Count(); ++i) text += (i ? "," : "") + CanonicalJson(*list.At(i));
      return text + "]";
    }
    case ZEN_HASH: {
      std::vector<std::pair<std::string, std::string>> entries;
      ZenHash::Walker walker(*data->GetHash());
      for (const GVarNode* node = walker.Next(); node; node = walker.Next()) {
        entries.emplace_back(testing_support::HexOfBytes(node->GetName().view()), node->GetItem() ? CanonicalJson(*node->GetItem()) : "null");
      }
      std::sort(entries.begin(), entries.end());
      std::string text = "{";
      for (size_t i = 0; i < entries.size(); ++i) text += (i ? "," : "") + entries[i].first + ":" + entries[i].second;
      return text + "}";
    }
    default: return std::string("unexpected ") + item.TypeName();
  }
}

// A list nested levels deep holding nothing at its core; a hash at every
// level with hashes.
refptr<ZenItem> NestedContainers(int levels, bool hashes) {
  refptr<ZenItem> value = new ZenItem(hashes ? ZenItemData::NewHash() : ZenItemData::NewList());
  for (int level = 1; level < levels; ++level) {
    const refptr<ZenItem> outer = new ZenItem(hashes ? ZenItemData::NewHash() : ZenItemData::NewList());
    if (hashes) {
      outer->HashSet(value.get(), "k");
    } else {
      outer->ListAdd(*value, GStr(), true);
    }
    value = outer;
  }
  return value;
}

// Releases a list nested deeper than the stack would take apart by
// recursion, one level at a time from the outside.
void DismantleDeepList(refptr<ZenItem> value) {
  while (value && value->GetList() && value->GetList()->Count() > 0) {
    const refptr<ZenItem> inner = value->GetListItem(0);
    // A nested payload shared with no other holder: taking the inner
    // handle out leaves the outer list empty before it is freed.
    value->GetData()->RemoveAt(0);
    value = inner;
  }
}

class JsonTest : public testing_support::FuncTest {
 protected:
  // Stores value as the variable name of the session's top scope.
  void Set(const char* name, const refptr<ZenItem>& value) { session_.Top().SetVar(name, value.get()); }

  // Calls the built-in through the registry: "<type>: <text>" of its
  // result, or "<code>: <description or type>" of the error it raises.
  GStr Run(const char* name, const std::vector<refptr<ZenItem>>& arguments) {
    ZenItem args(ZenItemData::NewList());
    for (const refptr<ZenItem>& argument : arguments) args.ListAdd(*argument, GStr(), true);
    ZenItem result;
    try {
      EXPECT_TRUE(host_.ZenFuncPtr()->Call(name, result, args)) << name;
    } catch (GFatalExc* failure) {
      const GExcHolder hold(failure);
      failure->Handled();
      GErrMsg& message = *failure->GetMessage();
      EXPECT_EQ(result.GetData(), nullptr) << "a failed call left a result";
      const auto description = message.GetParam("description");
      const auto type = message.GetParam("type");
      const GStr detail = description ? description->GetCStr() : type ? type->GetCStr() : GStr();
      return GStr::Printf("%s: %s", message.GetCode().c_str(), detail.c_str());
    }
    return GStr::Printf("%s: %s", result.TypeName(), result.GetCStr().c_str());
  }

  // json_decode's outcome for the text.
  GStr Decode(const std::string& text, bool as_hash = false) {
    return Run("json_decode", {new ZenItem(ZenItemData::NewString(text.data(), static_cast<long>(text.size()))),
                               ZenItem::Bool(as_hash)});
  }

  // The value text decodes to (objects as hashes); null on an error.
  refptr<ZenItem> DecodedValue(const std::string& text) {
    ZenItem args(ZenItemData::NewList());
    args.ListAdd(ZenItem(ZenItemData::NewString(text.data(), static_cast<long>(text.size()))), GStr(), true);
    args.ListAdd(*ZenItem::Bool(true), GStr(), true);
    refptr<ZenItem> result = new ZenItem;
    try {
      host_.ZenFuncPtr()->Call("json_decode", *result, args);
    } catch (GFatalExc* failure) {
      const GExcHolder hold(failure);
      failure->Handled();
      return nullptr;
    }
    return result;
  }

  // json_encode's outcome for the value.
  GStr Encode(const refptr<ZenItem>& value, bool pretty = false) {
    return Run("json_encode", {value, ZenItem::Bool(pretty)});
  }
};

// The outcome of a parse error of that description.
std::string JsonParseFailure(const char* description) {
  return std::string("S045: ") + description;
}

// The cases that read texts in Windows-1252 as the ANSI code page: CTest
// runs them with FENNOR_ACP=1252.
class JsonCp1252Test : public testing_support::CodePage1252<JsonTest> {};

TEST_F(JsonTest, EncodesCompactText) {
  Expect({
      {"json_encode([1, 'a'])", "string: [1,\"a\"]"},
      {"json_encode([1, b => 'a'])", "string: {\"\":1,\"b\":\"a\"}"},
      {"json_encode([])", "string: []"},
      {"json_encode({a => [1, [x => true, y => nothing]]})", "string: {\"a\":[1,{\"x\":true,\"y\":null}]}"},
      {"json_encode(setprec(2.5, 2))", "string: 2.50"},
      {"json_encode(-3)", "string: -3"},
      {"json_encode(false)", "string: false"},
      {"json_encode(nothing)", "string: null"},
      {"json_encode('a/b\\\\c\"d')", "string: \"a\\/b\\\\c\\\"d\""},
      {"json_encode((datetime) '2024-05-17 10:00:00')", "string: \"2024-05-17 10:00:00\""},
  });
}

TEST_F(JsonCp1252Test, EscapesControlBytesAndWritesAnsiTextAsUtf8) {
  const struct {
    std::string text;
    std::string json;
  } cases[] = {
      {"a/b\n", "\"a\\/b\\n\""},
      {std::string("\x01\x08\x09\x0c\x0d\x1f", 6), "\"\\u0001\\b\\t\\f\\r\\u001F\""},
      {"caf\xE9 \x80", "\"caf\xC3\xA9 \xE2\x82\xAC\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Encode(ZenItem::String(GStr(c.text.data(), c.text.size()))), GStr(("string: " + c.json).c_str())) << c.json;
  }
}

TEST_F(JsonTest, EncodesIndentedText) {
  const refptr<ZenItem> hash = new ZenItem(ZenItemData::NewHash());
  hash->HashSet(ZenItem::Number(1, 0).get(), "a");
  const refptr<ZenItem> named = ZenItem::List();
  named->ListAdd(*ZenItem::Number(1, 0), "a", true);
  const refptr<ZenItem> nested = ZenItem::List();
  nested->ListAdd(*ZenItem::Number(1, 0), GStr(), true);
  nested->ListAdd(*named, GStr(), true);
  nested->ListAdd(*ZenItem::List(), GStr(), true);
  const refptr<ZenItem> outer_hash = new ZenItem(ZenItemData::NewHash());
  outer_hash->HashSet(hash.get(), "h");
  const struct {
    refptr<ZenItem> value;
    const char* text;
  } cases[] = {
      // A hash's value carries its own indent after the key; a named
      // item's does not.
      {hash, "{\n  \"a\" :   1\n}"},
      {named, "{\n  \"a\" : 1\n}"},
      {nested, "[\n  1,\n  {\n    \"a\" : 1\n  },\n  [\n  ]\n]"},
      {outer_hash, "{\n  \"h\" :   {\n    \"a\" :     1\n  }\n}"},
  };
  for (const auto& c : cases) EXPECT_EQ(Encode(c.value, true), GStr((std::string("string: ") + c.text).c_str())) << c.text;
}

TEST_F(JsonTest, NumbersWithoutAJsonFormAreWrittenAsNull) {
  const refptr<ZenItem> list = ZenItem::List();
  list->ListAdd(*ZenItem::Number(std::numeric_limits<double>::quiet_NaN(), 2), GStr(), true);
  list->ListAdd(*ZenItem::Number(std::numeric_limits<double>::infinity(), 0), GStr(), true);
  list->ListAdd(*ZenItem::Number(-std::numeric_limits<double>::infinity(), 9), GStr(), true);
  list->ListAdd(*ZenItem::Number(1.5, 1), GStr(), true);
  EXPECT_EQ(Encode(list), GStr("string: [null,null,null,1.5]"));
}

TEST_F(JsonTest, ValuesWithoutAJsonFormFailWithS055NamingTheType) {
  const refptr<ZenItem> list = ZenItem::List();
  list->ListAdd(*ZenItem::String("ok"), "first", true);
  list->ListAdd(ZenItem(ZenItemData::NewBinary("ab", 2)), "inner", true);
  EXPECT_EQ(Encode(list), "S055: binary");
  const refptr<ZenItem> pattern = new ZenItem;
  pattern->SetRegexp("a+", "");
  EXPECT_EQ(Encode(pattern), "S055: regexp");
  // Through the page language the error carries its title.
  EXPECT_EQ(Eval("json_encode([1, [regexp('a+')]], true)"), "S055: JSON encode error");
}

TEST_F(JsonCp1252Test, DecodesValuesOfEveryKind) {
  const struct {
    std::string text;
    bool as_hash;
    const char* outcome;
  } cases[] = {
      {"{\"a\":1,\"a\":2}", false, "list: (a => (number)1, a => (number)2)"},
      {"NULL", false, "undef: "},
      {" True ", false, "bool: true"},
      {"fALSE", false, "bool: false"},
      {"2.50", false, "number: 2.50"},
      {"1e3", false, "number: 1000"},
      {"1.5e1", false, "number: 15.000"},
      {"-0.125", false, "number: -0.125"},
      {"\"\\u00e9\\u00E9\"", false, "string: \xE9\xE9"},
      {"\"caf\xC3\xA9\"", false, "string: caf\xE9"},
      {"\"a\\qb\"", false, "string: ab"},
      {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", false, "string: \"\\/\b\f\n\r\t"},
      {"[1, [], {}, \"x\"]", false, "list: ((number)1, (list)(), (list)(), (string)x)"},
      {" \t\r\n\v\f[ 1 ] \n", false, "list: ((number)1)"},
  };
  for (const auto& c : cases) EXPECT_EQ(Decode(c.text, c.as_hash), GStr(c.outcome)) << c.text;
  EXPECT_EQ(Decode("{\"a\":1,\"a\":2}", true).Left(6), GStr("hash: "));
  Expect({
      {"json_decode('{\"a\":1,\"a\":2}', true){'a'}", "number: 2"},
      {"json_decode('{\"a\":{\"b\":[true]}}', true){'a'}{'b'}", "list: ((bool)true)"},
      {"json_decode('{\"a\":{\"b\":[{\"c\":1}]}}', false).a.b", "list: ((list)(c => (number)1))"},
  });
}

TEST_F(JsonTest, EveryParseErrorHasItsDescription) {
  const struct {
    std::string text;
    const char* description;
  } cases[] = {
      {"\"abc", "Unterminated string"},
      {"\"abc\\\"", "Unterminated string"},
      {"{a:1}", "Unterminated string"},
      {"{\"a\":1,}", "Unterminated string"},
      {"", "Unparseable number"},
      {"   ", "Unparseable number"},
      {"[", "Unparseable number"},
      {"-", "Unparseable number"},
      {"{\"a\" 1}", "Object name separator (colon) missing"},
      {"{\"a\"", "Object name separator (colon) missing"},
      {"{\"a\":1 \"b\":2}", "Object item separator missing"},
      {"{\"a\":1", "Object item separator missing"},
      {"[1,]", "Unparseable value"},
      {"'a'", "Unparseable value"},
      {"[+1]", "Unparseable value"},
      {"[1 2]", "Array item separator missing"},
      {"[1", "Array item separator missing"},
      {"truex", "Trailing garbage found"},
      {"[1]]", "Trailing garbage found"},
      {"1 2", "Trailing garbage found"},
  };
  for (const auto& c : cases) EXPECT_EQ(Decode(c.text), GStr(JsonParseFailure(c.description).c_str())) << c.text;
  // Through the page language the error carries its title.
  EXPECT_EQ(Eval("json_decode('[1, 2, \"x')"), "S045: Error in JSON data");
}

// Only decimal numbers are read: the infinities, not-a-number and
// hexadecimal floats of the C library's reader are not numbers here.
TEST_F(JsonTest, OnlyDecimalNumbersAreRead) {
  const struct {
    std::string text;
    const char* outcome;
  } cases[] = {
      {"-inf", "Unparseable number"},
      {"-nan", "Unparseable number"},
      {"-Infinity", "Unparseable number"},
      {"[0x1p3]", "Array item separator missing"},
      {"0x10", "Trailing garbage found"},
      {"1e", "Trailing garbage found"},
  };
  for (const auto& c : cases) EXPECT_EQ(Decode(c.text), GStr(JsonParseFailure(c.outcome).c_str())) << c.text;
}

// Numbers on both sides of the bounds within which digits and a power of
// ten are exact as doubles (2^53, 10^22, nineteen digits) read as strtod
// reads them, with the precision of their decimals.
TEST_F(JsonTest, NumbersReadAsStrtodReadsThemAroundTheExactBounds) {
  const char* const texts[] = {
      "9007199254740992",      "9007199254740993",      "9007199254740995.5",   "-9007199254740993",
      "1e22",                  "1e23",                  "1.5e-22",              "3e-23",
      "1234567890123456789",   "12345678901234567890",  "0.1",                  "0.30000000000000004",
      "4.35",                  "123456.789e-3",         "-0",                   "1.7976931348623157e308",
      "2.2250738585072014e-308", "5e-324",              "0.000000000000000000001", "8.5e0",
  };
  for (const char* text : texts) {
    const std::string number(text);
    const refptr<ZenItem> value = DecodedValue("[" + number + "]");
    ASSERT_TRUE(value && value->GetListItem(0)) << text;
    const ZenItemData* data = value->GetListItem(0)->GetData();
    const double expected = std::strtod(text, nullptr);
    const double read = data->AsNumber();
    EXPECT_EQ(std::memcmp(&expected, &read, sizeof expected), 0) << text << " read as " << read;
    const size_t point = number.find('.');
    const size_t decimals = point == std::string::npos ? 0 : number.size() - point - 1;
    EXPECT_EQ(data->Precision(), static_cast<int>(std::min<size_t>(decimals, 16))) << text;
  }
}

TEST_F(JsonTest, AHundredThousandDigitsAreOneNumberOfSaturatedPrecision) {
  const std::string digits(100000, '7');
  EXPECT_EQ(Decode("0." + digits).Left(26), GStr("number: 0.7777777777777778"));
  Set("doc", ZenItem::String(GStr(("0." + digits).c_str())));
  EXPECT_EQ(Eval("prec(json_decode(doc))"), GStr("number: 16"));
  EXPECT_EQ(Decode(digits).Left(8), GStr("number: "));
}

TEST_F(JsonTest, NestingStopsAtAThousandLevelsInBothDirections) {
  for (int levels : {1000, 1001, 100000}) {
    const std::string arrays = std::string(levels, '[') + std::string(levels, ']');
    const std::string objects = [levels] {
      std::string text;
      for (int i = 0; i < levels; ++i) text += "{\"a\":";
      return text + "1" + std::string(levels, '}');
    }();
    for (const std::string& text : {arrays, objects}) {
      for (bool as_hash : {false, true}) {
        const GStr outcome = Decode(text, as_hash);
        if (levels <= 1000) {
          EXPECT_NE(outcome.Left(4), GStr("S045")) << levels;
        } else {
          EXPECT_EQ(outcome, GStr(JsonParseFailure("Nesting too deep").c_str())) << levels;
        }
      }
    }
  }
  // 10 MB of opening brackets fail at the same depth.
  EXPECT_EQ(Decode(std::string(10 << 20, '[')), GStr(JsonParseFailure("Nesting too deep").c_str()));

  const std::string deepest = std::string(1000, '[') + std::string(1000, ']');
  EXPECT_EQ(Encode(NestedContainers(1000, false)), GStr(("string: " + deepest).c_str()));
  EXPECT_EQ(Encode(NestedContainers(1000, true)).Left(13), GStr("string: {\"k\":"));
  for (int levels : {1001, 100000}) {
    const refptr<ZenItem> list = NestedContainers(levels, false);
    EXPECT_EQ(Encode(list), "S055: list");
    Set("value", ZenItem::Number(0));
    DismantleDeepList(list);
  }
  EXPECT_EQ(Encode(NestedContainers(1001, true)), "S055: hash");
}

// Hostile documents end with their value or their error in time linear in
// their size.
TEST_F(JsonCp1252Test, LargeHostileDocumentsAreReadInLinearTime) {
  std::string escapes = "\"";
  for (int i = 0; i < 500000; ++i) escapes += "\\u";
  std::string objects;
  for (int i = 0; i < (10 << 20) / 5; ++i) objects += "{\"a\":";
  const std::string broken = "\"" + std::string(1 << 20, '\xFF') + "\"";
  EXPECT_EQ(Decode(escapes + "\""), "string: ");
  EXPECT_EQ(Decode(objects), GStr(JsonParseFailure("Nesting too deep").c_str()));
  EXPECT_EQ(Decode(broken), GStr(("string: " + std::string(1 << 20, '?')).c_str()));
  EXPECT_EQ(Decode("\"" + std::string(10 << 20, 'x')), GStr(JsonParseFailure("Unterminated string").c_str()));
}

// Documents in the manner of a JSON conformance suite: those that must be
// read give the value Python's json module reads; those that must not be
// read fail, with the description given; the lenient readings this reader
// gives to documents Python refuses are listed as such.
TEST_F(JsonCp1252Test, ReadsDocumentsAsPythonDoes) {
  const std::vector<std::string> valid = {
      "[1]", "[-0]", "[0e1]", "[1E22]", "[-123]", "[1.5e-7]", "[123e65]", "[-1.25E+2]", "[12345678901234567890]",
      "[0.1,0.2,0.30000000000000004]", "[\"\\u0060\\u012a\\u12AB\"]",
      "[\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"]", "[\"\\u00e9\"]", "[\"\xC3\xA9\xE2\x82\xAC\"]", "[\"\\u20ac\"]",
      "{\"a\":1,\"a\":2}", "{\"\":0}", "{\"a\":[],\"b\":{}}", "[]", "{}", " [ 1 , 2 ] ",
      "[true,false,null]", "\"str\"", "123", "{\"x\" : {\"y\" : [ {\"z\": null} ] } }",
      std::string(500, '[') + std::string(500, ']'), "[1,[2,[3]]]", "{\"\\u00e9\":\"k\"}",
      // A character beyond the 16-bit range that Windows-1252 lacks is one
      // "?", escaped as a surrogate pair or written in UTF-8.
      "[\"\\ud83d\\ude00x\"]", "[\"\xF0\x9F\x98\x80\"]",
  };
  // Documents both read, to different values: the unit 0 would end a
  // script string and is dropped.
  const std::vector<std::pair<std::string, std::string>> differing = {
      {"[\"a\\u0000b\"]", "[s:6162]"},
  };
  const std::vector<std::pair<std::string, const char*>> invalid = {
      {"[1 2]", "Array item separator missing"},
      {"{\"a\" 1}", "Object name separator (colon) missing"},
      {"{\"a\":1 \"b\":2}", "Object item separator missing"},
      {"[\"abc", "Unterminated string"},
      {"{a:1}", "Unterminated string"},
      {"[1,]", "Unparseable value"},
      {"[,1]", "Unparseable value"},
      {"[-]", "Unparseable number"},
      {"[.5]", "Unparseable value"},
      {"[1]x", "Trailing garbage found"},
      {"", "Unparseable number"},
      {"{\"a\":1,}", "Unterminated string"},
      {"[\"a\"\"b\"]", "Array item separator missing"},
  };
  // Python's own extensions, which this reader refuses.
  const std::vector<std::pair<std::string, const char*>> extensions = {
      {"[NaN]", "Unparseable value"},
      {"[Infinity]", "Unparseable value"},
      {"[-Infinity]", "Unparseable number"},
  };
  // What this reader accepts of documents Python refuses.
  const std::vector<std::pair<std::string, std::string>> lenient = {
      {"NULL", "null"},
      {"True", "true"},
      {"[\"\\q\"]", "[s:]"},
      {"[\"\\u\"]", "[s:]"},
      {"[\"\\u41x\"]", "[s:4178]"},
      {"[01]", "[1]"},
      {"[1.]", "[1]"},
      {"[\"tab\there\"]", "[s:7461620968657265]"},
      {"[-01]", "[-1]"},
  };
  std::vector<std::string> documents = valid;
  for (const auto& c : differing) documents.push_back(c.first);
  for (const auto& c : invalid) documents.push_back(c.first);
  for (const auto& c : extensions) documents.push_back(c.first);
  for (const auto& c : lenient) documents.push_back(c.first);
  const std::vector<std::string> python = testing_support::PythonReferenceLines("json_reference.py", documents);
  ASSERT_EQ(python.size(), documents.size());
  size_t row = 0;
  for (const std::string& text : valid) {
    const refptr<ZenItem> value = DecodedValue(text);
    ASSERT_TRUE(value) << text;
    EXPECT_EQ(CanonicalJson(*value), python[row++]) << text;
  }
  for (const auto& c : differing) {
    const std::string reading = python[row++];
    EXPECT_NE(reading, "error") << c.first;
    const refptr<ZenItem> value = DecodedValue(c.first);
    ASSERT_TRUE(value) << c.first;
    EXPECT_EQ(CanonicalJson(*value), c.second) << c.first;
    EXPECT_NE(CanonicalJson(*value), reading) << c.first;
  }
  for (const auto& c : invalid) {
    EXPECT_EQ(python[row++], "error") << c.first;
    EXPECT_EQ(Decode(c.first), GStr(JsonParseFailure(c.second).c_str())) << c.first;
  }
  for (const auto& c : extensions) {
    EXPECT_NE(python[row++], "error") << c.first;
    EXPECT_EQ(Decode(c.first), GStr(JsonParseFailure(c.second).c_str())) << c.first;
  }
  for (const auto& c : lenient) {
    EXPECT_EQ(python[row++], "error") << c.first;
    const refptr<ZenItem> value = DecodedValue(c.first);
    ASSERT_TRUE(value) << c.first;
    EXPECT_EQ(CanonicalJson(*value), c.second) << c.first;
  }
}

TEST_F(JsonCp1252Test, EncodedValuesDecodeToThemselves) {
  const char* const values[] = {
      "[1, 'a', [b => setprec(2.5, 2), c => [true, false, nothing]], 'caf\xE9 \x80/\\\\']",
      "[a => [], b => [x => 'y'], '' => 0]",
  };
  for (const char* value : values) {
    const std::string expression = std::string("json_decode(json_encode(") + value + ")) == " + value;
    const std::string pretty = std::string("json_decode(json_encode(") + value + ", true)) == " + value;
    EXPECT_EQ(Eval(expression.c_str()), "bool: true") << value;
    EXPECT_EQ(Eval(pretty.c_str()), "bool: true") << value;
  }
}

using ServedJsonTest = testing_support::ServedPagesTest;

// A failed decode's S045 reaches the error log once, naming the built-in.
TEST_F(ServedJsonTest, AFailedDecodeIsLoggedOnceWithTheBuiltInsName) {
  WritePage("/public/j.zml", "${json_decode('{')}");
  testing_support::EcbHost server;
  Serve(server, "/public/j.zml");
  const std::string log = testing_support::ReadFile(log_);
  size_t reports = 0;
  for (size_t at = log.find("Parse error in JSON data"); at != std::string::npos;
       at = log.find("Parse error in JSON data", at + 1)) {
    ++reports;
  }
  EXPECT_EQ(reports, 1u) << log;
  EXPECT_NE(log.find("json_decode: Parse error in JSON data in /public/j.zml:1: Unterminated string"),
            std::string::npos)
      << log;
}

}  // namespace
