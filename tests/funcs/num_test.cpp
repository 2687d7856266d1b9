// The number built-ins over the real general tables: precision, whole parts,
// rounding of numbers and datetimes, minimum and maximum, the mathematical
// functions against Python's math module, and the bounded random draw.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/funcs/functables.h"
#include "common/page/pagethread.h"
#include "common/request/httpreq.h"
#include "platform/crt_rand.h"
#include "tests/command_output.h"
#include "tests/exact_rounding.h"
#include "tests/funcs/func_fixture.h"
#include "tests/funcs/random_draw.h"

namespace {

using testing_support::DrawRandom;
using testing_support::FuncTest;

class NumberFunctions : public FuncTest {
 protected:
  // The value of text evaluated on this thread (its error must be none).
  refptr<ZenItem> Value(const GStr& text) {
    refptr<GErrMsg> error;
    refptr<ZenItem> value = EvaluateOnThread(text.c_str(), error);
    EXPECT_EQ(error, nullptr) << text.c_str();
    return value;
  }
};

TEST_F(NumberFunctions, GiveTheValuesAndPrecisionsOfEveryEdge) {
  session_.Evaluate("x = 1/3");
  Expect({
      // Precision: explicit, the default of a computed number, of datetimes.
      {"prec(1.50)", "number: 2"},
      {"prec(x)", "number: 9"},
      {"prec((datetime) '2024-05-17 10:00:00.25')", "number: 2"},
      // setprec clamps to 0..16 whatever the number, and leaves the variable.
      {"setprec(x, 20)", "number: 0.3333333333333333"},
      {"setprec(x, 2.9)", "number: 0.33"},
      {"setprec(x, -1)", "number: 0"},
      {"setprec(x, -pow(10, 300))", "number: 0"},
      {"setprec(x, 1000)", "number: 0.3333333333333333"},
      // Out of int range reads as INT_MIN, as the processor converts it.
      {"setprec(x, pow(10, 300))", "number: 0"},
      {"x", "number: 0.333333333"},
      {"setprec((datetime) '2024-05-17 10:00:00.123456', 3)", "datetime: 2024-05-17 10:00:00.123"},
      // int truncates toward zero; out of range and NaN give INT_MIN.
      {"int(-2.7)", "number: -2"},
      {"int(2.7)", "number: 2"},
      {"int(10000000000)", "number: -2147483648"},
      {"int(-10000000000)", "number: -2147483648"},
      {"int(pow(-1, 0.5))", "number: -2147483648"},
      {"int(exp(1000))", "number: -2147483648"},
      {"ceil(1.2)", "number: 2"},
      {"floor(-1.2)", "number: -2"},
      // Rounding: halves away from zero on the binary value: 1.005 and
      // 2.675 lie just below their halves, 0.125 is one.
      {"round(2.5)", "number: 3"},
      {"round(-2.5)", "number: -3"},
      {"round(-0.4)", "number: 0"},
      {"round(1.005, 2)", "number: 1.00"},
      {"round(1.005, 2, 0)", "number: 1"},
      {"round(2.675, 2)", "number: 2.67"},
      {"round(-2.675, 2)", "number: -2.67"},
      {"round(0.125, 2)", "number: 0.13"},
      {"round(3.10, 2)", "number: 3.10"},
      {"round(3.10, 2, 0)", "number: 3.1"},
      {"round(3.0, 2, 0)", "number: 3"},
      {"round(3.14159, 4, 2)", "number: 3.1416"},
      {"round(3.10, 4, -5)", "number: 3.1"},
      {"round(1234, -2)", "number: 1200"},
      {"prec(round(1234, -2))", "number: 0"},
      {"round(1250, -2)", "number: 1300"},
      // Datetimes round their time by the unit and carry into the next day.
      {"round((datetime) '2024-05-17 23:59:59.6')", "datetime: 2024-05-18 00:00:00"},
      {"round((datetime) '2024-12-31 23:59:59.6')", "datetime: 2025-01-01 00:00:00"},
      {"round((datetime) '2024-05-17 10:29:30', -2)", "datetime: 2024-05-17 10:30:00"},
      {"round((datetime) '2024-05-17 10:29:29.9', -2)", "datetime: 2024-05-17 10:29:00"},
      {"round((datetime) '2024-05-17 10:29:35', -1)", "datetime: 2024-05-17 10:29:40"},
      {"round((datetime) '2024-05-17 10:34:59', -3)", "datetime: 2024-05-17 10:30:00"},
      {"round((datetime) '2024-05-17 10:30:00', -4)", "datetime: 2024-05-17 11:00:00"},
      {"round((datetime) '2024-05-17 15:00:00', -5)", "datetime: 2024-05-17 20:00:00"},
      {"round((datetime) '2024-05-17 12:00:00', -9)", "datetime: 2024-05-18 00:00:00"},
      {"round((datetime) '2024-05-17 11:59:59', -6)", "datetime: 2024-05-17 00:00:00"},
      {"round((datetime) '2024-05-17 12:34:56.789', 2)", "datetime: 2024-05-17 12:34:56.79"},
      {"round((datetime) '2024-05-17 12:34:56.701', 2, 0)", "datetime: 2024-05-17 12:34:56.7"},
      {"round((datetime) '2024-05-17 12:34:56.5', 0)", "datetime: 2024-05-17 12:34:57"},
      // Minimum and maximum: of the arguments or of one list, ties to the
      // first; comparisons that fail leave undef with their error.
      {"min(3, 1, 2)", "number: 1"},
      {"max(3, 1, 2)", "number: 3"},
      {"min([3, 1, 2])", "number: 1"},
      {"max(['b', 'c', 'a'])", "string: c"},
      {"min([])", "undef: "},
      {"min('only')", "string: only"},
      {"min([1, 2], [3])", "S004: Relative comparision for lists is not supported!"},
      {"min(1, 'a')", "S004: Cannot logically compare string and number"},
      {"max(1, 2, 'a', 0)", "S004: Cannot logically compare string and number"},
      {"min()", "S005: Unknown function 'min()'"},
      {"max()", "S005: Unknown function 'max()'"},
      // abs keeps the value itself, or the precision of a negative one.
      {"abs(-2.50)", "number: 2.50"},
      {"abs(2.50)", "number: 2.50"},
      {"sign(0)", "number: 0"},
      {"sign(-0.5)", "number: -1"},
      {"sign(7)", "number: 1"},
      {"sign(pow(-1, 0.5))", "number: 0"},
      // Domains: undef where the result is no finite number.
      {"sqrt(-1)", "undef: "},
      {"sqrt(4)", "number: 2.000000000000000"},
      {"log(100)", "number: 2.000000000000000"},
      {"log(-1)", "undef: "},
      {"log(8, 2.9)", "number: 3.000000000000000"},
      {"log(8, 1)", "undef: "},
      {"log(8, pow(10, 300))", "undef: "},
      {"ln(0)", "undef: "},
      {"asin(2)", "undef: "},
      {"acos(-1.5)", "undef: "},
      {"fmod(1, 0)", "undef: "},
      {"fmod(7, 3)", "number: 1.000000000000000"},
      {"pi()", "number: 3.141592653589793"},
      {"e()", "number: 2.718281828459045"},
      // Wrong types choose no row.
      {"sqrt('4')", "S005: Unknown function 'sqrt(string)'"},
  });
}

// The text form (setprec), round and format round every half cent from
// 0.005 to 9.995 alike, by the binary value the literal stands for.
TEST_F(NumberFunctions, TheTextFormRoundAndFormatAgreeOnEveryHalfCent) {
  int held_below_half = 0;
  for (int thousandths = 5; thousandths < 10000; thousandths += 10) {
    char text[16];
    std::snprintf(text, sizeof text, "%d.%03d", thousandths / 1000, thousandths % 1000);
    const std::string cents = testing_support::ExactlyRoundedText(std::strtod(text, nullptr), 2);
    if (cents.back() == text[std::strlen(text) - 2]) ++held_below_half;
    for (const char* form : {"(string) setprec(%s, 2)", "(string) round(%s, 2)", "format(%s, 0, 2)"}) {
      const GStr expression = GStr::Printf(form, text);
      EXPECT_EQ(std::string(Value(expression)->GetCStr().c_str()), cents) << expression.c_str();
    }
  }
  EXPECT_GT(held_below_half, 100) << "values held just below their half round down";
}

TEST_F(NumberFunctions, HugeCountsGiveAValueAtOnce) {
  // Decimals far outside any number's range: 10 to their power overflows
  // or underflows, and the value is what the formula then gives, at once.
  Expect({
      {"round(7, pow(10, 9))", "number: -nan"},
      {"round(7, -pow(10, 300))", "number: -nan"},
      {"round(7, -2000000000)", "number: -nan"},
      {"round(0, 2000000000, 0)", "number: -nan"},
      {"round(0, 300, 0)", "number: 0"},
      {"prec(round(0, 300, 0))", "number: 0"},
      {"round((datetime) '2024-05-17 10:00:00', pow(10, 9))", "datetime: "},
      {"setprec(1, -pow(10, 300))", "number: 1"},
  });
}

TEST_F(NumberFunctions, ReturnTheChosenArgumentUnderItsName) {
  session_.Evaluate("a = 2");
  session_.Evaluate("b = 2");
  session_.Evaluate("c = 1.50");
  const struct {
    const char* text;
    const char* name;
    const char* value;
  } cases[] = {
      {"max(a, b)", "a", "2"},
      {"max(b, a)", "b", "2"},
      {"min(b, a, c)", "c", "1.50"},
      {"abs(c)", "c", "1.50"},
      {"setprec(c, 3)", "c", "1.500"},
  };
  for (const auto& c : cases) {
    const refptr<ZenItem> value = Value(c.text);
    EXPECT_EQ(value->GetName(), GStr(c.name)) << c.text;
    EXPECT_EQ(value->GetCStr(), GStr(c.value)) << c.text;
  }
  EXPECT_EQ(Eval("c"), "number: 1.50");
}

// A mathematical row: the function, its arguments as decimal texts (one
// or two), given to the built-in as the variables a and b and to the Python
// script as "name:x[:y]".
struct MathRow {
  std::string function;
  std::vector<std::string> arguments;

