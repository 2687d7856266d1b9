// One-function scripts in a fresh limited heap: plain values in and out,
// compile and run errors with their lines, the limits, and nothing of the
// host within reach.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/activescript.h"

namespace {

using platform::PlainScript;
using platform::PlainScriptFailure;
using platform::PlainScriptValue;

constexpr const char* kPlainSource =
    "var calls = 0;\n"
    "function add(a, b) { return a + b; }\n"
    "function echo(x) { return x; }\n"
    "function kind(x) { return typeof x; }\n"
    "function count() { return ++calls; }\n"
    "function host() { return typeof ActiveXObject + ' ' + typeof Request; }\n"
    "function object() { return { a: 1 }; }\n"
    "function fail() {\n"
    "  throw new TypeError('no good');\n"
    "}\n"
    "function spin() { while (true) {} }\n"
    "function hog() { var mb = 'x'; while (mb.length < (1 << 20)) mb += mb;\n"
    "  var kept = []; for (var i = 0; i < 1024; i++) kept.push(mb + i); }\n"
    "function deep(n) { return deep(n + 1) + 1; }\n";

// Each row: a function, its arguments, and the value it gives.
TEST(PlainScriptTest, PlainValuesGoInAndComeOut) {
  PlainScriptFailure failure;
  const auto script = PlainScript::Compile(kPlainSource, &failure);
  ASSERT_TRUE(script) << failure.message;
  const struct {
    const char* function;
    std::vector<PlainScriptValue> arguments;
    PlainScriptValue expected;
  } rows[] = {
      {"add", {2.0, 3.5}, 5.5},
      {"add", {std::string("a"), 1.0}, std::string("a1")},
      {"echo", {std::string("\xC3\xA9\xF0\x9F\x98\x80")}, std::string("\xC3\xA9\xF0\x9F\x98\x80")},
      {"echo", {true}, true},
      {"echo", {}, std::monostate{}},
      {"kind", {std::monostate{}}, std::string("undefined")},
      {"kind", {false}, std::string("boolean")},
      {"count", {}, 1.0},
      {"count", {}, 1.0},
      {"host", {}, std::string("undefined undefined")},
      {"object", {}, std::string("[object Object]")},
  };
  // All rows share one compiled script, yet both count() rows expect 1. A second call in the same
  // global state would give 2, so each Call must start with calls at 0 again. The echo text holds
  // a two-byte and a four-byte UTF-8 character, and both must come back byte for byte. An argument
  // left out and a monostate both arrive as undefined, and an object comes out as its string form.
  for (const auto& row : rows) {
    PlainScriptValue result;
    ASSERT_TRUE(script->Call(row.function, row.arguments, {}, &result, &failure)) << failure.message;
    EXPECT_EQ(result, row.expected) << row.function;
  }
}

TEST(PlainScriptTest, ACompileErrorGivesItsTextAndLine) {
  PlainScriptFailure failure;
  EXPECT_FALSE(PlainScript::Compile("function ok() {}\n\nfunction broken( {", &failure));
  EXPECT_NE(failure.message.find("SyntaxError"), std::string::npos) << failure.message;
  EXPECT_EQ(failure.line, 3u);
}

// Each row: a function that fails, its limits, and what the failure says.
TEST(PlainScriptTest, FailuresAndLimitsEndTheCall) {
  PlainScriptFailure failure;
  const auto script = PlainScript::Compile(kPlainSource, &failure);
  ASSERT_TRUE(script) << failure.message;
  const struct {
    const char* function;
    uint32_t time_ms;
    size_t heap_bytes;
    const char* message;
    uint32_t line;
  } rows[] = {
      {"fail", 0, 0, "TypeError: no good", 9},
      {"missing", 0, 0, "no function 'missing'", 0},
      {"spin", 100, 0, "RangeError: execution timeout", 0},
      {"hog", 0, 32u << 20, "alloc failed", 0},
      {"deep", 0, 0, "RangeError", 0},
  };
  // The script stays in use after each failure: once spin() has been stopped by its 100 ms limit,
  // hog() must still run and fail for its own reason. deep() has zeros for both limits and must
  // still end with an error.
  for (const auto& row : rows) {
    platform::ScriptLimits limits;
    limits.time_ms = row.time_ms;
    limits.heap_bytes = row.heap_bytes;
    PlainScriptValue result;
    // Cleared so that the message or line of the row before cannot satisfy this row's checks.
    failure = {};
    EXPECT_FALSE(script->Call(row.function, {}, limits, &result, &failure)) << row.function;
    EXPECT_NE(failure.message.find(row.message), std::string::npos) << failure.message;
    // A 0 in the table means the line is not compared; only fail() has a fixed one.
    if (row.line) {
      EXPECT_EQ(failure.line, row.line) << row.function;
    }
  }
}

}  // namespace
