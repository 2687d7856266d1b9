// The kernel and user times of profiles are estimates, not readings: a
// procedure that sleeps is charged processor time for its sleep, and the
// pages that show the figures say that they are estimates.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/request/served_app.h"

namespace {

using testing_support::ServedApp;
using testing_support::ServerAnswer;

constexpr int kNapMs = 300;
constexpr char kEstimateNote[] = "Kernel and User times are estimates";

// The texts of the cells of the table row that begins with the cell first.
std::vector<std::string> RowCells(const std::string& page, const std::string& first) {
  std::vector<std::string> cells;
  const size_t row = page.find("<tr><td>" + first + "</td>");
  if (row == std::string::npos) return cells;
  const size_t end = page.find("</tr>", row);
  for (size_t at = page.find("<td", row + 1); at < end; at = page.find("<td", at + 1)) {
    const size_t begin = page.find('>', at) + 1;
    cells.push_back(page.substr(begin, page.find("</td>", begin) - begin));
  }
  return cells;
}

TEST(ProfileEstimatesTest, ASleepingProcedureIsChargedProcessorTimeAndThePagesSaySo) {
  ServedApp app;
  std::string failure;
  ASSERT_TRUE(app.Start(&failure)) << failure;
  app.Write("/public/nap.zml", "<zprocdef name='nap'><zprocbody>${sleep(" + std::to_string(kNapMs) +
                                   ")}z</zprocbody></zprocdef><@nap/>");
  // A thread that has served no request yet charges a run's whole elapsed
  // time as processor time.
  ServerAnswer nap;
  std::thread([&] { nap = app.Get("/public/nap.zml"); }).join();
  ASSERT_EQ(nap.status, "200 OK") << nap.written;

  const ServerAnswer object = app.Get("/sysinfo/cache", "object=/public/nap.zml");
  // Requests, fastest, average and slowest run, DB wait, kernel, user, total.
  const std::vector<std::string> cells = RowCells(object.body, "nap");
  ASSERT_EQ(cells.size(), 9u) << object.body;
  const double average = std::atof(cells[3].c_str());
  const double kernel = std::atof(cells[6].c_str());
  const double user = std::atof(cells[7].c_str());
  EXPECT_GE(average, kNapMs * 0.9) << object.body;
  EXPECT_NEAR(kernel + user, average, 0.02) << "the sleep is charged as processor time\n" << object.body;
  // Below the procedures' table and in the page's profile text.
  const size_t table_end = object.body.find("</table>", object.body.find("<tr><td>nap</td>"));
  EXPECT_NE(object.body.find(kEstimateNote, table_end), std::string::npos) << object.body;
  const size_t profile_text = object.body.find("Average User time:");
  ASSERT_NE(profile_text, std::string::npos) << object.body;
  EXPECT_NE(object.body.find(kEstimateNote, profile_text), std::string::npos) << object.body;

  // The tables of built-ins and of cached objects.
  const struct {
    const char* path;
    const char* query;
  } lists[] = {{"/sysinfo/funcs", ""}, {"/sysinfo/cache", "show=prof"}};
  for (const auto& list : lists) {
    const ServerAnswer page = app.Get(list.path, list.query);
    const size_t header = page.body.find(">User</a></th>");
    ASSERT_NE(header, std::string::npos) << list.path << "\n" << page.body;
    EXPECT_NE(page.body.find(kEstimateNote, header), std::string::npos) << list.path << "\n" << page.body;
  }
}

}  // namespace