  std::string Expression() const { return function + (arguments.size() == 1 ? "(a)" : "(a, b)"); }
  std::string Reference() const {
    std::string row = function;
    for (const std::string& argument : arguments) row += ":" + argument;
    return row;
  }
};

std::vector<MathRow> MathRows() {
  std::vector<MathRow> rows;
  for (const char* f : {"sqrt", "exp", "ln", "log", "sin", "asin", "cos", "acos", "tan", "atan"}) {
    for (const char* x : {"0", "1e-300", "1e-12", "0.1", "0.5", "0.75", "1", "1.5", "2", "2.5", "3", "10", "100",
                          "1e10", "-0.5", "-1", "-2", "-1e-5", "700", "1e300", "3.141592653589793",
                          "1.5707963267948966"}) {
      rows.push_back({f, {x}});
    }
  }
  const std::pair<const char*, const char*> pairs[] = {
      {"2", "0.5"},   {"10", "3"},    {"2.5", "-1.5"}, {"1e-5", "2"}, {"-2", "3"},   {"7.5", "2"},    {"8", "2.9"},
      {"1000", "10"}, {"0.3", "7"},   {"-7.5", "2"},   {"5", "-3"},   {"1e10", "16"}, {"1e300", "1e300"}, {"5", "1"},
      {"1", "1"},     {"5.5", "0"},   {"-5.5", "-0.5"}};
  for (const auto& [x, y] : pairs) {
    for (const char* f : {"pow", "fmod", "log"}) rows.push_back({f, {x, y}});
  }
  return rows;
}

// The reference script's line per row.
std::vector<std::string> PythonValues(const std::vector<MathRow>& rows) {
  std::string command = "/usr/bin/python3 " + testing_support::ShellWord(FENNOR_SOURCE_DIR "/tests/funcs/math_reference.py");
  for (const MathRow& row : rows) command += " '" + row.Reference() + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  std::vector<std::string> lines;
  if (!pipe) return lines;
  char line[256];
  while (std::fgets(line, sizeof line, pipe.get())) {
    std::string text(line);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    lines.push_back(text);
  }
  return lines;
}

TEST_F(NumberFunctions, MathematicsAgreesWithPython) {
  const std::vector<MathRow> rows = MathRows();
  const std::vector<std::string> expected = PythonValues(rows);
  ASSERT_EQ(expected.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const MathRow& row = rows[i];
    const std::string expression = row.Expression();
    for (size_t a = 0; a < row.arguments.size(); ++a) {
      session_.Request().SetVariable(a == 0 ? "a" : "b", ZenItem::Number(std::stod(row.arguments[a])).get());
    }
    const refptr<ZenItem> value = Value(expression.c_str());
    if (expected[i] == "undef") {
      EXPECT_EQ(value->Type(), ZEN_UNDEF) << row.Reference() << ": " << value->GetCStr().c_str();
      continue;
    }
    ASSERT_EQ(value->Type(), ZEN_NUMBER) << row.Reference();
    const double want = std::stod(expected[i]);
    if (std::isnan(want)) {
      EXPECT_TRUE(std::isnan(value->AsDouble())) << row.Reference();
    } else if (std::isinf(want)) {
      EXPECT_EQ(value->AsDouble(), want) << row.Reference();
    } else {
      EXPECT_LE(std::fabs(value->AsDouble() - want), 1e-15 * std::fabs(want)) << row.Reference();
    }
    EXPECT_EQ(value->GetData()->Precision(), 15) << row.Reference();
  }
}

TEST_F(NumberFunctions, RandomStaysInRangeForEveryBound) {
  platform::CrtSrand(12345);
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(DrawRandom(1), 0);
  EXPECT_EQ(Eval("random(0)"), "undef: ");
  // -1 reads as 4294967295; 1e10 and NaN as INT_MIN, taken unsigned.
  const struct {
    double n;
    double bound;
  } bounds[] = {{-1, 4294967295.0}, {1e10, 2147483648.0}, {std::nan(""), 2147483648.0}, {256, 256}, {257, 257},
                {65536, 65536}, {3, 3}, {2.9, 2}};
  for (const auto& b : bounds) {
    double largest = 0;
    for (int i = 0; i < 2000; ++i) {
      const double r = DrawRandom(b.n);
      ASSERT_GE(r, 0) << b.n;
      ASSERT_LT(r, b.bound) << b.n;
      ASSERT_EQ(r, std::floor(r)) << b.n;
      largest = std::max(largest, r);
    }
    // The draws reach the upper part of the range.
    EXPECT_GE(largest, std::min(b.bound - 1, b.bound * 0.9)) << b.n;
  }
}

TEST_F(NumberFunctions, RandomBelowAThousandIsUniform) {
  platform::CrtSrand(2024);
  constexpr int kBins = 1000;
  constexpr int kDraws = 100000;
  std::vector<int> counts(kBins);
  for (int i = 0; i < kDraws; ++i) {
    const double r = DrawRandom(kBins);
    ASSERT_GE(r, 0);
    ASSERT_LT(r, kBins);
    ++counts[static_cast<size_t>(r)];
  }
  const double expected = static_cast<double>(kDraws) / kBins;
  double chi_square = 0;
  for (int count : counts) chi_square += (count - expected) * (count - expected) / expected;
  // The 99 % point of chi-square with 999 degrees of freedom.
  EXPECT_LT(chi_square, 1105.92);
}

}  // namespace
