// Directory objects through pages, against the private OpenLDAP server of
// tests/fixtures/slapd: com::adsgetobject binds to an entry whose members
// follow its schema class (or the interface the page names), reads its
// attributes (text as UTF-8 on the wire, ANSI in the page), changes it
// only with SetInfo (checked with ldapsearch), and fails with the
// directory's own text, never with the bind password; the schema is read
// once for the objects of one connection (searches counted by a relay
// before the server); servers that misbehave end in the page's error
// within the time-out.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/base/tracer.h"
#include "common/host/global.h"
#include "platform/adsi.h"
#include "tests/code_page_1252.h"
#include "tests/fixture_process.h"
#include "tests/ldap_server.h"
#include "tests/page/page_runner.h"
#include "tests/temp_dir.h"

namespace {

using testing_support::LdapPort;
using testing_support::LdapServerValues;
using testing_support::PageRun;

constexpr char kAlice[] = "cn=alice,ou=people,dc=example,dc=test";
constexpr char kBob[] = "cn=bob,ou=people,dc=example,dc=test";
constexpr char kCarol[] = "cn=carol,ou=people,dc=example,dc=test";
constexpr char kCarolDescription[] = "Third user";

// The page text that puts the directory object of dn into u, with the
// interface name when one is given.
std::string Bind(const std::string& dn, const std::string& interface_name = "") {
  const std::string path = "'LDAP://127.0.0.1:" + LdapPort() + "/" + dn + "'";
  return "${u = com::adsgetobject(" + path + (interface_name.empty() ? "" : ", '" + interface_name + "'") + ")}";
}

// Each test runs pages on an engine of its own, anonymous with no kept
// connection.
class LdapPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (LdapPort().empty()) GTEST_SKIP() << "no directory server (FENNOR_LDAP_PORT)";
    runner_ = std::make_unique<testing_support::PageRunner>();
    platform::SetAdsOptions(platform::AdsOptions{});
    platform::CloseIdleAdsConnections(true);
  }
  void TearDown() override {
    platform::SetAdsOptions(platform::AdsOptions{});
    platform::CloseIdleAdsConnections(true);
  }

  PageRun Run(const std::string& text) { return runner_->RunText(text); }

  std::unique_ptr<testing_support::PageRunner> runner_;
};

TEST_F(LdapPageTest, AUserEntryIsReadByNameClassAndAttribute) {
  // Other tests change the description: the server's own value counts.
  const PageRun run = Run(Bind(kBob) + "${u.Name}|${u.Class}|${u.Get('mail')}|${u.GET('Description')}");
  EXPECT_EQ(run.Outcome(), "cn=bob|inetOrgPerson|bob@example.test|" + LdapServerValues(kBob, "description").at(0));
}

TEST_F(LdapPageTest, AMultiValuedAttributeIsAnArray) {
  const PageRun run = Run(Bind(kAlice) + "${t = u.Get('telephoneNumber')}${length(t)}|${t[0]}|${t[1]}|${t[2]}");
  const std::vector<std::string> values = LdapServerValues(kAlice, "telephoneNumber");
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(run.Outcome(), "3|" + values[0] + "|" + values[1] + "|" + values[2]);
}

TEST_F(LdapPageTest, TheSchemaClassOrTheNamedInterfaceGivesTheMembers) {
  struct Case {
    const char* interface_name;  // "" for none
    const char* page;
    const char* outcome;
  };
  // The class lists the interface's properties: IADs' six read-only ones,
  // with IADsUser's six read and six write ones more.
  const Case cases[] = {
      {"", "${com::interfacename(u)}|${length(com::properties(u))}|${u.FullName}|${u.EmailAddress}",
       "IADsUser|18|bob|bob@example.test"},
      {"IADsUser", "${com::interfacename(u)}|${length(com::properties(u))}|${u.FullName}", "IADsUser|18|bob"},
      {"IADs", "${com::interfacename(u)}|${length(com::properties(u))}|${u.Get('mail')}",
       "IADs|6|bob@example.test"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run(Bind(kBob, c.interface_name) + c.page).Outcome(), c.outcome) << c.interface_name;
  }
  // A schema class's primary interface decides only for user classes.
  EXPECT_EQ(Run(Bind("ou=people,dc=example,dc=test") + "${com::interfacename(u)}|${length(com::properties(u))}")
                .Outcome(),
            "IADs|6");
}

