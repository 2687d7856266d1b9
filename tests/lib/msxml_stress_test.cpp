// The msxml:: built-ins under concurrent requests: eight threads run one
// page that takes a private clone of a cached XML file and transforms both
// the clone and the shared master with one cached stylesheet, for ten
// seconds. Every run must give the whole expected output.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/page/page_runner.h"

namespace testing_support {
namespace {

constexpr int kMsxmlStressThreads = 8;
constexpr auto kMsxmlStressTime = std::chrono::seconds(10);

TEST(MsxmlStressTest, ThreadsTransformAndCloneOneCachedDocument) {
  PageRunner runner;
  std::string orders = "<orders>";
  for (int i = 0; i < 200; ++i) orders += "<item n=\"" + std::to_string(i) + "\">i" + std::to_string(i) + "</item>";
  orders += "</orders>";
  runner.WriteFile("/orders.xml", orders);
  runner.WriteFile("/items.xsl",
                   "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
                   "<xsl:output method=\"text\"/><xsl:param name=\"from\" select=\"0\"/>"
                   "<xsl:template match=\"/\"><xsl:value-of select=\"count(//item[@n &gt;= $from])\"/>:"
                   "<xsl:value-of select=\"sum(//item/@n)\"/></xsl:template></xsl:stylesheet>");
  runner.WriteFile("/page.zml",
                   "${d = msxml::load_xml('/orders.xml')}${msxml::transform(d, '/items.xsl', [from => 150])}|"
                   "${msxml::transform('/orders.xml', '/items.xsl')}");
  const std::string expected = "50:19900|200:19900";
  ASSERT_EQ(runner.Run("/page.zml").CodeOrOutput(), expected);

  std::atomic<int> runs{0};
  std::atomic<int> wrong{0};
  const auto until = std::chrono::steady_clock::now() + kMsxmlStressTime;
  std::vector<std::thread> threads;
  for (int t = 0; t < kMsxmlStressThreads; ++t) {
    threads.emplace_back([&] {
      while (std::chrono::steady_clock::now() < until) {
        if (runner.Run("/page.zml").CodeOrOutput() != expected) wrong.fetch_add(1);
        runs.fetch_add(1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0) << "of " << runs.load() << " runs";
  EXPECT_GT(runs.load(), kMsxmlStressThreads);
}

}  // namespace
}  // namespace testing_support
