// The engine settings: the value-name table, the load with its side effects
// (logon, shares, checks) and the derived paths.
#include "common/host/settings.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/base/errmsg.h"
#include "common/base/errorlog.h"
#include "common/base/exceptions.h"
#include "common/base/gassert.h"
#include "common/base/regkey.h"
#include "common/base/scramble.h"
#include "common/base/sysutil.h"
#include "common/com/scripthost.h"
#include "common/funcs/funcshost.h"
#include "common/host/global.h"
#include "platform/codepage.h"
#include "platform/files.h"
#include "platform/lasterror.h"
#include "platform/winerror.h"

namespace {

// The source name that Windows-function errors of this file report.
constexpr const char kSettingsSource[] = "settings";

// Ends in a backslash because EngineKeyPath appends the module's name directly.
constexpr const char kEngineKeyBase[] = "SOFTWARE\\Tolvo Software\\Morvance\\";
constexpr const char kDefaultSysinfoACL[] = "127.0.0.1";
// The placeholders stay in the paths that LogPath builds; nothing in the load replaces them.
constexpr const char kDefaultRequestLog[] = "request_%Y-%m.log";
constexpr const char kDefaultErrorLog[] = "error_%Y-%m.log";

// Value and subkey names starting with these characters are comments.
constexpr char kSkippedFirst[] = "_#;";

// Seconds a directory or file check, and a share's connection, may take.
constexpr int kCheckSeconds = 5;
constexpr int kMountSeconds = 30;
// Seconds each network step of a directory object may take.
constexpr uint32_t kDefaultADSITimeout = 30;

// Quota suffixes and their factors.
constexpr struct {
  char suffix;
  double factor;
} kQuotaSuffixes[] = {{'k', 1024.0}, {'m', 1048576.0}, {'g', 1073741824.0}};
// The largest value a uint32_t holds, kept as a double so that ParseQuota can compare before it
// converts.
constexpr double kQuotaMax = 4294967295.0;
// Equal to kQuotaMax as a number, so a quota of exactly 4294967295 bytes also means no limit.
constexpr uint32_t kNoQuotaLimit = 0xFFFFFFFF;

// The empty name is a registry key's unnamed default value, which is no setting of the engine.
bool IsSkippedName(const char* name) { return !*name || std::strchr(kSkippedFirst, *name); }

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// A path that starts with a separator or has a drive colon second.
bool IsAbsolutePath(const GStr& path) {
  // Only the first two characters count, so "C:data" is taken as absolute just like "C:\data" and
  // "\\server\share".
  return (!path.IsEmpty() && IsSeparator(path[0])) || (path.GetLength() > 1 && path[1] == ':');
}

GStr LocalMachinePath(const GStr& key_path, const char* name) {
  return GStr::Printf("HKEY_LOCAL_MACHINE\\%s\\%s", key_path.c_str(), name);
}

// Needs the key object whose opening failed, since the reason comes from its ErrorText. The
// exception is thrown as a pointer, as elsewhere in these settings, so a handler has to catch it
// by pointer.
[[noreturn]] void ThrowKeyError(const GStr& path, GRegKey& key) {
  refptr<GErrMsg> message = new GErrMsg('C', 1);
  message->SetParam("name", GStr::Printf("HKEY_LOCAL_MACHINE\\%s", path.c_str()));
  message->SetParam("reason", key.ErrorText());
  message->SetParam("user", GetTokenUserName(false, false));
  throw new GFatalExc(message.get(), true);
}

// Raises a C error about a checked path: C017 (directory) or C018 (file).
[[noreturn]] void ThrowInaccessible(int number, const char* kind, const GStr& path, const GStr& regval) {
  // The text in kind is the name of the message parameter that receives the path, "dir" or "file",
  // and so has to fit the number.
  refptr<GErrMsg> message = new GErrMsg('C', number);
  message->SetParam(kind, path);
  message->SetParam("regval", regval);
  message->SetParam("user", GetTokenUserName(false, false));
  throw new GFatalExc(message.get(), true);
}

}  // namespace

// How one value of the engine key is read and where it goes. A row has
// exactly one target: a text, a number or a flag.
struct GSettings::ValueRow {
  // Room for four spellings at most, as StoreValue stops only at the null that the unfilled
  // entries leave.
  const char* names[5];  // lower-case spellings, ended by null
  GStr GSettings::*text;
  // Whether the text names a file, directory or account (read as UTF-8).
  bool names_something;
  // The text a value of the wrong type gives.
  const char* wrong_type_text;
  // The member's present value is handed to the registry read as the fallback, so its default must
  // be set before the values are read.
  uint32_t GSettings::*number;
  bool GSettings::*flag;
};

