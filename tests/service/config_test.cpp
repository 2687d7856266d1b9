// The service configuration: global values, every section value with its
// aliases, defaults, clamps and checks, response rules, credentials, the
// two section lists and their order.
#include "service/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/base/scramble.h"
#include "platform/registry.h"
#include "service/crackurl.h"
#include "service/scardmon.h"
#include "service/svclog.h"
#include "tests/gstr_print.h"
#include "tests/reg_lines.h"
#include "tests/service/program.h"

namespace {

namespace fs = std::filesystem;

using testing_support::Dword;
using testing_support::kHeader;
using testing_support::kServiceKey;
using testing_support::SectionKey;
using testing_support::Text;

// Drives the registry reader through its public functions and checks what it leaves behind. Most
// cases write a registry file into the test's own folder, point FENNOR_REGISTRY at it, let
// read_config fill the global values and the active and waiting lists, and then inspect those. The
// reader reports a failure by throwing a GStr, which ReadConfigError turns into text, so a table
// of cases can hold "" for success. Lists, global values and log settings are shared by the whole
// process, so sections are freed before a further read and the fixture resets the rest. A few
// cases call the URL, response rule and status list parsers directly.
const Section& Only(const SectionList& list) {
  // EXPECT is used because ASSERT cannot stand in a function that returns a value. A wrong count
  // is recorded and the function goes on, so the list must hold at least one section for front()
  // to be valid.
  EXPECT_EQ(list.size(), 1u);
  return *list.front();
}

// Each test reads registry files of its own; the lists and the global
// values are emptied afterwards.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the name has to be a writable array and
    // not a pointer to a literal.
    char path[] = "/tmp/fennor_config_XXXXXX";
    ASSERT_NE(::mkdtemp(path), nullptr);
    dir_ = path;
  }
  // The log is closed before the folder is removed, since a test may keep its log file there. The
  // level goes back to 0 because tests change it, and the variable is unset so that it does not
  // name a deleted file.
  void TearDown() override {
    free_scard_monitor();
    free_sections();
    global_config() = GlobalConfig();
    close_log_file();
    set_log_file_name("");
    set_log_level(0);
    unsetenv("FENNOR_REGISTRY");
    fs::remove_all(dir_);
  }

  // Makes body (after the header) the registry.
  void UseRegistry(const std::string& body) {
    // The counter gives each registry of a test its own file: registry1.reg, registry2.reg and so
    // on.
    const std::string path = (dir_ / ("registry" + std::to_string(++files_) + ".reg")).string();
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before anything reads it.
    std::ofstream(path) << kHeader << body;
    // The last argument makes setenv replace the path left by an earlier call in the same test.
    setenv("FENNOR_REGISTRY", path.c_str(), 1);
  }

  // read_config over the registry; the error text, or "" when it succeeded.
  static std::string ReadConfigError() {
    try {
      // The returned section count is dropped; tests that need it call read_config themselves.
      read_config("Fennor");
    } catch (const GStr& error) {
      // The text is copied out, because the caught error ends with this handler.
      return std::string(error.view());
    }
    return "";
  }

  // read_config over one section "S" with the given value lines.
  std::string ReadSection(const std::string& values, const std::string& globals = "") {
    // Emptied first, so that Only finds the one section of this read and not also that of the
    // previous table row.
    free_sections();
    // A value line belongs to the nearest key line above it, so the global values must come before
    // the section's key.
    UseRegistry(kServiceKey + globals + "\n" + SectionKey("S") + values);
    return ReadConfigError();
  }

  // Holds the registry files and any log of the test; TearDown removes it with all its content.
  fs::path dir_;
  int files_ = 0;
};

// The least a section needs to pass the checks: a source directory and a URL. Each line ends in a
// newline, so cases can append further value lines directly.
constexpr const char kMinimal[] = "\"Directory\"=\"/in\"\n\"URL\"=\"null\"\n";

