// GSettings: the engine's configuration as the registry holds it, read
// afresh each time the engine (re)loads its settings. The engine copies the
// values only after a load succeeded, so a failed load leaves its previous
// settings in place.
#pragma once

#include <cstdint>
#include <memory>

#include "common/base/gstr.h"
#include "common/base/refptr.h"
#include "platform/adsi.h"
#include "platform/logon.h"

class GRegKey;

// The engine key's path below HKEY_LOCAL_MACHINE for a module name:
// "SOFTWARE\Tolvo Software\Morvance\" and the name's last component (the
// text after its last "\" or "/", or the whole name).
GStr EngineKeyPath(const GStr& module_name);

// Where the database contexts are configured: the path of the "Database
// Contexts" subkey and the name of the default context (empty: none).
struct DBContextSettings {
  GStr path;
  GStr default_context;
};

// Reads the "Database Contexts" subkey of the engine key (a path below
// HKEY_LOCAL_MACHINE). Its value "Default Context" names the default
// context; without it a single subkey (names starting "_", "#" or ";" left
// out) is the default. With check, several subkeys give C016 and a subkey
// that cannot be opened C001.
DBContextSettings ReadDBContextSettings(const GStr& engine_key, bool check);

// Raises C006 ("Missing application data") for the data file with the
// reason it cannot be read and the account the process runs as.
[[noreturn]] void ThrowMissingDataFile(const GStr& path, const GStr& description);

// One load of the engine key. The load also does what belongs to the
// configuration: it logs on and impersonates the "run as" account on the
// loading thread (handing the token to the engine object), connects the
// configured shares and checks the configured directories and files.
// Belongs to the thread that loads it.
class GSettings : public RefBase_TS {
 public:
  // Sets the defaults and loads the key of module_name (Load). With
  // run_as the "run as" account is logged on and impersonated; the engine
  // asks for it when it has a module.
  GSettings(const GStr& module_name, bool check, bool run_as);

  // Reads the key. With check a missing key, an unknown value name, a
  // directory or file that cannot be reached, a missing data file and an
  // ambiguous default database context raise their C errors; without it
  // they are passed over. Logon and impersonation errors (W017) are raised
  // either way.
  void Load(bool check);

  // Nothing when dir is empty; else raises C017 when it is not a directory
  // that can be reached within 5 seconds. regval names the setting.
  void CheckDirectory(const char* regval, const GStr& dir) const;
  // The same for a regular file, raising C018.
  void CheckFile(const char* regval, const GStr& file) const;

