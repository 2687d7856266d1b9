// What the operators compute on numbers and bools, the one home of these
// rules for both evaluators: the text evaluator's operator rows and the
// compiled form's steps call these functions. They are inline, so that a
// compiled step stays a few instructions; the messages of the operations
// that fail belong to the text evaluator's rows.
#pragma once

#include <algorithm>

#include "common/base/zendata.h"
#include "common/page/zenlexer.h"
#include "platform/saturate.h"

// A number an operator computes: its value and its decimals (as the
// operator gives them; a number value clamps them when it takes them).
struct ZenNumberResult {
  double number;
  int precision;
};

// The number and bool rules of the operators.
struct ZenNumberOps {
  static ZenNumberResult Add(double left, int left_precision, double right, int right_precision) {
    return {left + right, std::max(left_precision, right_precision)};
  }
  static ZenNumberResult Subtract(double left, int left_precision, double right, int right_precision) {
    return {left - right, std::max(left_precision, right_precision)};
  }
  static ZenNumberResult Multiply(double left, int left_precision, double right, int right_precision) {
    return {left * right, left_precision + right_precision};
  }
  // The quotient; false for a zero divisor.
  static bool Divide(double left, double right, ZenNumberResult* quotient) {
    if (right == 0) return false;
    *quotient = {left / right, ZenItemData::kDefaultPrecision};
    return true;
  }

  // The 32-bit integer "%" converts a number operand to.
  static int ModuloOperand(double number) { return platform::SaturateToInt32(number); }
  // The remainder of "%" on the converted operands, with the divisor's
  // sign (a whole number, no decimals); false for a zero divisor.
  static bool Remainder(int dividend, int divisor, int* remainder) {
    if (divisor > 0 && (divisor & (divisor - 1)) == 0) {
      // A positive power of two: the remainder with its sign is the low
      // bits, without a division.
      *remainder = dividend & (divisor - 1);
      return true;
    }
    if (divisor == 0) return false;
    // x % -1 is 0 for every x; computing it would trap for the smallest x.
    if (divisor == -1) {
      *remainder = 0;
      return true;
    }
    *remainder = dividend % divisor;
    if ((divisor > 0 && *remainder < 0) || (divisor < 0 && *remainder > 0)) *remainder += divisor;
    return true;
  }

  static bool And(bool left, bool right) { return left && right; }
  static bool Or(bool left, bool right) { return left || right; }

  // Unary minus keeps the decimals.
  static ZenNumberResult Negate(double number, int precision) { return {-number, precision}; }
  // "not" of a bool, and of a number: 1 for a number whose integer is 0,
  // else 0.
  static bool NotBool(bool operand) { return !operand; }
  static ZenNumberResult NotNumber(double number) {
    return {platform::SaturateToInt32(number) == 0 ? 1.0 : 0.0, ZenItemData::kDefaultPrecision};
  }

  // Whether the comparison token op holds for an order given as whether
  // the left value is below and whether it is above the right one (both
  // false: equal). Written without branches on the order, so that a
  // compiled comparison, whose token is known, is a few instructions.
  static bool Holds(int op, bool below, bool above) {
    switch (op) {
      case ZenToken::EQ: return !(below | above);
      case ZenToken::NE: return below | above;
      case ZenToken::LT: return below;
      case ZenToken::GT: return above;
      case ZenToken::LE: return !above;
      case ZenToken::GE: return !below;
      default: return false;
    }
  }
  // The order of two numbers (bools as 1 and 0): as their difference's
  // sign gives it (a NaN difference orders as equal).
  static bool CompareNumbers(int op, double left, double right) {
    const double difference = left - right;
    return Holds(op, difference < 0, difference > 0);
  }
};