TEST_F(ConfigTest, FixtureWithEveryValueName) {
  setenv("FENNOR_REGISTRY", FENNOR_FIXTURES_DIR "/service/all_values.reg", 1);
  // The count covers both lists: one active section and one waiting for its volume. The name is
  // empty here, yet the key path checked below ends in Fennor.
  EXPECT_EQ(read_config(""), 2);

  const GlobalConfig& global = global_config();
  EXPECT_EQ(global.log_file, "/dev/null");
  EXPECT_EQ(global.log_level, 2);
  // The level has to reach the logger as well as the stored configuration, so both are checked.
  EXPECT_EQ(get_log_level(), 2);
  EXPECT_EQ(global.proxy, "proxy.example:8080");
  EXPECT_EQ(global.proxy_user, "puser");
  EXPECT_EQ(global.proxy_password, "ppass:x");
  EXPECT_EQ(global.scard_directory, "/var/cards");
  EXPECT_TRUE(global.scard_beeps);
  EXPECT_EQ(global.scard_exclude, "3,4");
  EXPECT_NE(scard_monitor(), nullptr);

  const Section& first = Only(active_sections());
  EXPECT_EQ(first.name, "First");
  EXPECT_EQ(first.key_path, "SOFTWARE\\Tolvo Software\\Fennor");
  EXPECT_EQ(first.directory, "/data/in");
  EXPECT_FALSE(first.ftp_source);
  EXPECT_TRUE(first.disable_events);
  EXPECT_EQ(first.scan_interval, 32);
  EXPECT_TRUE(first.recursive);
  EXPECT_TRUE(first.preserve_dirs);
  EXPECT_TRUE(first.archive_attr);  // turned on by the resetarchive rule
  // The URL is kept whole beside its parts. It splits into user "user", password "pw", host
  // "ftp.example", port 2121, path "/up/" and the extra part "?mode=x".
  EXPECT_EQ(first.url, "ftp://user:pw@ftp.example:2121/up/?mode=x");
  EXPECT_TRUE(first.ftp);
  EXPECT_FALSE(first.https || first.internal || first.udp);
  EXPECT_EQ(first.url_host, "ftp.example");
  EXPECT_EQ(first.url_port, 2121);
  EXPECT_EQ(first.url_path, "/up/");
  EXPECT_EQ(first.url_extra, "?mode=x");
  EXPECT_EQ(first.url_user, "user");
  EXPECT_EQ(first.url_password, "pw");
  EXPECT_EQ(first.authentication, "user:pw");  // the URL's credentials win
  EXPECT_TRUE(first.disable_file_info);
  EXPECT_EQ(first.transfer_name, "%H%M%S.tmp");
  EXPECT_EQ(first.transfer_mode, 1);
  EXPECT_TRUE(first.passive_ftp);
  EXPECT_EQ(first.proxy, "sectionproxy:3128");
  // A section's own proxy credentials replace the global pair as a whole: the user stays empty and
  // is not filled with the global "puser".
  EXPECT_EQ(first.proxy_user, "");
  EXPECT_EQ(first.proxy_password, "onlypass");
  EXPECT_EQ(first.exclude_prefix, "~");
  EXPECT_EQ(first.exclude_ext, "tmp, bak");
  EXPECT_EQ(first.include_prefix, "a");
  EXPECT_EQ(first.include_ext, "txt");
  EXPECT_EQ(first.src_authentication, "s1:p1");
  EXPECT_EQ(first.content_type, "text/plain");
  EXPECT_TRUE(first.ignore_invalid_cert);
  EXPECT_EQ(first.initial_delay, 0);  // -1 on the active path
  EXPECT_EQ(first.completion_beeps, 3);
  EXPECT_TRUE(first.completion_eject);
  EXPECT_EQ(first.priority, 5);
  EXPECT_EQ(first.wait_lowers_priority, 10);
  EXPECT_EQ(first.listen_port, 0);
  EXPECT_EQ(first.next_process_time, 0);
  EXPECT_EQ(first.next_scan_time, 0);
  // ASSERT stops the test on a wrong count, since the lines below index the rules. Their order is
  // part of the result.
  ASSERT_EQ(first.rules.size(), 4u);
  EXPECT_EQ(first.rules[0].action, ResponseAction::kResetArchive);
  EXPECT_EQ(first.rules[0].status_list, "200");
  EXPECT_EQ(first.rules[1].action, ResponseAction::kBeep);
  EXPECT_EQ(first.rules[1].status_list, "500-599");
  EXPECT_EQ(first.rules[2].action, ResponseAction::kRetry);
  EXPECT_EQ(first.rules[3].action, ResponseAction::kDelete);
  EXPECT_EQ(first.rules[3].status_list, "500-599");

  // The volume section is not checked: its URL waits for the copy.
  const Section& second = Only(waiting_sections());
  EXPECT_EQ(second.name, "Second");
  EXPECT_EQ(second.volume, "[CAM][USB]");
  // Still without a drive; only a copy made by add_section gets one.
  EXPECT_EQ(second.directory, "\\dcim");
  EXPECT_EQ(second.scan_interval, 10);
  EXPECT_EQ(second.url_host, "");
  EXPECT_EQ(second.src_authentication, "s2:p2");
  EXPECT_EQ(second.content_type, "image/jpeg");
  EXPECT_EQ(second.wait_lowers_priority, 3);
  EXPECT_EQ(second.listen_port, 4000);
  EXPECT_EQ(second.initial_delay, -5);  // clamped on the active path only
  EXPECT_EQ(second.proxy, "proxy.example:8080");  // the global proxy
  EXPECT_EQ(second.proxy_user, "puser");
  EXPECT_EQ(second.proxy_password, "ppass:x");

  // Its copy for a drive is read again, placed on the drive and checked.
  GRegKey key(platform::HKEY_LOCAL_MACHINE, service_key_path("Fennor"), false);
  // The GStr thrown for the bad scheme is the expected outcome. Without ADD_FAILURE a call that
  // returned normally would pass unnoticed.
  try {
    add_section(second.key_path, second.name, key, "/media/cam/");
    ADD_FAILURE() << "the copy's URL was not checked";
  } catch (const GStr& error) {
    EXPECT_EQ(error, "Error in URL 'gopher://checked.only.on.the.copy': scheme 'gopher' not supported");
  }
  // The rejected copy did not enter the active list, which still holds just "First".
  EXPECT_EQ(active_sections().size(), 1u);
}