// To add a setting, give its spellings in lower case and set exactly one of the three targets.
// StoreValue tests text, then number, and takes the flag without a test, so a row with no target
// would go through a null member pointer.
const GSettings::ValueRow GSettings::kValueRows[] = {
    {{"source directory"}, &GSettings::source_dir_, true, "", nullptr, nullptr},
    {{"trace options"}, nullptr, false, nullptr, &GSettings::trace_options_, nullptr},
    {{"strip whitespace"}, nullptr, false, nullptr, nullptr, &GSettings::strip_whitespace_},
    {{"datafile"}, &GSettings::datafile_, true, "", nullptr, nullptr},
    {{"auto reload", "autoreload", "auto_reload"}, nullptr, false, nullptr, nullptr, &GSettings::auto_reload_},
    {{"rrdtool", "rrdtool.exe", "rrd exe", "rrd_exe"}, &GSettings::rrdtool_, true, "", nullptr, nullptr},
    {{"log directory"}, &GSettings::log_dir_, true, "", nullptr, nullptr},
    {{"request log", "request_log", "requestlog"}, &GSettings::request_log_pattern_, true, "", nullptr, nullptr},
    {{"error log", "error_log", "errorlog"}, &GSettings::error_log_pattern_, true, "", nullptr, nullptr},
    {{"zivav ident"}, &GSettings::zivav_ident_, false, "", nullptr, nullptr},
    {{"run as", "runas", "run_as"}, &GSettings::run_as_, true, "", nullptr, nullptr},
    {{"rfs directory"}, &GSettings::rfs_dir_, true, "", nullptr, nullptr},
    {{"rfs quota"}, &GSettings::rfs_quota_text_, false, "", nullptr, nullptr},
    {{"shared directory"}, &GSettings::shared_dir_, true, "", nullptr, nullptr},
    {{"sysinfo acl"}, &GSettings::sysinfo_acl_, false, "localhost", nullptr, nullptr},
    {{"mounts"}, &GSettings::mounts_, true, "", nullptr, nullptr},
    {{"dns cache size"}, nullptr, false, nullptr, &GSettings::dns_cache_size_, nullptr},
    {{"gunzip max bytes"}, nullptr, false, nullptr, &GSettings::gunzip_max_bytes_, nullptr},
    {{"unzip max bytes"}, nullptr, false, nullptr, &GSettings::unzip_max_bytes_, nullptr},
    {{"sms mailslot"}, &GSettings::sms_mailslot_, true, "", nullptr, nullptr},
    {{"smtp timeout"}, nullptr, false, nullptr, &GSettings::smtp_timeout_, nullptr},
    {{"script time limit"}, nullptr, false, nullptr, &GSettings::script_time_limit_, nullptr},
    {{"script memory limit"}, nullptr, false, nullptr, &GSettings::script_memory_limit_, nullptr},
    {{"adsi bind dn"}, &GSettings::adsi_bind_dn_, false, "", nullptr, nullptr},
    {{"adsi bind password"}, &GSettings::adsi_bind_password_, false, "", nullptr, nullptr},
    {{"adsi timeout"}, nullptr, false, nullptr, &GSettings::adsi_timeout_, nullptr},
};

GStr EngineKeyPath(const GStr& module_name) {
  // Walks back to just behind the last separator: "C:\bin\app.dll" gives "app.dll". Without a
  // separator start reaches 0 and the whole name is used.
  size_t start = module_name.GetLength();
  while (start > 0 && !IsSeparator(module_name[start - 1])) --start;
  return kEngineKeyBase + module_name.Mid(start);
}

DBContextSettings ReadDBContextSettings(const GStr& engine_key, bool check) {
  DBContextSettings settings;
  settings.path = engine_key + "\\Database Contexts";
  GRegKey key(platform::HKEY_LOCAL_MACHINE, settings.path, false);
  if (!key.IsOpen() && check) ThrowKeyError(settings.path, key);
  // An explicit value wins, and the subkeys are then not even counted.
  settings.default_context = key.GetString("Default Context", "");
  if (!settings.default_context.IsEmpty()) return settings;
  std::vector<GStr> names;
  const int count = key.GetSubKeyCount();
  for (int index = 0; index < count; ++index) {
    const char* name = key.EnumKey(index);
    if (!name) break;
    if (!IsSkippedName(name)) names.push_back(name);
  }
  // Subkeys "_old" and "main" leave one name, so "main" becomes the default. With no subkey, or
  // with several and no check, the default stays empty.
  if (names.size() == 1) {
    settings.default_context = names[0];
  } else if (names.size() > 1 && check) {
    refptr<GErrMsg> message = new GErrMsg('C', 16);
    message->SetParam("name", LocalMachinePath(settings.path, "Default Context"));
    message->SetParam("type", "REG_SZ");
    throw new GFatalExc(message.get(), true);
  }
  return settings;
}

