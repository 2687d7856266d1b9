// Numeric addresses: IPv4 and IPv6 as written, nothing around them.
#include "platform/ipaddress.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(IsAddressLiteral, AcceptsOnlyAnAddressAsWritten) {
  const struct {
    std::string text;
    bool address;
  } cases[] = {
      {"10.0.0.5", true},          {"2001:db8::1", true},  {"::1", true},
      {"::ffff:192.0.2.1", true},  {"", false},            {"localhost", false},
      {" 10.0.0.5", false},        {"10.0.0.5:80", false}, {"[::1]", false},
      {"10.0.0.256", false},       {"10.0.0", false},      {std::string("10.0.0.5\0x", 10), false},
      {std::string(100, '1'), false},
  };
  // A failed row doesn't stop the loop, so the remaining rows are still checked.
  for (const auto& c : cases) EXPECT_EQ(platform::IsAddressLiteral(c.text), c.address) << c.text;
}

}  // namespace