TEST_F(ConfigTest, VolumeCopyIsPlacedOnTheDriveAndActive) {
  UseRegistry(std::string(kServiceKey) + SectionKey("Cam") + Text("Volume", "[CAM]") + Text("Directory", "\\dcim\\") +
              Text("URL", "null") + Dword("InitialDelay", -3));
  // A waiting section counts too, so the result is 1 although the active list is empty.
  ASSERT_EQ(read_config("Fennor"), 1);
  ASSERT_EQ(waiting_sections().size(), 1u);
  EXPECT_TRUE(active_sections().empty());
  GRegKey key(platform::HKEY_LOCAL_MACHINE, service_key_path("Fennor"), false);
  // The last argument is the root of the drive. It is joined with the stored "\dcim", whose
  // backslash becomes a slash, to give "/media/cam/dcim".
  add_section(service_key_path("Fennor"), "Cam", key, "/media/cam/");
  const Section& copy = Only(active_sections());
  // The copy has no volume of its own, while the original keeps its place in the waiting list.
  EXPECT_EQ(copy.volume, "");
  EXPECT_EQ(copy.directory, "/media/cam/dcim");
  // The copy goes to the active list, so its delay of -3 is raised to 0.
  EXPECT_EQ(copy.initial_delay, 0);
  EXPECT_EQ(waiting_sections().size(), 1u);
}

// Each row adds one value line to the minimal section and checks the field it must reach. The
// mixed spellings, such as "VOLUMES" and "SCANINTERVAL" in the next test, also show that the case
// of a name does not matter.
TEST_F(ConfigTest, EveryAliasReachesItsField) {
  const struct {
    const char* name;
    std::string line;
    // A plain function pointer is enough, as the lambdas in the table capture nothing.
    bool (*check)(const Section&);
  } cases[] = {
      {"volume", Text("Volume", "[A]"), [](const Section& s) { return s.volume == "[A]"; }},
      {"volumes", Text("VOLUMES", "[B]"), [](const Section& s) { return s.volume == "[B]"; }},
      {"scan_interval", Dword("Scan_Interval", 77), [](const Section& s) { return s.scan_interval == 77; }},
      {"srcauthentication", Text("srcauthentication", "a:1"),
       [](const Section& s) { return s.src_authentication == "a:1"; }},
      {"src_authentication", Text("Src_Authentication", "a:2"),
       [](const Section& s) { return s.src_authentication == "a:2"; }},
      {"srcauth", Text("SrcAuth", "a:3"), [](const Section& s) { return s.src_authentication == "a:3"; }},
      {"src_auth", Text("Src_Auth", "a:4"), [](const Section& s) { return s.src_authentication == "a:4"; }},
      {"content-type", Text("Content-Type", "x/1"), [](const Section& s) { return s.content_type == "x/1"; }},
      {"content_type", Text("Content_Type", "x/2"), [](const Section& s) { return s.content_type == "x/2"; }},
      {"waitlowerspriority", Dword("WaitLowersPriority", 4),
       [](const Section& s) { return s.wait_lowers_priority == 4; }},
      {"wait_lowers_priority", Dword("Wait_Lowers_Priority", 6),
       [](const Section& s) { return s.wait_lowers_priority == 6; }},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(ReadSection(kMinimal + c.line), "") << c.name;
    // The two volume rows put the section on the waiting list even though it also has a directory;
    // the other rows make it active.
    const SectionList& list = active_sections().empty() ? waiting_sections() : active_sections();
    ASSERT_EQ(list.size(), 1u) << c.name;
    EXPECT_TRUE(c.check(*list.front())) << c.name;
  }
}

// A missing ScanInterval gives 600 and a missing InitialDelay 2. Intervals from 0 to 9 are raised
// to 10, but -1 becomes 0, so a negative interval is not treated like a small one. The text "60"
// is first read as 0 and then raised to 10. A negative InitialDelay becomes 0.
TEST_F(ConfigTest, NumbersAreClampedAndWrongTypesGiveDefaults) {
  const struct {
    std::string line;
    int32_t scan_interval;
    int32_t initial_delay;
  } cases[] = {
      {"", 600, 2},
      {Dword("ScanInterval", 5), 10, 2},
      {Dword("SCANINTERVAL", 0), 10, 2},
      {Dword("scaninterval", 9), 10, 2},
      {Dword("ScanInterval", 10), 10, 2},
      {Dword("ScanInterval", -1), 0, 2},
      {Dword("ScanInterval", 3600), 3600, 2},
      {Text("ScanInterval", "60"), 10, 2},  // a text reads as 0
      {Dword("InitialDelay", -5), 600, 0},
      {Dword("InitialDelay", 0), 600, 0},
      {Dword("InitialDelay", 7), 600, 7},
      {Text("InitialDelay", "7"), 600, 0},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(ReadSection(kMinimal + c.line), "") << c.line;
    const Section& section = Only(active_sections());
    EXPECT_EQ(section.scan_interval, c.scan_interval) << c.line;
    EXPECT_EQ(section.initial_delay, c.initial_delay) << c.line;
  }
  // Priority has no lower bound, so -7 is kept, and an empty Proxy is accepted.
  ASSERT_EQ(ReadSection(kMinimal + Dword("Recursive", 1) + Dword("Priority", -7) + Text("Proxy", "")), "");
  EXPECT_TRUE(Only(active_sections()).recursive);
  EXPECT_EQ(Only(active_sections()).priority, -7);
  // Wrong types in both directions: a text "1" does not switch a flag on, and a number given for a
  // text leaves it empty. Neither is an error.
  ASSERT_EQ(ReadSection(kMinimal + Text("Recursive", "1") + Dword("Content-Type", 5)), "");
  EXPECT_FALSE(Only(active_sections()).recursive);
  EXPECT_EQ(Only(active_sections()).content_type, "");
}

