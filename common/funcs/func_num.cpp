// The number built-ins: display precision, whole parts and rounding (also
// of datetimes), bounded random integers, minimum and maximum of comparable
// values, and the usual mathematical functions and constants.
#include <cmath>
#include <cstdint>
#include <numbers>

#include "common/base/datetime.h"
#include "common/funcs/funcframe.h"
#include "common/funcs/functables.h"
#include "common/page/zenlexer.h"
#include "common/page/zenops.h"
#include "platform/crt_rand.h"
#include "platform/saturate.h"

namespace {

// The decimals of the results of the mathematical functions and constants.
constexpr int kMathPrecision = 15;

// A result of the mathematical functions: the value with 15 decimals, or
// undef when it is no finite number.
void SetFiniteNumber(ZenItem& result, double value) {
  if (std::isfinite(value)) {
    result.SetNumber(value, kMathPrecision);
  } else {
    ClearResult(result);
  }
}

bool NumPrec(ZenItem& result, ZenItem& args) {
  const ZenItemData* data = FuncArg(args, 0).GetData();
  result.SetNumber(data ? data->Precision() : 0, 0);
  return true;
}

// The argument's own payload (made unshared, so the variable it came from
// keeps its precision) with the new precision, under its name.
bool NumSetPrec(ZenItem& result, ZenItem& args) {
  ZenItem& value = FuncArg(args, 0);
  const int32_t precision = FuncArgInt(args, 1);
  value.Unshare();
  if (ZenItemData* data = value.GetData()) data->SetPrecision(precision);
  result.ShareData(value);
  return true;
}

// Truncated toward zero to 32 bits; out of range and NaN give INT_MIN, as
// the processor converts them.
bool NumInt(ZenItem& result, ZenItem& args) {
  result.SetNumber(platform::SaturateToInt32(FuncArgNumber(args, 0)), 0);
  return true;
}

// A uniform draw below n from the thread's 15-bit generator: the leading
// byte of n (below 256) is drawn under a mask and redrawn while above it,
// each further byte of n takes the low 8 bits of one more draw, and the
// whole draw starts again while it is not below n. n is read as 32 bits
// taken unsigned (so -1 reads as 4294967295); 0 gives undef.
bool NumRandom(ZenItem& result, ZenItem& args) {
  const uint32_t n = static_cast<uint32_t>(FuncArgInt(args, 0));
  if (n == 0) {
    ClearResult(result);
    return true;
  }
  uint32_t top = n;
  int bytes = 0;
  while (top >= 256) {
    top >>= 8;
    ++bytes;
  }
  uint32_t power = 1;
  while (power < top) power <<= 1;
  const uint32_t mask = power - 1;
  uint32_t r = 0;
  do {
    do {
      r = static_cast<uint32_t>(platform::CrtRand()) & mask;
    } while (r > top);
    for (int i = 0; i < bytes; ++i) r = (r << 8) | (static_cast<uint32_t>(platform::CrtRand()) & 0xFF);
  } while (r >= n);
  result.SetNumber(r, 0);
  return true;
}

bool NumCeil(ZenItem& result, ZenItem& args) {
  result.SetNumber(std::ceil(FuncArgNumber(args, 0)), 0);
  return true;
}

bool NumFloor(ZenItem& result, ZenItem& args) {
  result.SetNumber(std::floor(FuncArgNumber(args, 0)), 0);
  return true;
}

// What a datetime's seconds are multiplied by before rounding to whole
// units, by a negative number of decimals.
struct DateRoundingUnit {
  int decimals;
  double per_second;
};
constexpr DateRoundingUnit kDateRoundingUnits[] = {
    {-1, 1.0 / 10},     // 10 seconds
    {-2, 1.0 / 60},     // minutes
    {-3, 1.0 / 600},    // 10 minutes
    {-4, 1.0 / 3600},   // hours
    {-5, 1.0 / 36000},  // 10 hours
};
// Days: -6 decimals and less.
constexpr double kDayRoundingUnit = 1.0 / 86400;

double DateRoundingUnitOf(int decimals, double factor) {
  if (decimals >= 0) return factor;
  for (const DateRoundingUnit& unit : kDateRoundingUnits) {
    if (unit.decimals == decimals) return unit.per_second;
  }
  return kDayRoundingUnit;
}

// round(x), round(x, n), round(x, n, m): x to n decimals (halves away from
// zero, as the text form rounds), shown with n decimals, or with fewer down to m where the rounded
// value ends in zeros. A datetime rounds its time of day by the unit n
// names and carries past midnight into the next day.
bool NumRound(ZenItem& result, ZenItem& args) {
  const int count = args.GetCountOrNone();
  const ZenItem& value = FuncArg(args, 0);
  int decimals = count > 1 ? FuncArgInt(args, 1) : 0;
  int least = count > 2 ? FuncArgInt(args, 2) : decimals;
  if (least < 0) least = 0;
  // 10 to the power 2 from pow may be off by one unit in the last place.
  const double factor = decimals == 2 ? 100 : std::pow(10.0, decimals);
  const GDateTime* datetime = value.GetData() ? value.GetData()->GetDateTime() : nullptr;
  // The rounded digits as a whole number, and the rounded value (of a
  // datetime: its seconds of the day).
  double units = 0;
  double rounded = 0;
  if (datetime) {
    double seconds = datetime->GetSeconds() >= 0 ? datetime->GetSeconds() : 0;
    if (datetime->GetMicroseconds() >= 0) seconds += datetime->GetMicroseconds() / 1e6;
    const double unit = DateRoundingUnitOf(decimals, factor);
    units = std::floor(seconds * unit + 0.5);
    rounded = units / unit;
  } else {
    const double x = value.AsDouble();
    units = ZenRoundedUnits(x, decimals);
    rounded = x < 0 ? -(units / factor) : units / factor;
  }
  // Trailing zeros of the rounded digits lower the decimals shown, not the
  // value.
  while (decimals > least && units - std::floor(units / 10) * 10 == 0) {
    units = std::floor(units / 10);
    --decimals;
  }
  const int shown = decimals < 1 ? 0 : decimals;
  if (datetime) {
    GDateTime rounded_time;
    rounded_time.SetDays(std::floor(datetime->ToDays()) + rounded / 86400, shown);
    result.SetDateTime(rounded_time);
  } else {
    result.SetNumber(rounded, shown);
  }
  return true;
}

// min and max: the first candidate that no later one is below (above),
// shared under its name; a comparison that fails leaves undef with its
// error attached. No argument makes the call unmatched.
bool PickExtreme(ZenItem& result, const ZenItem& args, int order) {
  const int count = args.GetCountOrNone();
  if (count <= 0) return false;
  const ZenItem* candidates = &args;
  if (count == 1 && FuncArg(args, 0).Type() == ZEN_LIST) candidates = &FuncArg(args, 0);
  const int candidate_count = candidates->GetCountOrNone();
  if (candidate_count <= 0) {
    ClearResult(result);
    return true;
  }
  refptr<ZenItem> choice = candidates->GetListItem(0);
  ZenItem comparison;
  for (int i = 1; i < candidate_count; ++i) {
    const refptr<ZenItem> candidate = candidates->GetListItem(i);
    ZenOps::Compare(comparison, *candidate, order, *choice);
    if (comparison.GetError()) {
      ClearResult(result);
      result.SetError(comparison.GetError());
      return true;
    }
    if (comparison.AsBool()) choice = candidate;
  }
  result.ShareData(*choice);
  return true;
}

bool NumMin(ZenItem& result, ZenItem& args) { return PickExtreme(result, args, ZenToken::LT); }
bool NumMax(ZenItem& result, ZenItem& args) { return PickExtreme(result, args, ZenToken::GT); }

bool NumAbs(ZenItem& result, ZenItem& args) {
  const ZenItem& value = FuncArg(args, 0);
  const double x = value.AsDouble();
  if (x < 0) {
    result.SetNumber(-x, value.GetData()->Precision());
  } else {
    result.ShareData(value);
  }
  return true;
}

bool NumSign(ZenItem& result, ZenItem& args) {
  const double x = FuncArgNumber(args, 0);
  result.SetNumber((x > 0) - (x < 0), 0);
  return true;
}

bool NumSqrt(ZenItem& result, ZenItem& args) {
  SetFiniteNumber(result, std::sqrt(FuncArgNumber(args, 0)));
  return true;
}

bool NumPow(ZenItem& result, ZenItem& args) {
  result.SetNumber(std::pow(FuncArgNumber(args, 0), FuncArgNumber(args, 1)), kMathPrecision);
  return true;
}

bool NumExp(ZenItem& result, ZenItem& args) {
  result.SetNumber(std::exp(FuncArgNumber(args, 0)), kMathPrecision);
  return true;
}

bool NumLn(ZenItem& result, ZenItem& args) {
  const double x = FuncArgNumber(args, 0);
  if (x > 0) {
    SetFiniteNumber(result, std::log(x));
  } else {
    ClearResult(result);
  }
  return true;
}

// log(x) to base 10, log(x, base) to the base truncated to a whole number.
bool NumLog(ZenItem& result, ZenItem& args) {
  const double x = FuncArgNumber(args, 0);
  const double base = args.GetCountOrNone() > 1 ? FuncArgInt(args, 1) : 10;
  if (x > 0) {
    SetFiniteNumber(result, std::log(x) / std::log(base));
  } else {
    ClearResult(result);
  }
  return true;
}

bool NumFmod(ZenItem& result, ZenItem& args) {
  SetFiniteNumber(result, std::fmod(FuncArgNumber(args, 0), FuncArgNumber(args, 1)));
  return true;
}

// The one-argument library functions whose result is undef when not finite.
template <double (*kFunction)(double)>
bool NumFinite(ZenItem& result, ZenItem& args) {
  SetFiniteNumber(result, kFunction(FuncArgNumber(args, 0)));
  return true;
}

double Sine(double x) { return std::sin(x); }
double ArcSine(double x) { return std::asin(x); }
double Cosine(double x) { return std::cos(x); }
double ArcCosine(double x) { return std::acos(x); }
double Tangent(double x) { return std::tan(x); }
double ArcTangent(double x) { return std::atan(x); }

bool NumE(ZenItem& result, ZenItem&) {
  result.SetNumber(std::numbers::e, kMathPrecision);
  return true;
}

bool NumPi(ZenItem& result, ZenItem&) {
  result.SetNumber(std::numbers::pi, kMathPrecision);
  return true;
}

}  // namespace