void ThrowMissingDataFile(const GStr& path, const GStr& description) {
  refptr<GErrMsg> message = new GErrMsg('C', 6);
  message->SetParam("file", path);
  message->SetParam("description", description);
  message->SetParam("user", GetTokenUserName(false, false));
  throw new GFatalExc(message.get(), true);
}

// run_as_enabled_ has to be set before Load runs, because Load decides by it whether to log on.
GSettings::GSettings(const GStr& module_name, bool check, bool run_as)
    : module_name_(module_name),
      run_as_enabled_(run_as),
      request_log_pattern_(kDefaultRequestLog),
      error_log_pattern_(kDefaultErrorLog),
      sysinfo_acl_(kDefaultSysinfoACL),
      sms_mailslot_(kDefaultSMSMailslot) {
  Load(check);
}

// The order matters: all values are read first, then the logon takes place, so that the shares and
// checks after it run under the impersonated account. The paths put together from several values
// come after the reading too, because the registry may list the values in any order.
void GSettings::Load(bool check) {
  const GStr path = EngineKeyPath(module_name_);
  GRegKey key(platform::HKEY_LOCAL_MACHINE, path, false);
  if (!key.IsOpen() && check) ThrowKeyError(path, key);
  key_path_ = path;
  // Setting these again lets a value that was removed from the registry fall back to its default
  // on a repeated load.
  sysinfo_acl_ = kDefaultSysinfoACL;
  request_log_pattern_ = kDefaultRequestLog;
  error_log_pattern_ = kDefaultErrorLog;
  sms_mailslot_ = kDefaultSMSMailslot;
  smtp_timeout_ = kDefaultSMTPTimeout;
  script_time_limit_ = 0;
  script_memory_limit_ = kDefaultScriptMemoryLimit;
  adsi_timeout_ = kDefaultADSITimeout;

  const int count = key.GetValueCount();
  for (int index = 0; index < count; ++index) {
    const char* enumerated = key.EnumValue(index);
    if (!enumerated) break;
    // Skipped names never reach the unknown-name error below, so a setting can be disabled by
    // renaming it, for example to "#RRDTool".
    if (IsSkippedName(enumerated)) continue;
    const GStr name(enumerated);
    // The lower-cased copy serves the table search; the original spelling is kept for the registry
    // read and the error text.
    GStr lower_name = name;
    lower_name.MakeLower();
    // StoreValue must stand first in the condition: it does the storing, and with the operands
    // swapped a load without check would store nothing.
    if (!StoreValue(key, name, lower_name) && check) {
      refptr<GErrMsg> message = new GErrMsg('C', 2);
      message->SetParam("name", LocalMachinePath(key_path_, name.c_str()));
      throw new GFatalExc(message.get(), true);
    }
  }

  // The present quota is passed along as the result for a text that holds no number.
  if (!rfs_quota_text_.IsEmpty()) rfs_quota_ = ParseQuota(rfs_quota_text_, rfs_quota_);
  if (!run_as_.IsEmpty() && run_as_enabled_) RunAs();
  if (!mounts_.IsEmpty()) MountShares();
  if (check) {
    CheckDirectory("Source Directory", source_dir_);
    CheckDirectory("Log Directory", log_dir_);
    CheckDirectory("RFS Directory", rfs_dir_);
    CheckDirectory("Shared Directory", shared_dir_);
    CheckFile("RRDtool", rrdtool_);
  }
  ResolveDataFile(check);

  DBContextSettings contexts = ReadDBContextSettings(key_path_, check);
  dbcontexts_key_ = contexts.path;
  default_context_ = contexts.default_context;

  // Needs the final log_dir_, which may have been listed after the patterns.
  request_log_ = LogPath(log_dir_, request_log_pattern_);
  error_log_ = LogPath(log_dir_, error_log_pattern_);
}

