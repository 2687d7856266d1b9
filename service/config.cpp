// Reading and checking the service's configuration.
#include "service/config.h"

#include <algorithm>

#include "common/base/scramble.h"
#include "common/base/sysutil.h"
#include "platform/charclass.h"
#include "platform/lasterror.h"
#include "platform/registry.h"
#include "service/crackurl.h"
#include "service/svclog.h"
#include "service/usage.h"

namespace {

constexpr const char kServiceKeyFormat[] = "SOFTWARE\\Tolvo Software\\%s";
constexpr size_t kLongestLogFileName = 255;
constexpr int32_t kShortestScanInterval = 10;
constexpr const char kResponsePrefix[] = "response";

// How a section value is read and stored.
enum class ValueKind {
  kText,              // a string into a text field
  kCredentials,       // a string, unscrambled, into a text field
  kProxyCredentials,  // a string, unscrambled and split into proxy user and password
  kTransferMode,      // "ascii", "binary" or "bin"
  kFlag,              // a DWORD, non-zero = on
  kNumber,            // a DWORD as a signed number
  kScanInterval,      // a number: below 0 becomes 0 (never), 0 to 9 become 10
};

// One name of a section value and where it goes.
struct SectionValue {
  const char* name;
  ValueKind kind;
  GStr Section::*text;
  bool Section::*flag;
  int32_t Section::*number;
};

constexpr SectionValue Text(const char* name, GStr Section::*field) {
  return {name, ValueKind::kText, field, nullptr, nullptr};
}
constexpr SectionValue Credentials(const char* name, GStr Section::*field) {
  return {name, ValueKind::kCredentials, field, nullptr, nullptr};
}
constexpr SectionValue Flag(const char* name, bool Section::*field) {
  return {name, ValueKind::kFlag, nullptr, field, nullptr};
}
constexpr SectionValue Number(const char* name, int32_t Section::*field) {
  return {name, ValueKind::kNumber, nullptr, nullptr, field};
}

const SectionValue kSectionValues[] = {
    Text("directory", &Section::directory),
    Text("volume", &Section::volume),
    Text("volumes", &Section::volume),
    Flag("disableevents", &Section::disable_events),
    {"scaninterval", ValueKind::kScanInterval, nullptr, nullptr, &Section::scan_interval},
    {"scan_interval", ValueKind::kScanInterval, nullptr, nullptr, &Section::scan_interval},
    Flag("recursive", &Section::recursive),
    Flag("preservedirs", &Section::preserve_dirs),
    Flag("archiveattr", &Section::archive_attr),
    Text("url", &Section::url),
    Flag("disablefileinfo", &Section::disable_file_info),
    Text("transfername", &Section::transfer_name),
    {"transfermode", ValueKind::kTransferMode, nullptr, nullptr, nullptr},
    Flag("passiveftp", &Section::passive_ftp),
    Text("proxy", &Section::proxy),
    {"proxyauth", ValueKind::kProxyCredentials, nullptr, nullptr, nullptr},
    Text("excludeprefix", &Section::exclude_prefix),
    Text("excludeext", &Section::exclude_ext),
    Text("includeprefix", &Section::include_prefix),
    Text("includeext", &Section::include_ext),
    Credentials("authentication", &Section::authentication),
    Credentials("srcauthentication", &Section::src_authentication),
    Credentials("src_authentication", &Section::src_authentication),
    Credentials("srcauth", &Section::src_authentication),
    Credentials("src_auth", &Section::src_authentication),
    Text("content-type", &Section::content_type),
    Text("content_type", &Section::content_type),
    Flag("ignoreinvalidcert", &Section::ignore_invalid_cert),
    Number("initialdelay", &Section::initial_delay),
    Number("listenport", &Section::listen_port),
    Number("completionbeeps", &Section::completion_beeps),
    Flag("completioneject", &Section::completion_eject),
    Number("priority", &Section::priority),
    Number("waitlowerspriority", &Section::wait_lowers_priority),
    Number("wait_lowers_priority", &Section::wait_lowers_priority),
};

// Transfer modes by name.
struct TransferModeName {
  const char* name;
  int mode;
};
constexpr TransferModeName kTransferModes[] = {{"ascii", 0}, {"binary", 1}, {"bin", 1}};

// Schemes by their lower-case name, and the flag each sets (none for http).
struct SchemeFlag {
  const char* scheme;
  bool Section::*flag;
};
const SchemeFlag kSchemes[] = {
    {"internal", &Section::internal}, {"udp", &Section::udp}, {"ftp", &Section::ftp},
    {"https", &Section::https},       {"http", nullptr},
};

bool IsSkippedValueName(const GStr& lower) {
  return !lower.IsEmpty() && (lower[0] == '_' || lower[0] == '#' || lower[0] == ';');
}

bool IsSlash(char c) { return c == '/' || c == '\\'; }

GStr ReadText(GRegKey& key, const GStr& name) { return GStr(key.GetString(name.c_str(), "")); }

int32_t ReadNumber(GRegKey& key, const GStr& name) {
  return static_cast<int32_t>(key.GetDWORD(name.c_str(), 0));
}

}  // namespace