const FuncTableRow kNumberFunctions[] = {
    {"prec", NumPrec, 1, {ZEN_NUMBER}},
    {"prec", NumPrec, 1, {ZEN_DATETIME}},
    {"setprec", NumSetPrec, 2, {ZEN_NUMBER, ZEN_NUMBER}},
    {"setprec", NumSetPrec, 2, {ZEN_DATETIME, ZEN_NUMBER}},
    {"int", NumInt, 1, {ZEN_NUMBER}},
    {"random", NumRandom, 1, {ZEN_NUMBER}},
    {"ceil", NumCeil, 1, {ZEN_NUMBER}},
    {"floor", NumFloor, 1, {ZEN_NUMBER}},
    {"round", NumRound, 1, {ZEN_NUMBER}},
    {"round", NumRound, 2, {ZEN_NUMBER, ZEN_NUMBER}},
    {"round", NumRound, 3, {ZEN_NUMBER, ZEN_NUMBER, ZEN_NUMBER}},
    {"round", NumRound, 1, {ZEN_DATETIME}},
    {"round", NumRound, 2, {ZEN_DATETIME, ZEN_NUMBER}},
    {"round", NumRound, 3, {ZEN_DATETIME, ZEN_NUMBER, ZEN_NUMBER}},
    {"min", NumMin, -1, {}},
    {"max", NumMax, -1, {}},
    {"abs", NumAbs, 1, {ZEN_NUMBER}},
    {"sign", NumSign, 1, {ZEN_NUMBER}},
    {"sqrt", NumSqrt, 1, {ZEN_NUMBER}},
    {"pow", NumPow, 2, {ZEN_NUMBER, ZEN_NUMBER}},
    {"exp", NumExp, 1, {ZEN_NUMBER}},
    {"ln", NumLn, 1, {ZEN_NUMBER}},
    {"log", NumLog, 1, {ZEN_NUMBER}},
    {"log", NumLog, 2, {ZEN_NUMBER, ZEN_NUMBER}},
    {"fmod", NumFmod, 2, {ZEN_NUMBER, ZEN_NUMBER}},
    {"sin", NumFinite<Sine>, 1, {ZEN_NUMBER}},
    {"asin", NumFinite<ArcSine>, 1, {ZEN_NUMBER}},
    {"cos", NumFinite<Cosine>, 1, {ZEN_NUMBER}},
    {"acos", NumFinite<ArcCosine>, 1, {ZEN_NUMBER}},
    {"tan", NumFinite<Tangent>, 1, {ZEN_NUMBER}},
    {"atan", NumFinite<ArcTangent>, 1, {ZEN_NUMBER}},
    {"e", NumE, 0, {}},
    {"pi", NumPi, 0, {}},
    {nullptr, nullptr, 0, {}},
};