TEST_F(LdapPageTest, PutChangesTheEntryOnlyWithSetInfo) {
  platform::SetAdsOptions(
      platform::AdsOptions{testing_support::kLdapAdminDn, testing_support::kLdapAdminPassword, 30});
  const std::string put = Bind(kCarol) + "${u.Put('description', 'Changed by a page')}";
  EXPECT_EQ(Run(put + "${u.Get('description')}").Outcome(), "Changed by a page");
  EXPECT_EQ(LdapServerValues(kCarol, "description"), std::vector<std::string>{kCarolDescription});
  EXPECT_EQ(Run(put + "${u.SetInfo()}done").Outcome(), "done");
  EXPECT_EQ(LdapServerValues(kCarol, "description"), std::vector<std::string>{"Changed by a page"});
  EXPECT_EQ(Run(Bind(kCarol) + "${u.Description = '" + kCarolDescription + "'}${u.SetInfo()}done").Outcome(),
            "done");
  EXPECT_EQ(LdapServerValues(kCarol, "description"), std::vector<std::string>{kCarolDescription});
}

// Pages hold text in the ANSI code page, here Windows-1252; the directory
// holds UTF-8.
class LdapPageCp1252Test : public testing_support::CodePage1252<LdapPageTest> {};

TEST_F(LdapPageCp1252Test, TextIsUtf8OnTheWireAndAnsiInPages) {
  platform::SetAdsOptions(
      platform::AdsOptions{testing_support::kLdapAdminDn, testing_support::kLdapAdminPassword, 30});
  const std::string ansi = "Zo\xEB M\xFCller \x80";
  const std::string utf8 = "Zo\xC3\xAB M\xC3\xBCller \xE2\x82\xAC";
  EXPECT_EQ(Run(Bind(kCarol) + "${u.Put('description', '" + ansi + "')}${u.SetInfo()}done").Outcome(), "done");
  EXPECT_EQ(LdapServerValues(kCarol, "description"), std::vector<std::string>{utf8});
  // The page's output writes the euro sign (0x80) as its character
  // reference.
  const std::string written = "Zo\xEB M\xFCller &#8364;";
  EXPECT_EQ(Run(Bind(kCarol) + "${u.Get('description')}|${u.Description}").Outcome(), written + "|" + written);
  EXPECT_EQ(Run(Bind(kCarol) + "${u.Description = '" + kCarolDescription + "'}${u.SetInfo()}done").Outcome(),
            "done");
  EXPECT_EQ(LdapServerValues(kCarol, "description"), std::vector<std::string>{kCarolDescription});
}

// Octet strings (a JPEG photo, a certificate asked for with the binary
// option, an audio value of every byte) cross as arrays of bytes: the page
// sees binary values of exactly the bytes the server holds, and writing
// them to another entry stores the same bytes. ldapmodify and ldapsearch,
// clients independent of the program's own, put them there and read them.
TEST_F(LdapPageTest, OctetStringsCrossAsBinaryValues) {
  const testing_support::TempDir folder;
  std::string photo = "\xFF\xD8\xFF\xE0";
  for (uint32_t i = 0, x = 7; i < 1024; ++i, x = x * 1103515245u + 12345u) photo += static_cast<char>(x >> 16);
  std::string every;
  for (int i = 0; i < 256; ++i) every += static_cast<char>(i);
  testing_support::ProgramSucceeds({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", folder / "key.pem",
                                   "-subj", "/CN=fennor-test", "-days", "2", "-outform", "DER", "-out", folder / "cert.der"});
  const std::string certificate = testing_support::ReadFile(folder / "cert.der");
  ASSERT_GT(certificate.size(), 100u);
  struct Attribute {
    const char* name;
    std::string bytes;
  } const attributes[] = {{"jpegPhoto", photo}, {"userCertificate;binary", certificate}, {"audio", every}};
  const auto ldapmodify = [](const std::string& file) {
    testing_support::ProgramSucceeds({"ldapmodify", "-x", "-D", testing_support::kLdapAdminDn, "-w",
                                      testing_support::kLdapAdminPassword, "-H", "ldap://127.0.0.1:" + LdapPort(), "-f", file});
  };
  // The values go to bob from outside; carol is to receive them from a page.
  std::string put = std::string("dn: ") + kBob + "\nchangetype: modify\n";
  std::string cleared = std::string("dn: ") + kCarol + "\nchangetype: modify\n";
  std::string expected;
  std::string page = Bind(kBob);
  std::string copy = Bind(kBob) + "${v = com::adsgetobject('LDAP://127.0.0.1:" + LdapPort() + "/" + kCarol + "')}";
  for (const Attribute& attribute : attributes) {
    const std::string file = folder / (std::string(attribute.name).substr(0, 8) + ".bin");
    testing_support::WriteFile(file, attribute.bytes);
    put += std::string("replace: ") + attribute.name + "\n" + attribute.name + ":< file://" + file + "\n-\n";
    cleared += std::string("replace: ") + attribute.name + "\n-\n";
    page += std::string("${b = u.Get('") + attribute.name + "')}${typeof(b)}:${length(b)}:${base64_encode(b)}|";
    expected += "binary:" + std::to_string(attribute.bytes.size()) + ":" +
                testing_support::ProgramOutput({"base64", "-w0", file}) + "|";
    copy += std::string("${v.Put('") + attribute.name + "', u.Get('" + attribute.name + "'))}";
  }
  testing_support::WriteFile(folder / "put.ldif", put);
  testing_support::WriteFile(folder / "cleared.ldif", cleared);
  ldapmodify(folder / "put.ldif");
  for (const Attribute& attribute : attributes) {
    ASSERT_EQ(LdapServerValues(kBob, attribute.name), std::vector<std::string>{attribute.bytes}) << attribute.name;
  }
  // base64_encode breaks its lines, which the page writes as references.
  std::string outcome = Run(page).Outcome();
  for (size_t at; (at = outcome.find("&#13;&#10;")) != std::string::npos;) outcome.erase(at, 10);
  EXPECT_EQ(outcome, expected);

  platform::SetAdsOptions(
      platform::AdsOptions{testing_support::kLdapAdminDn, testing_support::kLdapAdminPassword, 30});
  EXPECT_EQ(Run(copy + "${v.SetInfo()}done").Outcome(), "done");
  for (const Attribute& attribute : attributes) {
    EXPECT_EQ(LdapServerValues(kCarol, attribute.name), std::vector<std::string>{attribute.bytes}) << attribute.name;
  }
  // Octet strings are the same value only byte for byte: "a" is added
  // beside "A".
  EXPECT_EQ(Run(Bind(kCarol) + "${u.PutEx(2, 'audio', base64_decode('QQ=='))}${u.PutEx(3, 'audio', "
                "base64_decode('YQ=='))}${u.SetInfo()}done")
                .Outcome(),
            "done");
  std::vector<std::string> audio = LdapServerValues(kCarol, "audio");
  std::sort(audio.begin(), audio.end());
  EXPECT_EQ(audio, (std::vector<std::string>{"A", "a"}));
  ldapmodify(folder / "cleared.ldif");
  EXPECT_TRUE(LdapServerValues(kCarol, "jpegPhoto").empty());
}

