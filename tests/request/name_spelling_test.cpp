// Application files reached by spellings that differ in case, under each
// ANSI code page (CTest runs the suite under UTF-8 and under
// FENNOR_ACP=1252): every spelling that reaches a file reaches one cached
// object, and a refusal by extension holds for every spelling the file
// system answers.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/codepage.h"
#include "tests/request/served_app.h"

namespace {

using testing_support::ServedApp;
using testing_support::ServerAnswer;

class NameSpellingEachCodePageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    utf8_ = codepage::AnsiCodePage() == codepage::kUtf8;
    ASSERT_TRUE(utf8_ || codepage::AnsiCodePage() == 1252) << "runs under UTF-8 or FENNOR_ACP=1252";
    std::string failure;
    ASSERT_TRUE(app_.Start(&failure)) << failure;
    app_.LogIn();
  }

  bool utf8_ = true;
  ServedApp app_;
};

// A page edited in place (same size, same time) and marked dirty by its
// name on disk answers its new text under every spelling: the spellings
// share one cache object, so the mark reaches all of them.
TEST_F(NameSpellingEachCodePageTest, EverySpellingOfAPageIsOneCachedObject) {
  // "Äpfel" and "äpfel" as the code page writes them.
  const std::string upper = utf8_ ? "/\xC3\x84pfel.zml" : "/\xC4pfel.zml";
  const std::string lower = utf8_ ? "/\xC3\xA4pfel.zml" : "/\xE4pfel.zml";
  app_.Write(upper, "old text");
  app_.Write("/dirty.zml", "${cache_dirty('" + upper + "', true)}");
  for (const std::string& path : {upper, lower}) EXPECT_EQ(app_.Get(path).body, "old text") << path;

  const std::filesystem::path file = std::filesystem::u8path(app_.Source() + upper);
  const auto written = std::filesystem::last_write_time(file);
  app_.Write(upper, "new text");
  std::filesystem::last_write_time(file, written);
  EXPECT_EQ(app_.Get("/dirty.zml").status, "200 OK");
  app_.PassPollInterval();
  for (const std::string& path : {lower, upper}) EXPECT_EQ(app_.Get(path).body, "new text") << path;
}

// A backup file is refused under every spelling that the file system takes
// for its name, the Kelvin sign (U+212A) for "k" included where the code
// page reads it as a letter: through an included path, and directly (where
// a path with that sign is refused for its characters).
TEST_F(NameSpellingEachCodePageTest, ABackupIsRefusedUnderEverySpellingThatReachesIt) {
  app_.Write("/public/secret.bak", "SECRET");
  app_.Write("/show.zml", "<zinclude file=\"${'/public/' + input::f}\"/>");
  const struct {
    const char* name;
    const char* query;  // the same name as a form value
  } cases[] = {
      {"secret.bak", "secret.bak"},
      {"secret.BAK", "secret.BAK"},
      {"secret.ba\xE2\x84\xAA", "secret.ba%E2%84%AA"},
  };
  for (const auto& c : cases) {
    const ServerAnswer direct = app_.Get(std::string("/public/") + c.name);
    EXPECT_EQ(direct.status, "403 Forbidden") << c.name;
    EXPECT_EQ(direct.body.find("SECRET"), std::string::npos) << c.name;
    const ServerAnswer included = app_.Get("/show.zml", std::string("f=") + c.query);
    EXPECT_EQ(included.body.find("SECRET"), std::string::npos) << c.name << "\n" << included.written;
  }
}

}  // namespace
