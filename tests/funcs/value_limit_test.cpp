// Values past the size limit, served through the engine's entry: the
// request that builds one ends with W037 naming the limit and the built-in,
// and the engine serves the next request as before.
#include <gtest/gtest.h>

#include <string>

#include "tests/funcs/served_pages.h"
#include "tests/scoped_value_limit.h"

namespace {

using testing_support::EcbHost;
using ValueLimitTest = testing_support::ServedPagesTest;

// Each built-in that can build a large value, given an input that takes its
// result past the limit, lowered to 1 MiB (1,048,576 bytes) here; the inputs
// are kept as small as that allows, and the rows run one after another in
// the one engine.
TEST_F(ValueLimitTest, AValuePastTheLimitEndsItsRequestAndTheNextRuns) {
  const testing_support::ScopedValueLimit limit;
  struct Case {
    const char* func;
    const char* expression;
  };
  const Case cases[] = {
      {"lf2crlf", "lf2crlf('\\n' * 524289)"},
      {"join", "join(['x' * 4096] * 300, ',')"},
      {"replace", "replace('a' * 4096, 'a', 'b' * 300)"},
      {"replace", "replace('a' * 1000, regexp('a', 'g'), 'b' * 1200)"},
      {"base64_encode", "base64_encode('a' * 800000)"},
      {"url_encode", "url_encode('/' * 360000)"},
      {"wide2html", "wide2html(ansi2wide('<' * 262145))"},
      {"hex", "hex('a' * 524289)"},
      {"json_encode", "json_encode(['x' * 4096] * 300)"},
      {"csv_encode", "csv_encode([['x' * 4096] * 300])"},
      {"", "'a' * 1048577"},
  };
  WritePage("/public/sum.zml", "${1 + 1}");
  // Each row has a page and a client address of its own: the engine slows
  // down a client whose requests keep failing.
  int row = 0;
  for (const Case& c : cases) {
    const std::string name = c.func[0] ? c.func : "the operator";
    const std::string remote = "127.0.0." + std::to_string(++row);
    const std::string page = "/public/large" + std::to_string(row) + ".zml";
    EcbHost large;
    WritePage(page, std::string("${length(") + c.expression + ")}");
    const std::string written = Body(Serve(large, page, "", remote));
    EXPECT_NE(written.find("W037"), std::string::npos) << name << ": " << written.substr(0, 2000);
    EXPECT_NE(written.find(testing_support::kTestValueLimitText), std::string::npos) << name;
    if (c.func[0]) {
      EXPECT_NE(written.find(std::string(c.func) + ": "), std::string::npos) << name;
    }
    EXPECT_FALSE(engine_->HasFailed()) << name << ": " << engine_->GetFailureText().c_str();
    EcbHost next;
    EXPECT_EQ(Body(Serve(next, "/public/sum.zml", "", remote)), "2") << "after " << name;
  }
}

}  // namespace