TEST_F(LdapPageTest, FailuresCarryTheDirectorysOwnText) {
  // An attribute the entry lacks is the member call's error.
  const PageRun absent = Run(Bind(kBob) + "${u.Get('pager')}");
  EXPECT_EQ(absent.Code(), "S014");
  EXPECT_EQ(absent.Param("code"), "0x8000500D");

  const PageRun anonymous = Run(Bind(kCarol) + "${u.Put('description', 'x')}${u.SetInfo()}");
  EXPECT_EQ(anonymous.Code(), "S014");
  EXPECT_NE(anonymous.Param("description").find("modifications require authentication"), std::string::npos)
      << anonymous.Param("description");
  EXPECT_EQ(LdapServerValues(kCarol, "description"), std::vector<std::string>{kCarolDescription});

  platform::SetAdsOptions(platform::AdsOptions{testing_support::kLdapAdminDn, "not-the-password", 30});
  const PageRun refused = Run(Bind(kBob) + "${u.Name}");
  EXPECT_EQ(refused.Code(), "S017");
  EXPECT_EQ(refused.Param("winfunc"), "ADsGetObject");
  EXPECT_NE(refused.Param("description").find("Invalid credentials"), std::string::npos)
      << refused.Param("description");
  EXPECT_EQ(refused.Param("description").find("not-the-password"), std::string::npos);
}

// Every text the engine wrote beneath folder (its error log and traces).
std::string WrittenBeneath(const std::string& folder) {
  std::string written;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file() && entry.path().extension() != ".zml") {
      written += testing_support::ReadFile(entry.path().string());
    }
  }
  return written;
}

TEST_F(LdapPageTest, AWrongPasswordIsNeverWrittenToALogOrTrace) {
  const std::string password = "wrong-secret-4711";
  const std::string folder = std::filesystem::path(runner_->SourceDir()).parent_path().string();
  runner_->Engine().SetLogDirectory(folder.c_str());
  runner_->Engine().SetTraceOptions(kTraceScopes | kTraceMessages | kTracePrintf | kTraceLines);
  platform::SetAdsOptions(platform::AdsOptions{testing_support::kLdapAdminDn, password, 30});
  const PageRun refused = Run(Bind(kBob) + "${u.Name}");
  runner_->Engine().SetTraceOptions(0);
  EXPECT_EQ(refused.Code(), "S017");
  const std::string written = WrittenBeneath(folder);
  // The trace saw the call and the log its failure: the search is not blind.
  EXPECT_NE(written.find("com_adsgetobject"), std::string::npos) << written;
  EXPECT_NE(written.find("Invalid credentials"), std::string::npos) << written;
  EXPECT_EQ(written.find(password), std::string::npos) << written;
}