// Compares the name with each spelling of each row and stops at the first match. A known name
// gives true whatever type its value has, so only unknown names lead to C002.
bool GSettings::StoreValue(GRegKey& key, const GStr& name, const GStr& lower_name) {
  for (const ValueRow& row : kValueRows) {
    for (const char* const* spelling = row.names; *spelling; ++spelling) {
      if (lower_name != *spelling) continue;
      if (row.text) {
        // The fallback text applies to a value that is present with the wrong type; a value that
        // is absent never gets here and keeps the default from Load.
        this->*row.text = row.names_something ? key.GetPathString(name.c_str(), row.wrong_type_text)
                                              : key.GetString(name.c_str(), row.wrong_type_text);
      } else if (row.number) {
        this->*row.number = key.GetDWORD(name.c_str(), this->*row.number);
      } else {
        // Any number other than 0 switches the flag on.
        this->*row.flag = key.GetDWORD(name.c_str(), 0) != 0;
      }
      return true;
    }
  }
  return false;
}

platform::AdsOptions GSettings::GetADSIOptions() const {
  platform::AdsOptions options;
  options.bind_dn = adsi_bind_dn_.c_str();
  // The member keeps the password as the registry holds it; the plain text is made only for the
  // options handed out.
  options.bind_password = Unscramble(adsi_bind_password_, nullptr).c_str();
  options.timeout_seconds = adsi_timeout_;
  return options;
}

// "1.5g" gives 1.5 x 1073741824 = 1610612736, while "4g" gives 4294967296, one above the maximum,
// and so no limit. Fractions of a byte are cut off.
uint32_t GSettings::ParseQuota(const GStr& text, uint32_t previous) {
  double number = 0;
  char suffix = 0;
  // NaN has to be sorted out here, because it compares false with both limits below and would
  // reach the cast. An empty text makes sscanf return a negative number, which the test covers
  // too.
  if (std::sscanf(text.c_str(), "%lf%c", &number, &suffix) < 1 || std::isnan(number)) return previous;
  // Only the character directly after the number counts: "10 m" reads a space as its suffix and
  // stays 10. Without a suffix the 0 matches no row.
  for (const auto& row : kQuotaSuffixes) {
    if (static_cast<char>(codepage::ToLower1252(static_cast<unsigned char>(suffix))) == row.suffix) number *= row.factor;
  }
  // Must come before the cast, since converting a double outside the range of uint32_t is
  // undefined.
  if (number > kQuotaMax || number < 0) return kNoQuotaLimit;
  return static_cast<uint32_t>(number);
}

// "DOM\svc:a:b\c" gives the domain "DOM", the user "svc" and the password "a:b\c". The first colon
// is cut before the backslash is looked for, so a password may hold both characters.
GSettings::Account GSettings::SplitRunAs(const GStr& text) {
  Account account;
  GStr name = text;
  const long colon = text.Find(':');
  if (colon >= 0) {
    name = text.Left(static_cast<size_t>(colon));
    account.password = text.Mid(static_cast<size_t>(colon) + 1);
  }
  const long backslash = name.Find('\\');
  if (backslash >= 0) {
    account.domain = name.Left(static_cast<size_t>(backslash));
    account.user = name.Mid(static_cast<size_t>(backslash) + 1);
  } else {
    account.user = name;
  }
  return account;
}

void GSettings::RunAs() {
  const Account account = SplitRunAs(Unscramble(run_as_, nullptr));
  // Drops an impersonation left from an earlier load, so that the logon is made by the process's
  // own account.
  platform::RevertToSelf();
  auto token = std::make_unique<platform::LogonToken>();
  if (!platform::LogonUser(account.user.c_str(), account.domain.c_str(), account.password.c_str(), token.get())) {
    // A missing privilege is logged with the account's name and ends in the error raised further
    // down; any other logon failure is raised at once.
    if (platform::GetLastError() != platform::ERROR_PRIVILEGE_NOT_HELD) ThrowWinFuncError("LogonUser", kSettingsSource, __LINE__);
    LogError(GStr::Printf("Unable to run as %s%s%s, because the current process user lacks the \"Act as part of the "
                          "operating system\" right. ",
                          account.domain.c_str(), account.domain.IsEmpty() ? "" : "\\", account.user.c_str()));
    token.reset();
  }
  // Taken before the token is moved to its owner, as the unique_ptr is empty afterwards. The
  // pointer also tells below whether the logon succeeded.
  const platform::LogonToken* impersonated = token.get();
  // The engine receives only a real token. Otherwise this object stores the result, and a null
  // then clears the token it held.
  if (GGlobal* engine = GGlobal::Instance(); engine && token) {
    engine->SetRunAsToken(std::move(token));
  } else {
    runas_token_ = std::move(token);
  }
  if (!impersonated) {
    // Without a token there is nothing to impersonate: the missing
    // privilege is the reason.
    platform::SetLastError(platform::ERROR_PRIVILEGE_NOT_HELD);
    ThrowWinFuncError("ImpersonateLoggedOnUser", kSettingsSource, __LINE__);
  }
  if (!platform::ImpersonateLoggedOnUser(*impersonated)) ThrowWinFuncError("ImpersonateLoggedOnUser", kSettingsSource, __LINE__);
}