// Either Volume or Directory is enough, so the row with only a volume gets as far as the missing
// URL. An empty Directory counts as missing. Unknown names are reported in lower case, while names
// starting with "_", "#" or ";" are passed over.
TEST_F(ConfigTest, MissingValuesUnknownNamesAndSkippedNames) {
  const struct {
    std::string values;
    const char* error;
  } cases[] = {
      {Text("URL", "null"), "Missing required registry value 'Volume' or 'Directory' in section 'S'"},
      {Text("Directory", "") + Text("URL", "null"),
       "Missing required registry value 'Volume' or 'Directory' in section 'S'"},
      {Text("Directory", "/in"), "Missing required registry value 'URL' in section 'S'"},
      {Text("Volume", "[V]"), "Missing required registry value 'URL' in section 'S'"},
      {kMinimal + Text("Colour", "red"), "Unknown registry value 'colour' in section 'S'"},
      {kMinimal + Text("ScanIntervall", "1"), "Unknown registry value 'scanintervall' in section 'S'"},
      {kMinimal + Text("_Colour", "x") + Text("#Colour", "x") + Text(";Colour", "x"), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadSection(c.values), c.error) << c.values;

  // A section whose name starts with ";" is skipped like such a value, which leaves none and gives
  // the same error as a service key without sections.
  UseRegistry(std::string(kServiceKey) + SectionKey(";S") + kMinimal);
  EXPECT_EQ(ReadConfigError(), "No Sections configured!");
  UseRegistry(kServiceKey);
  EXPECT_EQ(ReadConfigError(), "No Sections configured!");
  // Here the service key itself does not exist, which is a different error from a key that holds
  // no sections.
  UseRegistry("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tolvo Software\\Other]\n");
  EXPECT_EQ(ReadConfigError(), "Cannot open registry key HKEY_LOCAL_MACHINE\\SOFTWARE\\Tolvo Software\\Fennor");
}

TEST_F(ConfigTest, MalformedRegistryNamesTheLine) {
  UseRegistry(std::string(kServiceKey) + "\"Loglevel\"=dwurd:1\n");
  const std::string error = ReadConfigError();
  // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
  // parser's own text after it open.
  EXPECT_EQ(error.rfind("Cannot open registry key HKEY_LOCAL_MACHINE\\SOFTWARE\\Tolvo Software\\Fennor: ", 0), 0u)
      << error;
  // The bad value stands below kHeader and the service key in the written file, so a change to the
  // number of lines in either moves this number.
  EXPECT_NE(error.find("line 4"), std::string::npos) << error;
}

// Text without a colon is all user, and later colons belong to the password: "u:p:q" gives "u" and
// "p:q".
TEST_F(ConfigTest, ProxyCredentialsAreSplitAtTheFirstColon) {
  const struct {
    const char* text;
    const char* user;
    const char* password;
  } cases[] = {
      {"user:pass", "user", "pass"}, {"user", "user", ""}, {":pass", "", "pass"},
      {"u:p:q", "u", "p:q"},         {"", "", ""},         {"user:", "user", ""},
  };
  for (const auto& c : cases) {
    // First the text is the global value and the section has none, so the section must end up with
    // the global user.
    ASSERT_EQ(ReadSection(kMinimal, Text("ProxyAuth", c.text)), "") << c.text;
    EXPECT_EQ(global_config().proxy_user, c.user) << c.text;
    EXPECT_EQ(global_config().proxy_password, c.password) << c.text;
    EXPECT_EQ(Only(active_sections()).proxy_user, c.user) << c.text;  // copied from the global one
    // Then the section has the text and the global value is "g:h". The row with the empty text
    // shows that an empty section value still overrides: the user is "" and not "g".
    ASSERT_EQ(ReadSection(kMinimal + Text("ProxyAuth", c.text), Text("ProxyAuth", "g:h")), "") << c.text;
    EXPECT_EQ(Only(active_sections()).proxy_user, c.user) << c.text;
    EXPECT_EQ(Only(active_sections()).proxy_password, c.password) << c.text;
  }
}

TEST_F(ConfigTest, ScrambledCredentialsAreReadAsPlainText) {
  const std::string proxy = std::string(Scramble("proxy user:proxy pass", nullptr).view());
  const std::string destination = std::string(Scramble("dest:secret", nullptr).view());
  const std::string source = std::string(Scramble("src:secret", nullptr).view());
  const std::string section_proxy = std::string(Scramble("sp:spass", nullptr).view());
  // An ftp URL without a user part is used instead of kMinimal, so that the Authentication value
  // has to supply the user and password of the URL.
  ASSERT_EQ(ReadSection(Text("Directory", "/in") + Text("URL", "ftp://h/up/") + Text("Authentication", destination) +
                            Text("SrcAuth", source),
                        Text("ProxyAuth", proxy)),
            "");
  EXPECT_EQ(global_config().proxy_user, "proxy user");
  EXPECT_EQ(global_config().proxy_password, "proxy pass");
  const Section& section = Only(active_sections());
  // The stored value is the plain pair, so code that uses the section does not have to unscramble
  // it.
  EXPECT_EQ(section.authentication, "dest:secret");
  EXPECT_EQ(section.url_user, "dest");
  EXPECT_EQ(section.url_password, "secret");
  EXPECT_EQ(section.src_authentication, "src:secret");

  ASSERT_EQ(ReadSection(kMinimal + Text("ProxyAuth", section_proxy)), "");
  EXPECT_EQ(Only(active_sections()).proxy_user, "sp");
  EXPECT_EQ(Only(active_sections()).proxy_password, "spass");

  // A scrambled user part of the URL, whatever characters its Base64 holds.
  for (int i = 0; i < 20; ++i) {
    const std::string user = std::string(Scramble("url user:url pass", nullptr).view());
    // The scrambled text stands where a user name would, with no colon after it, and yields both
    // user and password once it is unscrambled.
    ASSERT_EQ(ReadSection(Text("Directory", "/in") + Text("URL", "ftp://" + user + "@h/up/")), "") << user;
    EXPECT_EQ(Only(active_sections()).url_host, "h") << user;
    EXPECT_EQ(Only(active_sections()).url_user, "url user") << user;
    EXPECT_EQ(Only(active_sections()).url_password, "url pass") << user;
    EXPECT_EQ(Only(active_sections()).authentication, "url user:url pass") << user;
  }
}

// The credentials argument is both input and output. A user in the URL replaces the pair
// completely: "plain" with "x:y" leaves an empty password, not "y". Without one, the given pair is
// split into the parts and stays as it was.
TEST_F(ConfigTest, CrackUrlSettlesTheCredentials) {
  const struct {
    const char* url;
    const char* credentials;
    const char* user;
    const char* password;
    const char* credentials_after;
  } cases[] = {
      {"ftp://u:p@h/", "x:y", "u", "p", "u:p"},
      {"ftp://plain@h/", "x:y", "plain", "", "plain"},
      {"ftp://h/", "c:d", "c", "d", "c:d"},
      {"ftp://h/", "only", "only", "", "only"},
      {"ftp://h/", "", "", "", ""},
  };
  for (const auto& c : cases) {
    // A fresh value for each row, since crack_url writes the settled credentials back into it.
    GStr credentials = c.credentials;
    CrackedUrl parts;
    ASSERT_TRUE(crack_url(c.url, &credentials, &parts)) << c.url;
    EXPECT_EQ(parts.user, c.user) << c.url;
    EXPECT_EQ(parts.password, c.password) << c.url;
    EXPECT_EQ(credentials, c.credentials_after) << c.url;
  }
  const GStr scrambled = Scramble("su:sp", nullptr);
  GStr credentials = "x:y";
  CrackedUrl parts;
  ASSERT_TRUE(crack_url("ftp://" + scrambled + "@h/", &credentials, &parts));
  EXPECT_EQ(parts.user, "su");
  EXPECT_EQ(parts.password, "sp");
  EXPECT_EQ(credentials, "su:sp");

  // A user part in the scrambled form runs to its "]@" even when its Base64
  // text holds "/".
  ASSERT_TRUE(crack_url("ftp://&[ab/cd+ef==]@h/d", &credentials, &parts));
  EXPECT_EQ(parts.host, "h");
  EXPECT_EQ(parts.path, "/d");
}

// Schemes are accepted in any case, but only the exact "null" means no destination; "NULL" is
// parsed as a URL and fails. A UDP URL must name a configured section, and "s" finds "S". A
// transfer name needs ftp and a path that ends in a slash or is absent. The transfer mode is
// checked for ftp only, so "ebcdic" with http is ignored and leaves mode 0.
TEST_F(ConfigTest, UrlSchemesAndTransferChecks) {
  const struct {
    std::string values;
    const char* error;
    bool (*check)(const Section&);
  } cases[] = {
      {Text("URL", "null"), "", [](const Section& s) { return !s.ftp && !s.https && !s.internal && !s.udp; }},
      {Text("URL", "NULL"), "Error in URL 'NULL': ", nullptr},
      {Text("URL", "Null"), "Error in URL 'Null': ", nullptr},
      {Text("URL", "internal://Shop/upload.zml"), "",
       [](const Section& s) { return s.internal && s.url_host == "Shop" && s.url_path == "/upload.zml"; }},
      {Text("URL", "UDP://s"), "", [](const Section& s) { return s.udp && s.url_host == "s"; }},
      {Text("URL", "UDP://Devices"), "UDP procotol references unknown section 'Devices'", nullptr},
      {Text("URL", "https://h/p"), "", [](const Section& s) { return s.https && s.url_port == 443; }},
      {Text("URL", "HTTP://h/p?a=1"), "",
       [](const Section& s) { return !s.https && !s.ftp && s.url_port == 80 && s.url_extra == "?a=1"; }},
      {Text("URL", "gopher://h/"), "Error in URL 'gopher://h/': scheme 'gopher' not supported", nullptr},
      {Text("URL", "http://h:99999/"), "Error in URL 'http://h:99999/': ", nullptr},
      {Text("URL", "null") + Text("TransferName", "x.tmp"), "TransferName can only be set for ftp uploads!", nullptr},
      {Text("URL", "http://h/") + Text("TransferName", "x.tmp"), "TransferName can only be set for ftp uploads!",
       nullptr},
      {Text("URL", "ftp://h/dir") + Text("TransferName", "x.tmp"),
       "TransferName requires destination path to end in a slash!", nullptr},
      {Text("URL", "ftp://h/dir/") + Text("TransferName", "x.tmp"), "", nullptr},
      {Text("URL", "ftp://h") + Text("TransferName", "x.tmp"), "", nullptr},
      {Text("URL", "ftp://h/d/") + Text("TransferMode", "ebcdic"),
       "TransferMode must be set to either ascii or binary!", nullptr},
      {Text("URL", "ftp://h/d/") + Dword("TransferMode", 1), "TransferMode must be set to either ascii or binary!",
       nullptr},
      {Text("URL", "http://h/") + Text("TransferMode", "ebcdic"), "",
       [](const Section& s) { return s.transfer_mode == 0; }},
      {Text("URL", "ftp://h/d/") + Text("TransferMode", "Binary"), "",
       [](const Section& s) { return s.transfer_mode == 1; }},
      {Text("URL", "ftp://h/d/") + Text("TransferMode", "ASCII"), "",
       [](const Section& s) { return s.transfer_mode == 0; }},
  };
  for (const auto& c : cases) {
    const std::string error = ReadSection(Text("Directory", "/in") + c.values);
    // Only the beginning is compared, so rows that end in ": " leave the detailed reason open.
    EXPECT_EQ(error.substr(0, std::string(c.error).size()), c.error) << c.values;
    // An empty prefix matches every text, so the rows that expect success need this full
    // comparison.
    if (*c.error == '\0') {
      EXPECT_EQ(error, "") << c.values;
    }
    // After an error there may be no active section for Only to return.
    if (c.check && error.empty()) {
      EXPECT_TRUE(c.check(Only(active_sections()))) << c.values;
    }
  }
}

// Only one trailing slash or backslash is taken off, so a path ending in two keeps one. A source
// counts as ftp when its text starts with "ftp:" in any case; "/ftp:x" stays a plain directory.
TEST_F(ConfigTest, DirectoryLosesOneTrailingSlashAndFtpMakesASource) {
  const struct {
    const char* directory;
    const char* stored;
    bool ftp_source;
  } cases[] = {
      {"/in/", "/in", false},         {"C:\\in\\\\", "C:\\in\\", false}, {"/in", "/in", false},
      {"FTP://h/dir/", "FTP://h/dir", true}, {"ftp:x", "ftp:x", true},   {"/ftp:x", "/ftp:x", false},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(ReadSection(Text("Directory", c.directory) + Text("URL", "null")), "") << c.directory;
    EXPECT_EQ(Only(active_sections()).directory, c.stored) << c.directory;
    EXPECT_EQ(Only(active_sections()).ftp_source, c.ftp_source) << c.directory;
  }
}

// Without numbers a rule holds 10 and -1. For retry the numbers are stored in the order written,
// but for beep they are swapped: "beep 880 100" gives first 100 and second 880, and "beep 1000"
// gives 200 and 1000. A move takes the rest of the text, comma included, as its argument. Leading
// blanks are dropped from the action text and trailing ones kept, while the argument loses both. A
// number too large for 32 bits is held at 2147483647.
TEST_F(ConfigTest, ResponseRulesParseTheirActionsAndChains) {
  const struct {
    const char* text;
    std::vector<ResponseRule> rules;
  } cases[] = {
      {"delete", {{"200", "delete", ResponseAction::kDelete, "", 10, -1}}},
      {"IGNORE", {{"200", "IGNORE", ResponseAction::kIgnore, "", 10, -1}}},
      {"  Move  ..\\sent, b ", {{"200", "Move  ..\\sent, b ", ResponseAction::kMove, "..\\sent, b", 10, -1}}},
      {"resetarchive", {{"200", "resetarchive", ResponseAction::kResetArchive, "", 10, -1}}},
      {"retry 30", {{"200", "retry 30", ResponseAction::kRetry, "", 30, -1}}},
      {"retry 60 3,delete",
       {{"200", "retry 60 3", ResponseAction::kRetry, "", 60, 3},
        {"200", "delete", ResponseAction::kDelete, "", 10, -1}}},
      {"beep 1000", {{"200", "beep 1000", ResponseAction::kBeep, "", 200, 1000}}},
      {"beep 880 100,retry 60 3,delete",
       {{"200", "beep 880 100", ResponseAction::kBeep, "", 100, 880},
        {"200", "retry 60 3", ResponseAction::kRetry, "", 60, 3},
        {"200", "delete", ResponseAction::kDelete, "", 10, -1}}},
      {"flush, copylog  /logs ,ignore",
       {{"200", "flush", ResponseAction::kFlush, "", 10, -1},
        {"200", "copylog  /logs ", ResponseAction::kCopyLog, "/logs", 10, -1},
        {"200", "ignore", ResponseAction::kIgnore, "", 10, -1}}},
      {"replacefile", {{"200", "replacefile", ResponseAction::kReplaceFile, "", 10, -1}}},
      {"retry 99999999999", {{"200", "retry 99999999999", ResponseAction::kRetry, "", 2147483647, -1}}},
  };
  for (const auto& c : cases) {
    std::vector<ResponseRule> rules;
    parse_response_rule("200", c.text, &rules);
    // Equal sizes are required before the loop, which indexes both lists together.
    ASSERT_EQ(rules.size(), c.rules.size()) << c.text;
    for (size_t i = 0; i < rules.size(); ++i) {
      EXPECT_EQ(rules[i].status_list, c.rules[i].status_list) << c.text;
      EXPECT_EQ(rules[i].action_text, c.rules[i].action_text) << c.text;
      EXPECT_EQ(rules[i].action, c.rules[i].action) << c.text;
      EXPECT_EQ(rules[i].argument, c.rules[i].argument) << c.text;
      EXPECT_EQ(rules[i].first, c.rules[i].first) << c.text;
      EXPECT_EQ(rules[i].second, c.rules[i].second) << c.text;
    }
  }

  // Delete may end a chain but not be followed by another action; that error quotes the whole
  // chain. An unknown action is quoted alone, even inside a chain, and a retry without its number
  // counts as unknown.
  const struct {
    std::string values;
    const char* error;
  } errors[] = {
      {Text("Response200", "delete,retry 10"), "Response '200' specifies non-chainable action 'delete,retry 10'"},
      {Text("Response400-499", "explode"), "Response '400-499' specifies an unknown action 'explode'"},
      {Text("Response404", "retry"), "Response '404' specifies an unknown action 'retry'"},
      {Text("Response200", "retry 5,explode"), "Response '200' specifies an unknown action 'explode'"},
  };
  for (const auto& c : errors) EXPECT_EQ(ReadSection(kMinimal + c.values), c.error) << c.values;

  // What follows "Response" in the value name, in any case, becomes the status list.
  ASSERT_EQ(ReadSection(kMinimal + Text("RESPONSE200-299", "delete") + Text("response999", "retry 300")), "");
  const Section& section = Only(active_sections());
  ASSERT_EQ(section.rules.size(), 2u);
  EXPECT_EQ(section.rules[0].status_list, "200-299");
  EXPECT_EQ(section.rules[1].status_list, "999");
  // Stays off because neither rule is a resetarchive, unlike in the fixture with every value.
  EXPECT_FALSE(section.archive_attr);
}

// An open range such as "400-" runs to 999. A reversed one such as "999-100" is kept as read but
// can match nothing, so a list matches only if another of its ranges does. Text without digits
// gives no range.
TEST(StatusListTest, RangesAsTheMatchingReadsThem) {
  const struct {
    const char* list;
    std::vector<std::pair<int, int>> ranges;
    bool matches_any;
  } cases[] = {
      {"200", {{200, 200}}, true},
      {"200-299", {{200, 299}}, true},
      {"400-", {{400, 999}}, true},
      {"200,404;500-599", {{200, 200}, {404, 404}, {500, 599}}, true},
      {"999-100", {{999, 100}}, false},
      {"999-100,300", {{999, 100}, {300, 300}}, true},
      {"xyz", {}, false},
      {"", {}, false},
      {"200x300", {{200, 200}, {300, 300}}, true},
      {"200,,300", {{200, 200}}, true},  // an empty item ends the list
  };
  for (const auto& c : cases) {
    std::vector<std::pair<int, int>> ranges;
    for (const StatusRange& range : read_status_ranges(c.list)) ranges.emplace_back(range.lower, range.upper);
    EXPECT_EQ(ranges, c.ranges) << c.list;
    EXPECT_EQ(status_list_matches_any(c.list), c.matches_any) << c.list;
  }
}

// A chain of 40,000 actions is read in one pass, each rule holding only its
// own text.
TEST(ResponseChainTest, LongChainsCostTheirOwnLength) {
  std::string chain = "flush";
  for (int i = 1; i < 40000; ++i) chain += ",flush";
  std::vector<ResponseRule> rules;
  // Pointer and length are passed, so the text need not be measured again.
  parse_response_rule("500", GStr(chain.data(), chain.size()), &rules);
  ASSERT_EQ(rules.size(), 40000u);
  size_t held = 0;
  for (const ResponseRule& rule : rules) held += rule.action_text.GetLength();
  // Five characters a rule make 200,000. If every rule kept the rest of the chain behind it, the
  // sum would be near 4.8 billion.
  EXPECT_EQ(held, 40000u * 5);
}

// The keys are written out of order but read as A, b, c and Vol1, Vol2. As each section goes to
// the front of its list, the lists run backwards.
TEST_F(ConfigTest, SectionsGoToTheFrontOfTheirListInSortedOrder) {
  UseRegistry(std::string(kServiceKey) + SectionKey("b") + kMinimal + SectionKey("A") + kMinimal +
              SectionKey("Vol2") + Text("Volume", "[2]") + Text("URL", "null") + SectionKey("c") + kMinimal +
              SectionKey("Vol1") + Text("Volume", "[1]") + Text("URL", "null"));
  // Three active and two waiting sections.
  ASSERT_EQ(read_config("Fennor"), 5);
  std::string active;
  for (const auto& section : active_sections()) active += std::string(section->name.view()) + " ";
  EXPECT_EQ(active, "c b A ");
  std::string waiting;
  for (const auto& section : waiting_sections()) waiting += std::string(section->name.view()) + " ";
  EXPECT_EQ(waiting, "Vol2 Vol1 ");
  free_sections();
  EXPECT_TRUE(active_sections().empty());
  EXPECT_TRUE(waiting_sections().empty());
}

TEST_F(ConfigTest, InternalUrlsMustNameOneApplication) {
  ASSERT_EQ(ReadSection(kMinimal), "");
  // No value means that no section has an internal URL, which is not an error.
  EXPECT_FALSE(internal_app_name().has_value());

  // "Shop" and "SHOP" count as one application. Section N, with its "null" URL, comes first in the
  // active list and must be passed over.
  const std::string shop = std::string(kServiceKey) + SectionKey("A") + Text("Directory", "/a") +
                           Text("URL", "internal://Shop/a.zml") + SectionKey("B") + Text("Directory", "/b") +
                           Text("URL", "internal://SHOP/b.zml") + SectionKey("N") + kMinimal;
  free_sections();
  UseRegistry(shop);
  ASSERT_EQ(ReadConfigError(), "");
  const std::optional<GStr> application = internal_app_name();
  ASSERT_TRUE(application.has_value());
  EXPECT_EQ(*application, "SHOP");  // the first in list order: the last read

  free_sections();
  UseRegistry(shop + SectionKey("C") + Text("Directory", "/c") + Text("URL", "internal://Other/c.zml"));
  // The reader accepts two different applications; the conflict is raised only when the name is
  // asked for.
  ASSERT_EQ(ReadConfigError(), "");
  try {
    internal_app_name();
    ADD_FAILURE() << "two applications were accepted";
  } catch (const GStr& error) {
    EXPECT_EQ(error, "All internal URLs *must* use the same application name!");
  }
}

TEST_F(ConfigTest, StartLineNamesTheVersionsAndLogFileIsCut) {
  const std::string log = (dir_ / "start.log").string();
  UseRegistry(std::string(kServiceKey) + Text("Logfile", log) + "\n" + SectionKey("S") + kMinimal);
  ASSERT_EQ(ReadConfigError(), "");
  // Closing the log makes sure that the start line is in the file before it is read.
  close_log_file();
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  // The search begins at "] ", so what the log writes before that is left open. The closing
  // bracket right after the morvance version shows that no Windows version is named when the
  // registry has none.
  EXPECT_NE(text.str().find("] *** Fennor v 2.12.4 starting! (using morvance 3.2.13) ***\n"), std::string::npos)
      << text.str();

  free_sections();
  // The same log file is used again. The Windows version is put together from two numbers and a
  // text: 10, 0 and "19045" give "10.0.19045".
  UseRegistry(std::string(kServiceKey) + Text("Logfile", log) + "\n" + SectionKey("S") + kMinimal +
              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion]\n" +
              Dword("CurrentMajorVersionNumber", 10) + Dword("CurrentMinorVersionNumber", 0) +
              Text("CurrentBuildNumber", "19045"));
  ASSERT_EQ(ReadConfigError(), "");
  close_log_file();
  std::ifstream again(log);
  std::stringstream more;
  more << again.rdbuf();
  EXPECT_NE(more.str().find("starting! (using morvance 3.2.13, windows 10.0.19045) ***\n"), std::string::npos)
      << more.str();

  free_sections();
  // A name cut at 255 characters still lies in the test's folder.
  const std::string long_name = (dir_ / std::string(300, 'x')).string();
  UseRegistry(std::string(kServiceKey) + Text("Logfile", long_name) + "\n" + SectionKey("S") + kMinimal);
  set_log_level(-1);  // the start line is not written
  ASSERT_EQ(ReadConfigError(), "");
  EXPECT_EQ(global_config().log_file.GetLength(), 255u);
  EXPECT_EQ(global_config().log_file.view(), long_name.substr(0, 255));
  close_log_file();
}

}  // namespace
