// The correctly rounded value of a decimal number text, for the bundled
// script engine's number parser.
#include "platform/duktape/dukdecimal.h"

#include <charconv>
#include <limits>
#include <system_error>

double fennor_duk_decimal_value(const char* begin, const char* end, bool at_least_one) {
  if (begin != end && (*begin == '+' || *begin == '-')) ++begin;
  double value = 0;
  if (std::from_chars(begin, end, value).ec == std::errc::result_out_of_range) {
    return at_least_one ? std::numeric_limits<double>::infinity() : 0.0;
  }
  return value;
}
