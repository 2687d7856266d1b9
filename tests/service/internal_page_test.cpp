// A page of an application served through the internal URL bridge, as a
// file sent to an internal URL reaches it: the real engine started from a
// registry file of its own, the page read from its source directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "common/host/global.h"
#include "service/internal.h"
#include "tests/fresh_error_log.h"
#include "tests/reg_lines.h"
#include "tests/scoped_env.h"
#include "tests/temp_dir.h"

namespace {

using testing_support::Text;
using testing_support::WriteFile;

class InternalPageTest : public ::testing::Test {
 protected:
  static constexpr const char* kApplication = "bridged";

  void SetUp() override {
    std::filesystem::create_directories(source_ / "public");
    const std::string key = std::string("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tolvo Software\\Morvance\\") + kApplication;
    WriteFile(dir_ / "registry.reg", "Windows Registry Editor Version 5.00\n\n" + key + "]\n" +
                                         Text("source directory", source_.string()) +
                                         Text("error log", dir_ / "error.log") + "\n" + key + "\\Param]\n" +
                                         Text("server_abuse_limit", "1000/60") + "\n");
    registry_ = std::make_unique<testing_support::ScopedEnv>("FENNOR_REGISTRY", dir_ / "registry.reg");
    engine_ = new GGlobal(nullptr, kApplication);
  }
  void TearDown() override { set_internal_content_type(nullptr); }

  // Sends body of the content type to the page (a path below /public/);
  // the page's answer body, after expecting status 200.
  std::string Send(const std::string& page, const std::string& type, const std::string& body) {
    set_internal_content_type(type.c_str());
    GStr content_type;
    GStr status_text;
    std::string answer;
    EXPECT_EQ(process_url(GStr("/public/" + page), GStr(body), &content_type, &status_text, &answer), 200)
        << status_text.c_str() << answer;
    return answer;
  }

  testing_support::TempDir dir_{"fennor internal page "};
  const std::filesystem::path source_ = std::filesystem::path(dir_.path()) / "app";
  std::unique_ptr<testing_support::ScopedEnv> registry_;
  refptr<GGlobal> engine_;
};

// The body's length and the bytes read of it are the body's, whichever the
// page asks for first: before the body itself, after it, or alone; a form
// body, which the engine reads before the page runs, the same.
TEST_F(InternalPageTest, ThePageSeesTheBodysLengthWhicheverItAsksForFirst) {
  WriteFile(source_ / "public/length.zml",
            "${request::post_data_length}|${request::post_data_read}|${length(request::post_data)}");
  WriteFile(source_ / "public/read.zml", "${request::post_data_read}|${request::post_data_length}");
  WriteFile(source_ / "public/after.zml",
            "${length(request::post_data)}|${request::post_data_length}|${request::post_data_read}");
  const std::string file(100000, 'f');
  const std::string form = "name=" + std::string(50, 'n') + "&other=x";
  struct Case {
    const char* page;
    const char* type;
    std::string body;
    std::string seen;
  };
  const Case cases[] = {
      {"length.zml", "application/octet-stream", file, "100000|100000|100000"},
      {"read.zml", "text/plain", file, "100000|100000"},
      {"after.zml", "text/plain", file, "100000|100000|100000"},
      {"length.zml", "application/x-www-form-urlencoded", form, "63|63|63"},
      {"read.zml", "application/octet-stream", "", "0|0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Send(c.page, c.type, c.body), c.seen) << c.page << " " << c.type;
  }
}

}  // namespace