// Each line reads "share" or "share;credentials", where the credentials unscramble to "user" or
// "user:password". The shares are connected one after another, so three that do not answer may
// hold up the load for 90 seconds.
void GSettings::MountShares() const {
  const std::string_view text = mounts_.view();
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a line break runs to the end of the text; start then lies beyond the
    // size and the loop ends.
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    const size_t semicolon = line.find(';');
    // Without a semicolon the count is npos, and substr returns the whole line.
    const GStr share(line.substr(0, semicolon));
    GStr user;
    GStr password;
    if (semicolon != std::string_view::npos) {
      const GStr credentials = Unscramble(GStr(line.substr(semicolon + 1)), nullptr);
      const long colon = credentials.Find(':');
      // Only the first colon separates, so the password may hold more of them; without one the
      // password stays empty.
      user = colon >= 0 ? credentials.Left(static_cast<size_t>(colon)) : credentials;
      if (colon >= 0) password = credentials.Mid(static_cast<size_t>(colon) + 1);
    }
    MountShare(share.c_str(), user.c_str(), password.c_str(), kMountSeconds);
  }
}

void GSettings::CheckDirectory(const char* regval, const GStr& dir) const {
  // An unset directory passes. The time limit keeps an unreachable network path from blocking the
  // load.
  if (dir.IsEmpty() || IsDirectoryTimed(dir.c_str(), kCheckSeconds)) return;
  ThrowInaccessible(17, "dir", dir, LocalMachinePath(key_path_, regval));
}

void GSettings::CheckFile(const char* regval, const GStr& file) const {
  if (file.IsEmpty() || IsFileTimed(file.c_str(), kCheckSeconds)) return;
  ThrowInaccessible(18, "file", file, LocalMachinePath(key_path_, regval));
}

void GSettings::ResolveDataFile(bool check) {
  // With the source directory "/srv/app" the name "main.dat" becomes "/srv/app/main.dat". This
  // happens without check as well; a name of a single character is left as it is.
  if (!source_dir_.IsEmpty() && datafile_.GetLength() > 1 && !IsAbsolutePath(datafile_)) {
    datafile_ = source_dir_ + "/" + datafile_;
  }
  if (!check) return;
  // One of the two settings is enough: a source directory alone passes without a data file, and
  // only when both are empty is C007 raised.
  if (datafile_.IsEmpty()) {
    if (source_dir_.IsEmpty()) {
      refptr<GErrMsg> message = new GErrMsg('C', 7);
      throw new GFatalExc(message.get(), true);
    }
    return;
  }
  platform::FileFacts facts;
  unsigned error = platform::GetFileFacts(platform::NativePath(datafile_.view()), &facts);
  // A missing file may come back as a kind rather than an error, so it is turned into one and
  // reported with the system's text like other failures.
  if (!error && facts.kind == platform::FileKind::kMissing) error = platform::ERROR_FILE_NOT_FOUND;
  if (error) ThrowMissingDataFile(datafile_, GStr(platform::ErrorText(error)));
  // Catches a path that exists but is, for example, a directory, for which the system has given no
  // error.
  if (facts.kind != platform::FileKind::kRegular) ThrowMissingDataFile(datafile_, "Not a regular file");
}

// The directory "/var/log" and "error_%Y-%m.log" give "/var/log/error_%Y-%m.log". A pattern of
// fewer than two characters gives an empty path, as does a relative one without a log directory.
GStr GSettings::LogPath(const GStr& log_dir, const GStr& pattern) {
  if (pattern.GetLength() < 2) return GStr();
  if (IsAbsolutePath(pattern)) return pattern;
  return log_dir.IsEmpty() ? GStr() : log_dir + "/" + pattern;
}