// Servers that never answer, answer random bytes, close after the bind,
// send an entry that does not decode or fall silent after the first entry:
// each page ends in its error with the directory's text (once the time-out,
// 1 s, passes for the silent ones); a failure while the schema class is
// sought is no error, and the object's own type information gives its
// members.
TEST_F(LdapPageTest, MisbehavingServersEndInTheCallsErrorWithinTheTimeOut) {
  const struct {
    const char* mode;
    const char* page;
    const char* code;  // "" for a page that ends well
    const char* text;  // in the description, or the page's output
  } rows[] = {
      {"silent", "${u = com::adsgetobject(p)}", "S017", "Timed out"},
      // Random bytes fail as a broken connection, a decoding error or an
      // answer announced past the cap: some text, whichever it is.
      {"garbage", "${u = com::adsgetobject(p)}", "S017", ""},
      {"bindclose", "${u = com::adsgetobject(p)}", "S017", "Can't contact LDAP server"},
      // An entry that does not decode is refused whole, never read in part.
      {"badentry", "${u = com::adsgetobject(p, 'IADs')}${u.Name}", "S017", "Decoding error"},
      {"stall", "${u = com::adsgetobject(p, 'IADs')}${u.Name}${u.GetInfo()}", "S014", "Timed out"},
      {"stall", "${u = com::adsgetobject(p)}${com::interfacename(u)}|${u.Name}|${u.Class}", "",
       "IADs|ou=stalled|organizationalUnit"},
  };
  for (const auto& row : rows) {
    testing_support::FixtureProcess server("ldapfaults.py", {row.mode});
    platform::SetAdsOptions(platform::AdsOptions{"", "", 1});
    const PageRun run =
        Run("${p = 'LDAP://127.0.0.1:" + std::to_string(server.port()) + "/ou=stalled'}" + row.page);
    if (*row.code) {
      EXPECT_EQ(run.Code(), row.code) << row.mode;
      EXPECT_NE(run.Param("description").find(row.text), std::string::npos)
          << row.mode << ": " << run.Param("description");
      EXPECT_FALSE(run.Param("description").empty()) << row.mode;
      EXPECT_EQ(run.Param("winfunc"), std::string(row.code) == "S017" ? "ADsGetObject" : "") << row.mode;
    } else {
      EXPECT_EQ(run.CodeOrOutput(), row.text) << row.mode << ": " << run.Param("description");
    }
    platform::SetAdsOptions(platform::AdsOptions{});
    platform::CloseIdleAdsConnections(true);
  }
}

// The lines of a relay's search log that name base.
size_t SearchesOf(const std::string& log, const std::string& base) {
  const std::string searches = testing_support::ReadFile(log);
  const std::string line = "search " + base + "\n";
  size_t count = 0;
  for (size_t at = 0; (at = searches.find(line, at)) != std::string::npos; at += line.size()) {
    if (at == 0 || searches[at - 1] == '\n') ++count;
  }
  return count;
}

TEST_F(LdapPageTest, TheSchemaIsReadOncePerConnection) {
  testing_support::TempDir folder;
  const std::string log = folder.path() + "/searches";
  testing_support::FixtureProcess relay("ldapwatch.py", {LdapPort(), log});
  const std::string server = "LDAP://127.0.0.1:" + std::to_string(relay.port()) + "/";
  auto bind = [&](const std::string& dn) {
    return Run("${u = com::adsgetobject('" + server + dn + "')}${com::interfacename(u)}").Outcome();
  };
  // Entries of user classes and of others, each given the members of its
  // schema class, through one kept connection.
  const struct {
    const char* dn;
    const char* interface_name;
  } rows[] = {
      {kAlice, "IADsUser"},
      {kBob, "IADsUser"},
      {"ou=people,dc=example,dc=test", "IADs"},
      {kCarol, "IADsUser"},
      {"ou=devices,dc=example,dc=test", "IADs"},
      {"dc=example,dc=test", "IADs"},
  };
  for (const auto& row : rows) EXPECT_EQ(bind(row.dn), row.interface_name) << row.dn;
  for (const auto& row : rows) EXPECT_EQ(SearchesOf(log, row.dn), 1u) << row.dn;
  EXPECT_EQ(SearchesOf(log, "cn=Subschema"), 1u);
  // The classes go with their connection: the next one reads them again.
  platform::CloseIdleAdsConnections(true);
  EXPECT_EQ(bind(kBob), "IADsUser");
  EXPECT_EQ(SearchesOf(log, "cn=Subschema"), 2u);
}

}  // namespace
