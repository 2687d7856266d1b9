// The engine settings read from the engine key: the value names and their
// spellings, values of the wrong type, the quota, the data file and log
// paths, the database contexts, the shares and the checks of a checked load.
#include "common/host/settings.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/base/scramble.h"
#include "common/base/sysutil.h"
#include "platform/lasterror.h"
#include "platform/winerror.h"
#include "tests/gstr_print.h"
#include "tests/host/settings_fixture.h"

namespace testing_support {
namespace {

using Getter = std::function<std::string(const GSettings&)>;

using testing_support::Str;

// Each row writes a single value under one spelling and reads it through the getter that belongs
// to it. Rows sharing a getter prove that spaces, underscores, joined words and letter case lead
// to the same setting.
TEST_F(SettingsTest, EverySpellingOfAValueNameIsRead) {
  const struct {
    const char* line_name;
    Getter get;
  } texts[] = {
      {"Source Directory", [](const GSettings& s) { return Str(s.GetSourceDir()); }},
      {"DataFile", [](const GSettings& s) { return Str(s.GetDataFile()); }},
      {"RRDtool", [](const GSettings& s) { return Str(s.GetRRDTool()); }},
      {"rrdtool.exe", [](const GSettings& s) { return Str(s.GetRRDTool()); }},
      {"rrd exe", [](const GSettings& s) { return Str(s.GetRRDTool()); }},
      {"RRD_EXE", [](const GSettings& s) { return Str(s.GetRRDTool()); }},
      {"Log Directory", [](const GSettings& s) { return Str(s.GetLogDir()); }},
      {"Request Log", [](const GSettings& s) { return Str(s.GetRequestLogPattern()); }},
      {"request_log", [](const GSettings& s) { return Str(s.GetRequestLogPattern()); }},
      {"RequestLog", [](const GSettings& s) { return Str(s.GetRequestLogPattern()); }},
      {"Error Log", [](const GSettings& s) { return Str(s.GetErrorLogPattern()); }},
      {"error_log", [](const GSettings& s) { return Str(s.GetErrorLogPattern()); }},
      {"ERRORLOG", [](const GSettings& s) { return Str(s.GetErrorLogPattern()); }},
      {"Zivav Ident", [](const GSettings& s) { return Str(s.GetZivavIdent()); }},
      {"Run As", [](const GSettings& s) { return Str(s.GetRunAs()); }},
      {"RunAs", [](const GSettings& s) { return Str(s.GetRunAs()); }},
      {"run_as", [](const GSettings& s) { return Str(s.GetRunAs()); }},
      {"RFS Directory", [](const GSettings& s) { return Str(s.GetRFSDir()); }},
      {"RFS Quota", [](const GSettings& s) { return Str(s.GetRFSQuotaText()); }},
      {"Shared Directory", [](const GSettings& s) { return Str(s.GetSharedDir()); }},
      {"Sysinfo ACL", [](const GSettings& s) { return Str(s.GetSysinfoACL()); }},
      {"Mounts", [](const GSettings& s) { return Str(s.GetMounts()); }},
  };
  for (const auto& test : texts) {
    // The leading slash matters for the data file: an absolute path comes back as written, while a
    // relative one could be joined to the source directory.
    UseKey(Text(test.line_name, "/value"));
    EXPECT_EQ("/value", test.get(*LoadUnchecked())) << test.line_name;
  }
  const struct {
    const char* line_name;
    std::function<uint32_t(const GSettings&)> get;
  } numbers[] = {
      {"Trace Options", [](const GSettings& s) { return s.GetTraceOptions(); }},
      {"Strip Whitespace", [](const GSettings& s) { return uint32_t{s.GetStripWhitespace()}; }},
      {"Auto Reload", [](const GSettings& s) { return uint32_t{s.GetAutoReload()}; }},
      {"AutoReload", [](const GSettings& s) { return uint32_t{s.GetAutoReload()}; }},
      {"AUTO_RELOAD", [](const GSettings& s) { return uint32_t{s.GetAutoReload()}; }},
      {"DNS Cache Size", [](const GSettings& s) { return s.GetDNSCacheSize(); }},
  };
  for (const auto& test : numbers) {
    // The value 1 suits flags and plain numbers alike, since the flag getters are widened to
    // uint32_t and true becomes 1.
    UseKey(Dword(test.line_name, 1));
    EXPECT_EQ(1u, test.get(*LoadUnchecked())) << test.line_name;
  }
}

// The key exists but holds no values, so what is read here comes from the settings object itself
// and not from the registry.
TEST_F(SettingsTest, DefaultsBeforeAnyValue) {
  UseKey("");
  const std::unique_ptr<GSettings> settings = LoadUnchecked();
  EXPECT_EQ(kEngineKey, Str(settings->GetKeyPath()));
  EXPECT_EQ("127.0.0.1", Str(settings->GetSysinfoACL()));
  EXPECT_EQ("request_%Y-%m.log", Str(settings->GetRequestLogPattern()));
  EXPECT_EQ("error_%Y-%m.log", Str(settings->GetErrorLogPattern()));
  EXPECT_EQ(0u, settings->GetRFSQuota());
  EXPECT_EQ(0u, settings->GetTraceOptions());
  EXPECT_EQ(0u, settings->GetDNSCacheSize()) << "the cache's own default";
}

// The bind password may be stored plain or scrambled and reaches the options as plain text either
// way. A timeout that is not set is 30 seconds, and the value names are matched in any letter
// case.
TEST_F(SettingsTest, TheDirectorySettingsReachTheDirectoryOptionsPlain) {
  const struct {
    std::string values;
    const char* dn;
    const char* password;
    uint32_t timeout;
  } rows[] = {
      {"", "", "", 30},
      {Text("ADSI Bind DN", "cn=admin,dc=example,dc=test") + Text("ADSI Bind Password", "plain-secret") +
           Dword("ADSI Timeout", 5),
       "cn=admin,dc=example,dc=test", "plain-secret", 5},
      {Text("adsi bind dn", "cn=web,dc=test") + Text("ADSI BIND PASSWORD", Scramble("kept-scrambled", nullptr).c_str()),
       "cn=web,dc=test", "kept-scrambled", 30},
  };
  for (const auto& row : rows) {
    UseKey(row.values);
    const platform::AdsOptions options = LoadUnchecked()->GetADSIOptions();
    EXPECT_EQ(options.bind_dn, row.dn) << row.values;
    EXPECT_EQ(options.bind_password, row.password) << row.values;
    EXPECT_EQ(options.timeout_seconds, row.timeout) << row.values;
  }
}

// Both slashes and backslashes separate components, even mixed in one name: "dir\sub/shop" ends in
// "shop" and gives the same key as the bare name.
TEST_F(SettingsTest, TheKeyEndsWithTheModuleNamesLastComponent) {
  for (const char* name : {"shop", "C:\\inetpub\\shop", "/usr/lib/shop", "dir\\sub/shop"}) {
    EXPECT_EQ(kEngineKey, Str(EngineKeyPath(name))) << name;
  }
}

TEST_F(SettingsTest, CommentNamesAndTheDefaultValueAreSkippedEvenWhenChecking) {
  // A checked load needs a source directory that exists and a usable default context. Both are
  // supplied so that the odd value names are the only thing that could make it fail.
  TempDir source("fennor_src_");
  // Names starting with an underscore, a hash or a semicolon count as comments. Without that rule
  // these three would raise C002, like the unknown name in the next test.
  UseKey(Text("Source Directory", source.path()) + Text("_note", "x") + Text("#old", "x") + Text(";off", "x") +
             "@=\"default\"\n",
         Contexts("", {"main"}));
  GSettings settings(kModuleName, true, false);
  EXPECT_EQ(source.path(), Str(settings.GetSourceDir()));
  // No default is named, so the only context becomes the default one.
  EXPECT_EQ("main", Str(settings.GetDefaultContext()));
}

TEST_F(SettingsTest, AnUnknownNameStopsOnlyACheckedLoad) {
  TempDir source("fennor_src_");
  UseKey(Text("Source Directory", source.path()) + Text("Bogus Value", "x"), Contexts("", {"main"}));
  const refptr<GErrMsg> message = CaughtMessage([] { GSettings(kModuleName, true, false); });
  EXPECT_EQ("C002", CodeText(message));
  // The parameter holds the full path with the root key and the value name, so the message points
  // at the exact entry to correct.
  EXPECT_EQ("HKEY_LOCAL_MACHINE\\" + std::string(kEngineKey) + "\\Bogus Value", ParamText(message, "name"));
  EXPECT_EQ(source.path(), Str(LoadUnchecked()->GetSourceDir()));
}

TEST_F(SettingsTest, ValuesOfTheWrongType) {
  // "auto reload" and "AutoReload" are two separate registry values for one setting. The first
  // holds a valid 1, the second has the wrong type, and the expected result is false: the badly
  // typed value switches the flag off instead of being passed over.
  UseKey(Dword("Source Directory", 1) + Dword("Sysinfo ACL", 1) + Dword("Run As", 1) + Text("Trace Options", "7") +
         Text("DNS Cache Size", "5") + Text("Strip Whitespace", "1") + Dword("auto reload", 1) +
         Binary("AutoReload", "\x01"));
  const std::unique_ptr<GSettings> settings = LoadUnchecked();
  EXPECT_EQ("", Str(settings->GetSourceDir()));
  EXPECT_EQ("", Str(settings->GetRunAs()));
  EXPECT_EQ("localhost", Str(settings->GetSysinfoACL()));
  EXPECT_EQ(0u, settings->GetTraceOptions()) << "a text keeps the number it had";
  EXPECT_EQ(0u, settings->GetDNSCacheSize()) << "a text keeps the number it had";
  EXPECT_FALSE(settings->GetStripWhitespace());
  EXPECT_FALSE(settings->GetAutoReload());
}

// A quota is a number with an optional k, m or g directly behind it, in powers of 1024: "1.5g" is
// 1.5 * 1073741824 = 1610612736. Fractions of a byte are cut off, so "3.9" gives 3. Unknown
// letters are ignored, and so is a suffix after a space: "1 g" is 1.
TEST_F(SettingsTest, QuotaTexts) {
  const struct {
    const char* text;
    uint32_t quota;
  } cases[] = {
      {"1.5g", 1610612736u}, {"10m", 10485760u}, {"10M", 10485760u},     {"2k", 2048u},
      {"5000000000", 0xFFFFFFFFu}, {"-1k", 0xFFFFFFFFu}, {"4294967295", 0xFFFFFFFFu}, {"4g", 0xFFFFFFFFu},
      {"3.9", 3u},           {"12x", 12u},       {"abc", 0u},             {"", 0u},
      {"nan", 0u},           {"NaN", 0u},        {"inf", 0xFFFFFFFFu},    {"-inf", 0xFFFFFFFFu},
      {"0", 0u},             {"1 g", 1u},
  };
  for (const auto& test : cases) {
    // Results outside 32 bits become 0xFFFFFFFF. "4g" is 4294967296, one more than fits, and
    // negative numbers such as "-1k" end at the same maximum rather than at 0.
    UseKey(Text("RFS Quota", test.text));
    EXPECT_EQ(test.quota, LoadUnchecked()->GetRFSQuota()) << test.text;
  }
  // The second argument is the quota to fall back on. In the loads above it was still 0, which is
  // why "abc" and "nan" gave 0 there.
  EXPECT_EQ(77u, GSettings::ParseQuota("none", 77)) << "no number keeps the previous quota";
  EXPECT_EQ(77u, GSettings::ParseQuota("nan", 77));
}

// A relative data file is appended to the source directory with a slash, and backslashes inside it
// stay as they are. A leading slash, a UNC prefix or a drive letter marks a path that is used
// unchanged, and so is a name of a single character.
TEST_F(SettingsTest, TheDataFileIsTakenInsideTheSourceDirectory) {
  const struct {
    const char* source;
    const char* datafile;
    const char* path;
  } cases[] = {
      {"/srv/site", "app.wad", "/srv/site/app.wad"},
      {"/srv/site", "sub\\app.wad", "/srv/site/sub\\app.wad"},
      {"/srv/site", "/x.wad", "/x.wad"},
      {"/srv/site", "\\\\server\\x.wad", "\\\\server\\x.wad"},
      {"/srv/site", "C:\\x.wad", "C:\\x.wad"},
      {"/srv/site", "a", "a"},
      {"", "app.wad", "app.wad"},
  };
  for (const auto& test : cases) {
    UseKey(Text("Source Directory", test.source) + Text("DataFile", test.datafile));
    EXPECT_EQ(test.path, Str(LoadUnchecked()->GetDataFile())) << test.source << " + " << test.datafile;
  }
}

// A relative pattern needs a log directory; without one the path is empty. Absolute patterns,
// including a leading backslash or a drive such as "D:", ignore the directory. A pattern of one
// character gives an empty path even with a directory, unlike the data file, where "a" is kept.
TEST_F(SettingsTest, LogPaths) {
  const struct {
    const char* log_dir;
    const char* pattern;
    const char* path;
  } cases[] = {
      {"", "request.log", ""},
      {"/var/log/shop", "request.log", "/var/log/shop/request.log"},
      {"/var/log/shop", "/elsewhere/r.log", "/elsewhere/r.log"},
      {"/var/log/shop", "\\elsewhere\\r.log", "\\elsewhere\\r.log"},
      {"/var/log/shop", "D:r.log", "D:r.log"},
      {"/var/log/shop", "r", ""},
      {"", "/abs.log", "/abs.log"},
  };
  for (const auto& test : cases) {
    // Both logs get the same pattern, so one table covers the request log and the error log.
    UseKey(Text("Log Directory", test.log_dir) + Text("Request Log", test.pattern) + Text("Error Log", test.pattern));
    const std::unique_ptr<GSettings> settings = LoadUnchecked();
    EXPECT_EQ(test.path, Str(settings->GetRequestLog())) << test.log_dir << " + " << test.pattern;
    EXPECT_EQ(test.path, Str(settings->GetErrorLog())) << test.log_dir << " + " << test.pattern;
  }
  UseKey(Text("Log Directory", "/logs"));
  // The date placeholders are still in the path at this point: loading joins the directory and the
  // pattern but does not fill in year and month.
  EXPECT_EQ("/logs/request_%Y-%m.log", Str(LoadUnchecked()->GetRequestLog())) << "the default patterns";
}

// With one usable context that one is the default; with several, "Default Context" has to name it.
// Subkeys starting with an underscore, a hash or a semicolon do not count, so the second row still
// has only "main". A contexts key without subkeys is accepted, while an absent key is an error.
TEST_F(SettingsTest, DatabaseContexts) {
  const std::string contexts_path = std::string(kEngineKey) + "\\Database Contexts";
  const struct {
    std::string sections;
    const char* code;  // of a checked read
    const char* default_context;
  } cases[] = {
      {Contexts("", {"main"}), "", "main"},
      {Contexts("", {"main", "_old", "#x", ";y"}), "", "main"},
      {Contexts("", {"main", "other"}), "C016", ""},
      {Contexts(Text("Default Context", "other"), {"main", "other"}), "", "other"},
      {Contexts("", {}), "", ""},
      {"", "C001", ""},
  };
  for (const auto& test : cases) {
    UseKey("", test.sections);
    // The unchecked read must get through every row without raising anything and leaves the
    // default empty where the checked read fails.
    const DBContextSettings unchecked = ReadDBContextSettings(kEngineKey, false);
    EXPECT_EQ(contexts_path, Str(unchecked.path));
    EXPECT_EQ(test.default_context, Str(unchecked.default_context)) << test.sections;
    // An empty code means the checked read has to succeed and give the same default as the
    // unchecked one.
    if (!*test.code) {
      EXPECT_EQ(test.default_context, Str(ReadDBContextSettings(kEngineKey, true).default_context));
      continue;
    }
    const refptr<GErrMsg> message = CaughtMessage([] { ReadDBContextSettings(kEngineKey, true); });
    EXPECT_EQ(test.code, CodeText(message)) << test.sections;
    // C016 names the value that would settle the choice, although it does not exist in the
    // registry; C001 names the key that could not be opened.
    const std::string expected_name = std::string(test.code) == "C016"
                                          ? "HKEY_LOCAL_MACHINE\\" + contexts_path + "\\Default Context"
                                          : "HKEY_LOCAL_MACHINE\\" + contexts_path;
    EXPECT_EQ(expected_name, ParamText(message, "name"));
  }
}

TEST_F(SettingsTest, TheEngineCopiesTheSettingsOnlyAfterASuccessfulLoad) {
  TempDir source("fennor_src_");
  UseKey(Text("Source Directory", source.path()) + Text("RFS Quota", "1k") + Text("Sysinfo ACL", "10.0.0.1") +
             Dword("Trace Options", 3) + Text("Zivav Ident", "people") + Dword("Strip Whitespace", 1) +
             Text("Log Directory", "/logs"),
         Contexts("", {"main"}));
  // Resetting first lets go of the fixture's engine before the new one is constructed. A plain
  // assignment would construct the new engine while the old one was still held.
  global_.reset();
  global_ = new GGlobal(nullptr, kModuleName);
  // The log is set by hand so that messages have a place to go until LoadSettings replaces it with
  // the path from the registry.
  global_->SetErrorLogSetting(log_path_.c_str());
  global_->LoadSettings();
  EXPECT_EQ(source.path(), Str(global_->GetSourceDir()));
  // The text "1k" arrives as 1 * 1024 bytes.
  EXPECT_EQ(1024u, global_->GetRFSQuota());
  EXPECT_EQ("10.0.0.1", Str(global_->GetSysinfoACL()));
  EXPECT_EQ(3u, global_->GetTraceOptions());
  EXPECT_EQ("people", Str(global_->GetZivavIdent()));
  EXPECT_TRUE(global_->GetStripWhitespace());
  EXPECT_EQ("main", Str(global_->GetDefaultContextName()));
  EXPECT_EQ(kEngineKey, Str(global_->GetRegKey()));
  EXPECT_EQ("/logs/request_%Y-%m.log", Str(global_->GetRequestLogSetting()));
  const std::string error_log = Str(global_->GetErrorLogSetting());
  // Without a module the source directory must exist: a missing one is
  // dropped.
  UseKey(Text("Source Directory", source / "missing") + Text("DataFile", "/x.wad") + Dword("Trace Options", 0x1000) +
         Text("Error Log", log_path_));
  // This second load on the same engine replaces the values of the first. "Error Log" has to name
  // the test's log again, because the first load moved the log to the default pattern under /logs,
  // where the warning about trace option 0x1000 would not be found.
  global_->LoadSettings();
  EXPECT_EQ("", Str(global_->GetSourceDir()));
  EXPECT_NE(std::string::npos, ErrorLog().find("Warning: tracing is using unbuffered writes - this can affect "
                                                "performance!"));
}

TEST_F(SettingsTest, AFailedLoadKeepsThePreviousSettings) {
  // A module makes the load a checked one.
  global_.reset();
  // Only a pointer that is not null is needed to stand for a module, so the address of a local int
  // is enough.
  int module = 0;
  refptr<GGlobal> engine = new GGlobal(&module, kModuleName);
  engine->SetErrorLogSetting(log_path_.c_str());
  engine->SetSourceDir("/before");
  engine->SetDefaultContextName("before");
  // Two things are wrong here, the missing directory and two contexts without a default. C017
  // shows that the directory is the one reported.
  UseKey(Text("Source Directory", "/no/such/dir"), Contexts("", {"a", "b"}));
  EXPECT_EQ("C017", CodeText(CaughtMessage([&] { engine->LoadSettings(); })));
  EXPECT_EQ("/before", Str(engine->GetSourceDir()));
  // Both values set beforehand survive, so nothing from the registry may be copied to the engine
  // until the whole load has succeeded.
  EXPECT_EQ("before", Str(engine->GetDefaultContextName()));
  engine.reset();
}

TEST_F(SettingsTest, TheChecksOfACheckedLoad) {
  TempDir source("fennor_src_");
  const std::string dir = source.path();
  // One plain file serves several rows: it exists but is no directory, which fails as "Log
  // Directory", and it is a readable file, which passes as "RRDtool" and "DataFile" in the load at
  // the end.
  WriteFile(source / "app.wad", "x");
  const std::string key = "HKEY_LOCAL_MACHINE\\" + std::string(kEngineKey);
  // Each row has one fault, so its code is unambiguous. The path is in the parameter "dir" for
  // C017 and in "file" for the others. "regval" uses the standard spelling of the name, so the
  // value written as "RRD EXE" is reported as "RRDtool"; it is empty for C006 and C007, which
  // expect no registry value.
  const struct {
    std::string values;
    const char* code;
    const char* path_param;
    std::string path;
    std::string regval;
  } cases[] = {
      {Text("Source Directory", dir + "/none"), "C017", "dir", dir + "/none", key + "\\Source Directory"},
      {Text("Source Directory", dir) + Text("Log Directory", dir + "/app.wad"), "C017", "dir", dir + "/app.wad",
       key + "\\Log Directory"},
      {Text("Source Directory", dir) + Text("RFS Directory", "/none"), "C017", "dir", "/none",
       key + "\\RFS Directory"},
      {Text("Source Directory", dir) + Text("Shared Directory", "/none"), "C017", "dir", "/none",
       key + "\\Shared Directory"},
      {Text("Source Directory", dir) + Text("RRD EXE", dir), "C018", "file", dir, key + "\\RRDtool"},
      {Text("Source Directory", dir) + Text("DataFile", "none.wad"), "C006", "file", dir + "/none.wad", ""},
      {Text("Source Directory", dir) + Text("DataFile", dir), "C006", "file", dir, ""},
      {"", "C007", "file", "", ""},
  };
  for (const auto& test : cases) {
    UseKey(test.values, Contexts("", {"main"}));
    const refptr<GErrMsg> message = CaughtMessage([] { GSettings(kModuleName, true, false); });
    EXPECT_EQ(test.code, CodeText(message)) << test.values;
    EXPECT_EQ(test.path, ParamText(message, test.path_param)) << test.values;
    EXPECT_EQ(test.regval, ParamText(message, "regval")) << test.values;
  }
  // For the tool the check is satisfied with an accessible file; it does not have to be a program.
  UseKey(Text("Source Directory", dir) + Text("DataFile", "app.wad") + Text("RRDtool", source / "app.wad"),
         Contexts("", {"main"}));
  EXPECT_EQ(dir + "/app.wad", Str(GSettings(kModuleName, true, false).GetDataFile()));
}

// The full text of the message a checked load of the engine key raises,
// without its title line.
std::string CheckedLoadText(const char* module_name = kModuleName) {
  const std::string text = Str(CaughtMessage([&] { GSettings(module_name, true, false); })->FullText());
  return text.substr(text.find('\n') + 1);
}

TEST_F(SettingsTest, TheTextsOfTheConfigurationErrors) {
  const std::string user = Str(GetTokenUserName(false, false));
  const std::string key = "HKEY_LOCAL_MACHINE\\" + std::string(kEngineKey);
  // This key has no contexts subkey, which would itself be an error in a checked load, yet the
  // directory is what gets reported: the path checks come first.
  UseKey(Text("Source Directory", "/none"));
  EXPECT_EQ("The directory '/none'\nspecified by the registry value '" + key +
                "\\Source Directory'\ncannot be accessed.\nRunning as user: " + user,
            CheckedLoadText());
  // Neither a source directory nor a data file is set here, so the tool is also checked before
  // that rule is applied.
  UseKey(Text("RRDtool", "/none/rrdtool"));
  EXPECT_EQ("The file '/none/rrdtool'\nspecified by the registry value '" + key +
                "\\RRDtool'\ncannot be accessed.\nRunning as user: " + user,
            CheckedLoadText());
  UseKey(Text("DataFile", "/none.wad"));
  EXPECT_EQ("The specified application datafile '/none.wad' cannot be read.\nReason: " +
                platform::ErrorText(platform::ERROR_FILE_NOT_FOUND) + "\nRunning as user: " + user,
            CheckedLoadText());
  // The contexts are present this time, so their absence cannot be the error that is raised.
  UseKey("", Contexts("", {"main"}));
  EXPECT_EQ("At least one of the registry-values 'Source Directory' or 'DataFile' must be set.",
            CheckedLoadText());
  // The registry file holds only the key of "shop", so the key of "other" cannot be opened. The
  // reason is taken from the message itself and put into the expected text, which leaves its
  // wording open.
  const refptr<GErrMsg> missing = CaughtMessage([] { GSettings("other", true, false); });
  EXPECT_EQ("C001", CodeText(missing));
  EXPECT_NE("", ParamText(missing, "reason"));
  EXPECT_EQ("Cannot open the registry key 'HKEY_LOCAL_MACHINE\\SOFTWARE\\Tolvo Software\\Morvance\\other': " +
                ParamText(missing, "reason") + ".\nRunning as user: " + user,
            CheckedLoadText("other"));
}

TEST_F(SettingsTest, AMalformedRegistryFileIsC001NamingTheFileAndLine) {
  const std::string path = registry_dir_ / "broken.reg";
  // The key on the third line, after the header and an empty line, lacks its closing bracket.
  // UseKey would write a well-formed key, so the file and the environment variable are set here
  // directly.
  WriteFile(path, "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\n\"x\"=\"y\"\n");
  ScopedEnv registry("FENNOR_REGISTRY", path);
  const refptr<GErrMsg> message = CaughtMessage([] { GSettings(kModuleName, true, false); });
  EXPECT_EQ("C001", CodeText(message));
  const std::string reason = ParamText(message, "reason");
  EXPECT_NE(std::string::npos, reason.find(path)) << reason;
  EXPECT_NE(std::string::npos, reason.find("3")) << reason;
}

TEST_F(SettingsTest, AnUncheckedLoadSkipsEverythingButLogonErrors) {
  // An unknown name, a missing directory, a missing tool, a missing data file and two contexts
  // without a default: in a checked load each of them would raise an error, here none does.
  UseKey(Text("Bogus", "x") + Text("Source Directory", "/none") + Text("RRDtool", "/none") +
             Text("DataFile", "/none.wad"),
         Contexts("", {"a", "b"}));
  const std::unique_ptr<GSettings> settings = LoadUnchecked();
  EXPECT_EQ("/none.wad", Str(settings->GetDataFile()));
  EXPECT_EQ("", Str(settings->GetDefaultContext()));
  UseKey(Text("Bogus", "x") + Text("Run As", "no_such_account_fennor:pw"));
  // The second argument still turns the checks off, but the third asks for the logon. Its failure
  // is raised while the unknown name beside it stays ignored.
  const refptr<GErrMsg> message = CaughtMessage([] { GSettings(kModuleName, false, true); });
  EXPECT_EQ("W017", CodeText(message));
  EXPECT_EQ("LogonUser", ParamText(message, "winfunc"));
}

// The colon is looked for first, so a password may contain colons and backslashes: ".\a\b:c\d"
// splits into ".\a\b" and "c\d", then the left part into the domain "." and the user "a\b".
// Without a backslash the domain is empty, without a colon the password is.
TEST_F(SettingsTest, RunAsTextsSplitAtTheFirstColonThenTheFirstBackslash) {
  const struct {
    const char* text;
    const char* domain;
    const char* user;
    const char* password;
  } cases[] = {
      {"nobody", "", "nobody", ""},           {"nobody:secret", "", "nobody", "secret"},
      {"HOST\\nobody:a:b", "HOST", "nobody", "a:b"}, {".\\a\\b:c\\d", ".", "a\\b", "c\\d"},
      {":pw", "", "", "pw"},                  {"", "", "", ""},
  };
  for (const auto& test : cases) {
    const GSettings::Account account = GSettings::SplitRunAs(test.text);
    EXPECT_EQ(test.domain, Str(account.domain)) << test.text;
    EXPECT_EQ(test.user, Str(account.user)) << test.text;
    EXPECT_EQ(test.password, Str(account.password)) << test.text;
  }
}

// Records the shares the settings connect, answering with a code per share.
class MountRecorder {
 public:
  MountRecorder() {
    // Only the connecting of shares is replaced; the other calls keep what a fresh
    // TimedWorkerCalls holds.
    TimedWorkerCalls calls;
    calls.connect_share = [this](const std::string& share, const std::string& user, const std::string& password) {
      // The lock allows the call to arrive on a different thread from the one that reads the list.
      std::lock_guard<std::mutex> hold(lock_);
      mounts_.push_back(share + "|" + user + "|" + password);
      return share.find("broken") != std::string::npos ? platform::ERROR_ACCESS_DENIED : 0u;
    };
    SetTimedWorkerCallsForTest(calls);
  }
  // The installed function holds a pointer to this object, so the default calls must be back in
  // place before the object is gone.
  ~MountRecorder() { SetTimedWorkerCallsForTest(TimedWorkerCalls()); }
  // Returns a copy made under the lock, so the caller can compare it while further calls come in.
  std::vector<std::string> mounts() {
    std::lock_guard<std::mutex> hold(lock_);
    return mounts_;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> mounts_;
};

// A string value line written in hex ("name"=hex(1):, UTF-16LE with its
// NUL), which can hold line feeds.
std::string HexText(const std::string& name, const std::string& text) {
  std::string utf16;
  // Each character becomes itself and a zero byte, which is UTF-16LE for ASCII text only. "A"
  // gives the bytes 41 00 and then 00 00 for the end. The braces matter: with parentheses the
  // string constructor would take the first argument as a count.
  for (char c : text + '\0') utf16 += std::string{c, '\0'};
  return "\"" + name + "\"=hex(1):" + HexBytes(utf16) + "\n";
}

TEST_F(SettingsTest, EveryShareOfMountsIsConnectedAndAFailureOnlyLogged) {
  // Declared before the settings, so the replaced call is in place when the load starts.
  MountRecorder recorder;
  const GStr scrambled = Scramble("carol:s3:cret", nullptr);
  // Every line is a share, optionally followed by a semicolon and its account. The failing share
  // comes first to show that the later ones are still connected. The empty line and "/local",
  // which is no share path, must not lead to a call.
  UseKey(HexText("Mounts", "\\\\srv\\broken;bob:pw\n\n\\\\srv\\docs;" + Str(scrambled) + "\n\\\\srv\\open\n/local;x"));
  const std::unique_ptr<GSettings> settings = LoadUnchecked();
  // The scrambled account is unscrambled before it is split at its first colon, so the password
  // keeps its own colon: "s3:cret". A share without an account is connected with an empty user and
  // password.
  EXPECT_EQ((std::vector<std::string>{"\\\\srv\\broken|bob|pw", "\\\\srv\\docs|carol|s3:cret", "\\\\srv\\open||"}),
            recorder.mounts());
  EXPECT_NE(std::string::npos, ErrorLog().find("\\\\srv\\broken")) << ErrorLog();
}

}  // namespace
}  // namespace testing_support