GlobalConfig& global_config() {
  static GlobalConfig config;
  return config;
}

SectionList& active_sections() {
  static SectionList list;
  return list;
}

SectionList& waiting_sections() {
  static SectionList list;
  return list;
}

GStr service_key_path(const GStr& name) { return GStr::Printf(kServiceKeyFormat, name.c_str()); }

Section::Section(const GStr& key_path, const GStr& name)
    : key_path(key_path),
      name(name),
      proxy(global_config().proxy),
      proxy_user(global_config().proxy_user),
      proxy_password(global_config().proxy_password) {}

Section::~Section() = default;

void Section::CloseHttpHandles() {
  winhttp_connection.reset();
  winhttp_session.reset();
}

void Section::ApplyValue(GRegKey& key, const GStr& value_name, const GStr& lower) {
  if (charclass::StartsWithNoCase(lower.view(), kResponsePrefix)) {
    parse_response_rule(lower.Mid(sizeof kResponsePrefix - 1), ReadText(key, value_name), &rules);
    return;
  }
  for (const SectionValue& row : kSectionValues) {
    if (lower != row.name) continue;
    switch (row.kind) {
      case ValueKind::kText:
        this->*row.text = ReadText(key, value_name);
        break;
      case ValueKind::kCredentials:
        this->*row.text = Unscramble(ReadText(key, value_name), nullptr);
        break;
      case ValueKind::kProxyCredentials:
        split_credentials(Unscramble(ReadText(key, value_name), nullptr), &proxy_user, &proxy_password);
        break;
      case ValueKind::kTransferMode: {
        const GStr mode = ReadText(key, value_name);
        bad_transfer_mode_ = true;
        for (const TransferModeName& known : kTransferModes) {
          if (!mode.EqualsNoCase(known.name)) continue;
          transfer_mode = known.mode;
          bad_transfer_mode_ = false;
        }
        break;
      }
      case ValueKind::kFlag:
        this->*row.flag = key.GetDWORD(value_name.c_str(), 0) != 0;
        break;
      case ValueKind::kNumber:
        this->*row.number = ReadNumber(key, value_name);
        break;
      case ValueKind::kScanInterval: {
        const int32_t seconds = ReadNumber(key, value_name);
        this->*row.number = seconds < 0 ? 0 : std::max(seconds, kShortestScanInterval);
        break;
      }
    }
    return;
  }
  throw GStr::Printf("Unknown registry value '%s' in section '%s'", lower.c_str(), name.c_str());
}

void Section::ReadConfig(GRegKey& parent, const char* drive_root) {
  GRegKey key(parent, name, false);
  for (int index = 0;; ++index) {
    const char* found = key.EnumValue(index);
    if (!found) break;
    const GStr value_name(found);
    GStr lower = value_name;
    lower.MakeLower();
    if (IsSkippedValueName(lower)) continue;
    ApplyValue(key, value_name, lower);
  }

  if (volume.IsEmpty() && directory.IsEmpty()) {
    throw GStr::Printf("Missing required registry value 'Volume' or 'Directory' in section '%s'", name.c_str());
  }
  if (url.IsEmpty()) throw GStr::Printf("Missing required registry value 'URL' in section '%s'", name.c_str());

  if (drive_root) {
    volume.Empty();
    const size_t skip = !directory.IsEmpty() && IsSlash(directory[0]) ? 1 : 0;
    directory = GStr(drive_root) + directory.Mid(skip);
  }
  if (!directory.IsEmpty() && IsSlash(directory[directory.GetLength() - 1])) {
    directory.Truncate(static_cast<long>(directory.GetLength()) - 1);
  }
  ftp_source = charclass::StartsWithNoCase(directory.view(), "ftp:");

  if (IsVolumeWaiting()) return;
  CheckActive();
}