  const GStr& GetKeyPath() const { return key_path_; }
  const GStr& GetRunAs() const { return run_as_; }
  const GStr& GetSourceDir() const { return source_dir_; }
  const GStr& GetLogDir() const { return log_dir_; }
  uint32_t GetTraceOptions() const { return trace_options_; }
  const GStr& GetRequestLogPattern() const { return request_log_pattern_; }
  const GStr& GetErrorLogPattern() const { return error_log_pattern_; }
  // The log file paths: the pattern inside the log directory, or the
  // pattern itself when it is absolute; empty without either.
  const GStr& GetRequestLog() const { return request_log_; }
  const GStr& GetErrorLog() const { return error_log_; }
  // The data file, inside the source directory when given relative.
  const GStr& GetDataFile() const { return datafile_; }
  bool GetAutoReload() const { return auto_reload_; }
  const GStr& GetRRDTool() const { return rrdtool_; }
  const GStr& GetRFSDir() const { return rfs_dir_; }
  const GStr& GetRFSQuotaText() const { return rfs_quota_text_; }
  // Bytes; 0xFFFFFFFF (-1, no limit) for a size out of range.
  uint32_t GetRFSQuota() const { return rfs_quota_; }
  const GStr& GetSharedDir() const { return shared_dir_; }
  const GStr& GetSysinfoACL() const { return sysinfo_acl_; }
  const GStr& GetDefaultContext() const { return default_context_; }
  const GStr& GetDBContextsKey() const { return dbcontexts_key_; }
  const GStr& GetZivavIdent() const { return zivav_ident_; }
  bool GetStripWhitespace() const { return strip_whitespace_; }
  const GStr& GetMounts() const { return mounts_; }
  // The entries the DNS cache holds besides its local one (0: its default).
  uint32_t GetDNSCacheSize() const { return dns_cache_size_; }
  // The most bytes gunzip inflates and unzip hands out (0: their default).
  uint32_t GetGunzipMaxBytes() const { return gunzip_max_bytes_; }
  uint32_t GetUnzipMaxBytes() const { return unzip_max_bytes_; }
  // The SMS program's mailslot, and the seconds each wait of a mail
  // dialogue may last.
  const GStr& GetSMSMailslot() const { return sms_mailslot_; }
  uint32_t GetSMTPTimeout() const { return smtp_timeout_; }
  // The longest a script block may run in milliseconds (0: no limit), and
  // the most bytes its heap may hold (0: no limit; 64 MB when not set).
  uint32_t GetScriptTimeLimit() const { return script_time_limit_; }
  uint32_t GetScriptMemoryLimit() const { return script_memory_limit_; }
  // What the directory objects bind with ("ADSI Bind DN", "ADSI Bind
  // Password", kept scrambled or plain, handed out plain) and the seconds
  // each of their network steps may take ("ADSI Timeout").
  platform::AdsOptions GetADSIOptions() const;
  // The token of the "run as" account when no engine object took it.
  const platform::LogonToken* GetRunAsToken() const { return runas_token_.get(); }

  // The quota a text gives: a number with an optional suffix ("k", "m" or
  // "g", any case, multiply by 1024, 1048576, 1073741824; any other
  // character is ignored); 0xFFFFFFFF for a result above 4294967295 or
  // below 0 (infinity too); previous when the text holds no number (NaN
  // counts as none).
  static uint32_t ParseQuota(const GStr& text, uint32_t previous);

  // The parts of a "run as" text: "[domain\]user[:password]".
  struct Account {
    GStr domain;
    GStr user;
    GStr password;
  };
  static Account SplitRunAs(const GStr& text);

  // The log path of a pattern (see GetRequestLog).
  static GStr LogPath(const GStr& log_dir, const GStr& pattern);

 private:
  struct ValueRow;
  static const ValueRow kValueRows[];

  // Stores the value name (lower-cased) as its row says; false for a name
  // no row has.
  bool StoreValue(GRegKey& key, const GStr& name, const GStr& lower_name);
  // Logs on as the "run as" account and impersonates it.
  void RunAs();
  // Connects each share of the "mounts" text.
  void MountShares() const;
  // Makes the data file name absolute and checks it.
  void ResolveDataFile(bool check);

  std::unique_ptr<platform::LogonToken> runas_token_;
  GStr module_name_;
  bool run_as_enabled_;
  GStr key_path_;
  GStr run_as_;
  GStr source_dir_;
  GStr log_dir_;
  uint32_t trace_options_ = 0;
  GStr request_log_pattern_;
  GStr error_log_pattern_;
  GStr request_log_;
  GStr error_log_;
  GStr datafile_;
  bool auto_reload_ = false;
  GStr rrdtool_;
  GStr rfs_dir_;
  GStr rfs_quota_text_;
  uint32_t rfs_quota_ = 0;
  GStr shared_dir_;
  GStr sysinfo_acl_;
  GStr default_context_;
  GStr dbcontexts_key_;
  GStr zivav_ident_;
  bool strip_whitespace_ = false;
  GStr mounts_;
  uint32_t dns_cache_size_ = 0;
  uint32_t gunzip_max_bytes_ = 0;
  uint32_t unzip_max_bytes_ = 0;
  GStr sms_mailslot_;
  uint32_t smtp_timeout_ = 0;
  uint32_t script_time_limit_ = 0;
  uint32_t script_memory_limit_ = 0;
  GStr adsi_bind_dn_;
  GStr adsi_bind_password_;
  uint32_t adsi_timeout_ = 0;
};