void Section::CrackUrl() {
  CrackedUrl parts;
  if (!crack_url(url, &authentication, &parts)) {
    throw GStr::Printf("Error in URL '%s': %s", url.c_str(), Win32ErrorText(platform::GetLastError()).c_str());
  }
  url_host = parts.host;
  url_port = parts.port;
  url_path = parts.path;
  url_extra = parts.extra;
  url_user = parts.user;
  url_password = parts.password;
  GStr scheme = parts.scheme;
  scheme.MakeLower();
  for (const SchemeFlag& known : kSchemes) {
    if (scheme != known.scheme) continue;
    if (known.flag) this->*known.flag = true;
    return;
  }
  throw GStr::Printf("Error in URL '%s': scheme '%s' not supported", url.c_str(), parts.scheme.c_str());
}

void Section::CheckActive() {
  const bool resets_archive = std::any_of(rules.begin(), rules.end(), [](const ResponseRule& rule) {
    return rule.action == ResponseAction::kResetArchive;
  });
  if (resets_archive) archive_attr = true;
  if (initial_delay < 0) initial_delay = 0;
  if (!IsNullUrl()) CrackUrl();

  if (!transfer_name.IsEmpty()) {
    if (!ftp) throw GStr("TransferName can only be set for ftp uploads!");
    if (!url_path.IsEmpty() && url_path[url_path.GetLength() - 1] != '/') {
      throw GStr("TransferName requires destination path to end in a slash!");
    }
  }
  if (bad_transfer_mode_) {
    if (ftp) throw GStr("TransferMode must be set to either ascii or binary!");
    transfer_mode = 0;
  }
}

void add_section(const GStr& key_path, const GStr& name, GRegKey& parent, const char* drive_root) {
  auto section = std::make_unique<Section>(key_path, name);
  section->ReadConfig(parent, drive_root);
  SectionList& list = section->IsVolumeWaiting() ? waiting_sections() : active_sections();
  list.push_front(std::move(section));
}

int read_config(const GStr& name) {
  const GStr service_name = name.IsEmpty() ? GStr(kDefaultServiceName) : name;
  const GStr key_path = service_key_path(service_name);
  const GStr windows_version = get_windows_version();

  GRegKey key(platform::HKEY_LOCAL_MACHINE, key_path, false);
  if (!key.IsOpen()) {
    GStr message = GStr::Printf("Cannot open registry key HKEY_LOCAL_MACHINE\\%s", key_path.c_str());
    // A malformed registry file is named with its faulty line.
    if (key.GetError() == platform::ERROR_BADDB) message.AppendFormat(": %s", key.ErrorText());
    throw message;
  }

  GlobalConfig& config = global_config();
  config = GlobalConfig();
  config.log_file = GStr(key.GetString("Logfile", "")).Left(kLongestLogFileName);
  set_log_file_name(config.log_file);
  if (windows_version.IsEmpty()) {
    log_message(kLogMain, "*** %s v %s starting! (using morvance %s) ***", service_name.c_str(), kProgramVersion,
                kEngineVersion);
  } else {
    log_message(kLogMain, "*** %s v %s starting! (using morvance %s, windows %s) ***", service_name.c_str(),
                kProgramVersion, kEngineVersion, windows_version.c_str());
  }

  config.log_level = static_cast<int>(key.GetDWORD("Loglevel", 0));
  set_log_level(config.log_level);
  config.proxy = key.GetString("Proxy", "");
  split_credentials(Unscramble(GStr(key.GetString("ProxyAuth", "")), nullptr), &config.proxy_user,
                    &config.proxy_password);
  config.scard_directory = key.GetString("SCardDirectory", "");
  config.scard_beeps = key.GetDWORD("SCardBeeps", 0) != 0;
  config.scard_exclude = key.GetString("SCardExclude", "");

  int count = 0;
  for (int index = 0;; ++index) {
    const char* found = key.EnumKey(index);
    if (!found) break;
    const GStr subkey(found);
    if (subkey[0] == ';') continue;
    add_section(key_path, subkey, key, nullptr);
    ++count;
  }
  if (count == 0) throw GStr("No Sections configured!");
  return count;
}

std::optional<GStr> internal_app_name() {
  std::optional<GStr> application;
  for (const auto& section : active_sections()) {
    if (!section->internal) continue;
    if (!application) {
      application = section->url_host;
    } else if (!application->EqualsNoCase(section->url_host.view())) {
      throw GStr("All internal URLs *must* use the same application name!");
    }
  }
  return application;
}

void free_sections() {
  waiting_sections().clear();
  active_sections().clear();
}
