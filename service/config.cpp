// Reading and checking the service's configuration.
#include "service/config.h"

#include <algorithm>

#include "common/base/codecs.h"
#include "common/base/scramble.h"
#include "common/base/sysutil.h"
#include "platform/charclass.h"
#include "platform/codepage.h"
#include "platform/files.h"
#include "platform/lasterror.h"
#include "platform/registry.h"
#include "platform/urlcrack.h"
#include "service/crackurl.h"
#include "service/scardmon.h"
#include "service/svclog.h"
#include "service/usage.h"

namespace {

// Fills the global settings and the section lists from the service's registry key. read_config
// opens the key, reads the global values and hands each subkey to add_section, which lets a
// Section read and check its own values and then files it as active or waiting. The globals come
// first because a new Section copies its proxy settings from them. Section values pass through one
// table that maps a name to a way of reading and a field. Settings the service cannot start with
// are thrown as a GStr; doubtful ones are only logged as warnings.
constexpr const char kServiceKeyFormat[] = "SOFTWARE\\Tolvo Software\\%s";
constexpr int32_t kShortestScanInterval = 10;
constexpr const char kResponsePrefix[] = "response";
constexpr size_t kLongestHostName = 255;
constexpr uint32_t kWritableByOthers = 0022;  // group or others may write
constexpr uint32_t kStickyBit = 01000;
constexpr const char kServiceKeyPlace[] = "the service key";

// The global values of the service key and the type each is read with (a
// value of another type is ignored, with a warning).
struct GlobalValue {
  const char* name;
  unsigned type;
};
// Serves the type warnings alone: read_config reads each of these values by name itself, so a new
// global value needs a row here and a read there.
constexpr GlobalValue kGlobalValues[] = {
    {"Logfile", platform::REG_SZ},        {"Loglevel", platform::REG_DWORD},   {"Proxy", platform::REG_SZ},
    {"ProxyAuth", platform::REG_SZ},      {"SCardDirectory", platform::REG_SZ}, {"SCardBeeps", platform::REG_DWORD},
    {"SCardExclude", platform::REG_SZ},   {"EngineRetryDelay", platform::REG_DWORD},
};

// How a section value is read and stored.
enum class ValueKind {
  kText,              // a string into a text field
  kPath,              // a string that names files, directories, volumes or pages (a URL), as UTF-8 bytes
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
  // A row sets the one member pointer that its kind stores through and leaves the others null. The
  // transfer mode and the proxy credentials set none, because ApplyValue writes their fields
  // directly; giving a row the wrong kind would make it go through a null member pointer.
  GStr Section::*text;
  bool Section::*flag;
  int32_t Section::*number;
};

constexpr SectionValue Text(const char* name, GStr Section::*field) {
  return {name, ValueKind::kText, field, nullptr, nullptr};
}
constexpr SectionValue Path(const char* name, GStr Section::*field) {
  return {name, ValueKind::kPath, field, nullptr, nullptr};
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

// Names must be in lower case: ApplyValue compares them exactly with the lowered value name.
// Several names may share a field (volume and volumes); if a section holds both, the one
// enumerated later overwrites the other.
const SectionValue kSectionValues[] = {
    Path("directory", &Section::directory),
    Path("volume", &Section::volume),
    Path("volumes", &Section::volume),
    Flag("disableevents", &Section::disable_events),
    {"scaninterval", ValueKind::kScanInterval, nullptr, nullptr, &Section::scan_interval},
    {"scan_interval", ValueKind::kScanInterval, nullptr, nullptr, &Section::scan_interval},
    Flag("recursive", &Section::recursive),
    Flag("preservedirs", &Section::preserve_dirs),
    Flag("archiveattr", &Section::archive_attr),
    Path("url", &Section::url),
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
// CrackUrl compares the whole lowered scheme, so "https" does not match the "http" row and the
// order of the rows does not matter. The null flag marks a scheme that is supported but sets
// nothing.
const SchemeFlag kSchemes[] = {
    {"internal", &Section::internal}, {"udp", &Section::udp}, {"ftp", &Section::ftp},
    {"https", &Section::https},       {"http", nullptr},
};

// The registry type a value of that kind is read with.
unsigned TypeOfKind(ValueKind kind) {
  // Lists every kind and has no default, so a compiler that warns about unhandled enumerators
  // points here when a kind is added.
  switch (kind) {
    case ValueKind::kFlag:
    case ValueKind::kNumber:
    case ValueKind::kScanInterval:
      return platform::REG_DWORD;
    case ValueKind::kText:
    case ValueKind::kPath:
    case ValueKind::kCredentials:
    case ValueKind::kProxyCredentials:
    case ValueKind::kTransferMode:
      break;
  }
  return platform::REG_SZ;
}

// Logs one warning when a value that exists is not of the type its reading
// takes (the reading then gives its default). place names the key: "the
// service key" or "section '<name>'". A text reads from REG_SZ and
// REG_MULTI_SZ, a number from a REG_DWORD of 4 bytes.
void WarnOnType(GRegKey& key, const char* place, const char* name, unsigned expected) {
  const int type = key.GetValueType(name);
  // A negative type means that the value does not exist, which is no reason to warn.
  if (type < 0) return;
  const long length = key.GetValueLength(name);
  const unsigned found = static_cast<unsigned>(type);
  if (expected == platform::REG_SZ && (found == platform::REG_SZ || found == platform::REG_MULTI_SZ)) return;
  if (expected == platform::REG_DWORD && found == platform::REG_DWORD && length == 4) return;
  GStr found_text(platform::RegTypeName(found));
  // Without the length, a REG_DWORD of 2 bytes would be reported as a REG_DWORD where a REG_DWORD
  // was expected.
  if (found == platform::REG_DWORD && length != 4) found_text.AppendFormat(" of %ld bytes", length);
  log_message(kLogMain, "Warning: in %s the value '%s' is %s, expected %s; its default applies", place, name,
              found_text.c_str(), platform::RegTypeName(expected).c_str());
}

// Why a host name cannot be reached, or null: empty, longer than 255
// bytes, or holding a blank, a control character or a character that URL
// syntax keeps out of host names.
const char* HostProblem(const std::string& host) {
  // The first test that fails decides the text. The results are string literals, so a caller may
  // keep the pointer and put it at the end of a warning.
  if (host.empty()) return "it names no host";
  if (host.size() > kLongestHostName) return "its host name is longer than 255 bytes";
  constexpr std::string_view kNotInHosts = "<>\"{}|\\^`%";
  for (char c : host) {
    if (charclass::IsSpace(c) || charclass::IsControl(c) || kNotInHosts.find(c) != std::string_view::npos) {
      return "its host name holds a character host names cannot hold";
    }
  }
  return nullptr;
}

}  // namespace

GStr MaskedUrl(const GStr& url) {
  const long scheme_end = url.Find("://");
  if (scheme_end < 0) return url;
  const size_t start = static_cast<size_t>(scheme_end) + 3;
  const std::string_view rest = url.view().substr(start);
  const size_t scrambled = ScrambledFormLength(rest);
  // The search for the end of the authority starts behind a scrambled form, so that a '/', '?' or
  // '#' inside it does not end the authority early and leave the credentials unmasked.
  const size_t authority_end = rest.find_first_of("/?#", scrambled);
  // Takes the last '@', so a password that holds one itself is masked whole. Without a '/', '?' or
  // '#' the authority runs to the end of the text.
  const size_t at = rest.substr(0, authority_end).rfind('@');
  if (at == std::string_view::npos) return url;
  return url.Left(start) + "***" + url.Mid(start + at);
}

namespace {

// Lets a value be switched off by putting one of these characters before its name. An empty name
// is not skipped: it matches no row in ApplyValue, which then throws.
bool IsSkippedValueName(const GStr& lower) {
  return !lower.IsEmpty() && (lower[0] == '_' || lower[0] == '#' || lower[0] == ';');
}

bool IsSlash(char c) { return c == '/' || c == '\\'; }

GStr ReadText(GRegKey& key, const GStr& name) { return GStr(key.GetString(name.c_str(), "")); }

// A text that names files or directories: UTF-8 bytes as the registry file
// holds them.
GStr ReadPath(GRegKey& key, const GStr& name) { return GStr(key.GetPathString(name.c_str(), "")); }

// A DWORD has no sign, so a negative number is stored as its two's complement: 0xFFFFFFFF reads as
// -1. A missing value reads as 0.
int32_t ReadNumber(GRegKey& key, const GStr& name) {
  return static_cast<int32_t>(key.GetDWORD(name.c_str(), 0));
}

}  // namespace

// One object for the whole process, made on first use. read_config overwrites it in place, so
// references to it stay valid across readings.
GlobalConfig& global_config() {
  static GlobalConfig config;
  return config;
}

// Owns the sections that add_section found not to be waiting for a volume; waiting_sections owns
// the rest.
SectionList& active_sections() {
  static SectionList list;
  return list;
}

SectionList& waiting_sections() {
  static SectionList list;
  return list;
}

GStr service_key_path(const GStr& name) { return GStr::Printf(kServiceKeyFormat, name.c_str()); }

// Takes the global proxy settings as they stand now, so they must be read before a section is
// made. The section's own proxy and proxyauth values replace these copies later, in ApplyValue; a
// later change of the globals does not reach the section.
Section::Section(const GStr& key_path, const GStr& name)
    : key_path(key_path),
      name(name),
      proxy(global_config().proxy),
      proxy_user(global_config().proxy_user),
      proxy_password(global_config().proxy_password) {}

Section::~Section() = default;

// The connection goes first because it keeps a reference to its session, which must outlive it.
void Section::CloseHttpHandles() {
  winhttp_connection.reset();
  winhttp_session.reset();
}

// Stores one registry value in its field or rule. lower serves to find the row, while value_name,
// as spelled in the registry, is used to read the value and in the warnings. A name that fits
// nothing throws, so a misspelled value stops the reading instead of being ignored.
void Section::ApplyValue(GRegKey& key, const GStr& value_name, const GStr& lower) {
  const GStr place = GStr::Printf("section '%s'", name.c_str());
  if (charclass::StartsWithNoCase(lower.view(), kResponsePrefix)) {
    // What follows the prefix is the status list: "response404" gives "404". sizeof counts the
    // terminating null of the prefix, hence the -1. This test comes before the table, so a table
    // name that began with "response" would never be reached.
    const GStr status_list = lower.Mid(sizeof kResponsePrefix - 1);
    WarnOnType(key, place.c_str(), value_name.c_str(), platform::REG_SZ);
    parse_response_rule(status_list, ReadPath(key, value_name), &rules);
    // A list that can match nothing is only logged and does not make ApplyValue throw.
    if (!status_list_matches_any(status_list.view())) {
      log_message(kLogMain, "Warning: in %s the value '%s' names no status that can match: its rule never applies",
                  place.c_str(), value_name.c_str());
    }
    return;
  }
  for (const SectionValue& row : kSectionValues) {
    if (lower != row.name) continue;
    WarnOnType(key, place.c_str(), value_name.c_str(), TypeOfKind(row.kind));
    switch (row.kind) {
      case ValueKind::kText:
        this->*row.text = ReadText(key, value_name);
        break;
      case ValueKind::kPath:
        this->*row.text = ReadPath(key, value_name);
        break;
      case ValueKind::kCredentials:
        this->*row.text = Unscramble(ReadText(key, value_name), nullptr);
        break;
      case ValueKind::kProxyCredentials:
        split_credentials(Unscramble(ReadText(key, value_name), nullptr), &proxy_user, &proxy_password);
        break;
      // A bad mode is noted here and judged in CheckActive, because whether it matters depends on
      // the URL's scheme, and the URL may be enumerated after this value. The flag starts as true
      // and a known name in any case clears it, so an empty text or a value of the wrong type
      // counts as bad as well.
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
        // -5 gives 0, 3 gives 10 and 60 stays 60. A value of the wrong type reads as 0 and
        // therefore ends up as 10, not as "never".
        this->*row.number = seconds < 0 ? 0 : std::max(seconds, kShortestScanInterval);
        break;
      }
    }
    return;
  }
  throw GStr::Printf("Unknown registry value '%s' in section '%s'", lower.c_str(), name.c_str());
}

// Reads the values first and checks them afterwards, since they come in the order of the registry
// and depend on one another. With drive_root, the directory is taken as lying below that root;
// read_config passes null.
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
    // The directory now names a real place, so the volume is dropped. One leading separator is
    // removed and none is added, so drive_root must bring its own: "E:\" and "\in\new" give
    // "E:\in\new". An empty directory gives the root itself.
    volume.Empty();
    const size_t skip = !directory.IsEmpty() && IsSlash(directory[0]) ? 1 : 0;
    directory = GStr(drive_root) + directory.Mid(skip);
  }
  // Takes off a single trailing separator: "/srv/in/" becomes "/srv/in".
  if (!directory.IsEmpty() && IsSlash(directory[directory.GetLength() - 1])) {
    directory.Truncate(static_cast<long>(directory.GetLength()) - 1);
  }
  ftp_source = charclass::StartsWithNoCase(directory.view(), "ftp:");

  // A waiting section ends here: its URL is not taken apart, its listener is not opened and its
  // directory is not looked at. A faulty URL in such a section therefore does not show in this
  // reading.
  if (IsVolumeWaiting()) return;
  // Must come before the warnings: WarnAboutDestination relies on the host and the scheme flags
  // that CrackUrl sets in here.
  CheckActive();
  WarnAboutSource();
  WarnAboutDestination();
}

// Logs why the directory cannot be watched, but does not throw, so the section is still accepted.
void Section::WarnAboutSource() const {
  GStr problem;
  if (ftp_source) {
    platform::UrlComponents parts;
    if (!platform::InternetCrackUrl(directory.view(), &parts)) {
      // The last error is read right after the failed call, before another call can replace it.
      problem = Win32ErrorText(platform::GetLastError());
    } else if (const char* host = HostProblem(parts.host)) {
      problem = host;
    }
  } else {
    // A service started by systemd without a working directory of its own
    // runs in "/", where a relative directory names something else.
    const std::string native = platform::NativePath(directory.view());
    if (!native.starts_with('/') && platform::CurrentDirectory() == "/") {
      log_message(kLogMain,
                  "Warning: in section '%s' the directory '%s' is relative and the working directory is /: it "
                  "names '/%s'",
                  name.c_str(), directory.c_str(), native.c_str());
    }
    platform::FileFacts facts;
    const unsigned error = platform::GetFileFacts(native, &facts);
    // A missing path is not an error of GetFileFacts: it returns 0 with the kind kMissing. A
    // non-zero result means that the path could not be examined, and the system's text then tells
    // why.
    if (error != 0) {
      problem = Win32ErrorText(error);
    } else if (facts.kind == platform::FileKind::kMissing) {
      problem = "it does not exist";
    } else if (facts.kind != platform::FileKind::kDirectory) {
      problem = GStr::Printf("it is %s, not a directory", platform::FileKindName(facts.kind));
    }
  }
  if (problem.IsEmpty()) return;
  log_message(kLogMain, "Warning: in section '%s' the directory '%s' cannot be watched: %s", name.c_str(),
              MaskedUrl(directory).c_str(), problem.c_str());
}

void Section::WarnAboutDestination() const {
  // The host of a udp URL is the name of a section, which check_udp_destinations looks up once all
  // sections are read.
  if (IsNullUrl() || udp) return;
  // The host of an internal URL is the name of an application, so the rules for host names do not
  // apply to it; it just must not be empty.
  const char* problem = internal ? (url_host.IsEmpty() ? "it names no application" : nullptr)
                                 : HostProblem(std::string(url_host.view()));
  if (!problem) return;
  log_message(kLogMain, "Warning: in section '%s' the URL '%s' cannot be sent to: %s", name.c_str(),
              MaskedUrl(url).c_str(), problem);
}

void Section::LogListing() const {
  const GStr source = IsVolumeWaiting() ? GStr::Printf("volume %s (waiting)", volume.c_str()) : MaskedUrl(directory);
  log_message(kLogMain, "Section '%s': %s -> %s", name.c_str(), source.c_str(), MaskedUrl(url).c_str());
}

// A part of an internal URL (UTF-8, as the registry names it) as the engine
// reads a request's path and query: in the ANSI code page. A URL with a
// character that code page lacks could reach no page: it is refused.
namespace {
// Converts to the ANSI code page and back, and compares: a character the code page lacks does not
// survive the round trip. Under code page 1252, "é" goes from the bytes C3 A9 to E9 and returns
// unchanged, while a Chinese character does not, and the URL is refused.
GStr InternalUrlText(const GStr& text, const GStr& whole_url) {
  const GStr ansi = FromUtf8(text);
  if (ToUtf8(ansi) != text) {
    throw GStr::Printf("Error in URL '%s': it holds a character that the ANSI code page (%u) cannot write",
                       MaskedUrl(whole_url).c_str(), codepage::AnsiCodePage());
  }
  return ansi;
}
}  // namespace

// Splits url into the url_ fields and sets the flag of its scheme. Flags are only switched on
// here, not cleared, so they must be off before the call. The scheme is lowered for the comparison
// alone; the error text shows it as it was written.
void Section::CrackUrl() {
  CrackedUrl parts;
  if (!crack_url(url, &authentication, &parts)) {
    throw GStr::Printf("Error in URL '%s': %s", MaskedUrl(url).c_str(),
                       Win32ErrorText(platform::GetLastError()).c_str());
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
  throw GStr::Printf("Error in URL '%s': scheme '%s' not supported", MaskedUrl(url).c_str(), parts.scheme.c_str());
}

void Section::CheckActive() {
  const bool resets_archive = std::any_of(rules.begin(), rules.end(), [](const ResponseRule& rule) {
    return rule.action == ResponseAction::kResetArchive;
  });
  // A rule that resets the archive attribute turns this on even when the section sets archiveattr
  // to 0.
  if (resets_archive) archive_attr = true;
  if (initial_delay < 0) initial_delay = 0;
  if (!IsNullUrl()) CrackUrl();
  // CrackUrl has just filled both parts with UTF-8 text from the registry. They must be converted
  // only once: a second pass would take ANSI bytes for UTF-8.
  if (internal) {
    url_path = InternalUrlText(url_path, url);
    url_extra = InternalUrlText(url_extra, url);
  }

  if (!transfer_name.IsEmpty()) {
    if (!ftp) throw GStr("TransferName can only be set for ftp uploads!");
    if (!url_path.IsEmpty() && url_path[url_path.GetLength() - 1] != '/') {
      throw GStr("TransferName requires destination path to end in a slash!");
    }
  }
  // Settles what ApplyValue noted: a bad mode stops an ftp section, while for other schemes it
  // falls back to 0.
  if (bad_transfer_mode_) {
    if (ftp) throw GStr("TransferMode must be set to either ascii or binary!");
    transfer_mode = 0;
  }
  // Comes last, so a section that one of the checks above refuses has not opened a listener.
  if (listen_port > 0) OpenUdpListener();
}

// The section belongs to this function until it is put on a list, so an exception from ReadConfig
// destroys it and leaves both lists as they were. Adding at the front reverses the order: keys A,
// B, C end up as C, B, A.
void add_section(const GStr& key_path, const GStr& name, GRegKey& parent, const char* drive_root) {
  auto section = std::make_unique<Section>(key_path, name);
  section->ReadConfig(parent, drive_root);
  section->LogListing();
  SectionList& list = section->IsVolumeWaiting() ? waiting_sections() : active_sections();
  list.push_front(std::move(section));
}

namespace {

// A UDP destination names the section that sends its datagrams: one that
// names no section could never send, so the start stops.
void check_udp_destinations() {
  // Looks through both lists without regard to case, so a destination may also name a section that
  // still waits for its volume.
  const auto named = [](const GStr& wanted) {
    for (SectionList* list : {&active_sections(), &waiting_sections()}) {
      for (const auto& section : *list) {
        if (charclass::EqualsNoCase(section->name.view(), wanted.view())) return true;
      }
    }
    return false;
  };
  for (SectionList* list : {&active_sections(), &waiting_sections()}) {
    for (const auto& section : *list) {
      if (section->udp && !named(section->url_host)) {
        throw GStr::Printf("UDP procotol references unknown section '%s'", section->url_host.c_str());
      }
    }
  }
}

// Starts the smart-card monitor when a card directory is configured (one
// from an earlier reading stops first).
void start_scard_monitor(const GlobalConfig& config) {
  // Comes before the test for a directory, so that a new configuration without one also ends the
  // earlier monitor.
  free_scard_monitor();
  if (config.scard_directory.IsEmpty()) return;
  SCardMonitorSetup setup;
  setup.directory = config.scard_directory;
  setup.beeps = config.scard_beeps;
  setup.exclude = config.scard_exclude;
  scard_monitor() = std::make_unique<SCardMonitor>(std::move(setup));
  // Missing card support is only logged; the monitor object is kept and the start goes on.
  if (!scard_monitor()->HasContext()) log_message(kLogAlways, "No SmartCard support detected!");
}

}  // namespace

// Returns the number of sections read, waiting ones included, and throws a GStr when the
// configuration cannot be used. It adds to the section lists without emptying them: before a
// second reading, free_sections has to be called, or the old sections stay beside the new ones.
int read_config(const GStr& name) {
  const GStr service_name = name.IsEmpty() ? GStr(kDefaultServiceName) : name;
  const GStr key_path = service_key_path(service_name);
  const GStr windows_version = get_windows_version();

  GRegKey key(platform::HKEY_LOCAL_MACHINE, key_path, false);
  if (!key.IsOpen()) {
    GStr message = GStr::Printf("Cannot open registry key HKEY_LOCAL_MACHINE\\%s", key_path.c_str());
    // The registry file is named with what is wrong with it: its faulty
    // line, its kind, the system's reason, or that it is missing.
    if (const std::string status = platform::RegistryFileStatusText(); !status.empty()) {
      message.AppendFormat(": %s", status.c_str());
    }
    throw message;
  }

  GlobalConfig& config = global_config();
  // Starts from the defaults again, so that nothing from an earlier reading remains.
  config = GlobalConfig();
  config.log_file = GStr(key.GetPathString("Logfile", "")).Left(kLongestLogFileName);
  // Set before the first log_message below, so that the start line and the warnings already find
  // the configured name.
  set_log_file_name(config.log_file);
  if (windows_version.IsEmpty()) {
    log_message(kLogMain, "*** %s v %s starting! (using morvance %s) ***", service_name.c_str(), kProgramVersion,
                kEngineVersion);
  } else {
    log_message(kLogMain, "*** %s v %s starting! (using morvance %s, windows %s) ***", service_name.c_str(),
                kProgramVersion, kEngineVersion, windows_version.c_str());
  }

  for (const GlobalValue& row : kGlobalValues) WarnOnType(key, kServiceKeyPlace, row.name, row.type);
  warn_about_registry_file();

  config.log_level = static_cast<int>(key.GetDWORD("Loglevel", 0));
  set_log_level(config.log_level);
  config.proxy = key.GetString("Proxy", "");
  split_credentials(Unscramble(GStr(key.GetString("ProxyAuth", "")), nullptr), &config.proxy_user,
                    &config.proxy_password);
  config.scard_directory = key.GetPathString("SCardDirectory", "");
  config.scard_beeps = key.GetDWORD("SCardBeeps", 0) != 0;
  config.scard_exclude = key.GetString("SCardExclude", "");
  config.engine_retry_delay = static_cast<int>(key.GetDWORD("EngineRetryDelay", kDefaultEngineRetryDelay));
  start_scard_monitor(config);

  int count = 0;
  for (int index = 0;; ++index) {
    const char* found = key.EnumKey(index);
    if (!found) break;
    const GStr subkey(found);
    // A subkey whose name starts with ';' is switched off and not counted. Unlike with value
    // names, '_' and '#' have no such meaning here.
    if (subkey[0] == ';') continue;
    add_section(key_path, subkey, key, nullptr);
    ++count;
  }
  // Also reached when every subkey is switched off.
  if (count == 0) throw GStr("No Sections configured!");
  // Has to wait for the end of the loop, because a section may name one that is enumerated after
  // it.
  check_udp_destinations();
  return count;
}

// Only warns; the configuration is used all the same. A file or directory whose facts cannot be
// read gives no warning.
void warn_about_registry_file() {
  const std::string path = platform::RegistryPath();
  const std::string directory = platform::DirectoryOf(path);
  platform::FileFacts file;
  platform::FileFacts folder;
  // Mode 0664 masked with 0022 leaves 0020, so the file is reported; 0644 leaves 0 and is not.
  const bool file_exposed = platform::GetFileFacts(path, &file) == 0 && file.kind != platform::FileKind::kMissing &&
                            (file.mode & kWritableByOthers) != 0;
  // A directory others may write lets them replace the file, unless its
  // sticky bit keeps them to their own files.
  const bool folder_exposed = platform::GetFileFacts(directory, &folder) == 0 &&
                              folder.kind == platform::FileKind::kDirectory &&
                              (folder.mode & kWritableByOthers) != 0 && (folder.mode & kStickyBit) == 0;
  if (file_exposed) {
    log_message(kLogMain,
                "Warning: the registry file '%s' may be written by its group or by others (mode %04o): whoever can "
                "write it chooses what this service runs and where files go",
                path.c_str(), file.mode);
  }
  if (folder_exposed) {
    log_message(kLogMain,
                "Warning: the directory '%s' of the registry file may be written by its group or by others (mode "
                "%04o): whoever can write it can replace the file",
                directory.c_str(), folder.mode);
  }
}

// Gives the application name shared by the active sections with internal URLs, or no value when
// there are none. Names that differ only in case count as equal, and the spelling of the first
// section in the list wins, which is the one added last. Waiting sections are not considered.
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

// Destroys the sections of both lists, so pointers and references to them end here. The global
// settings and the smart-card monitor are left alone.
void free_sections() {
  waiting_sections().clear();
  active_sections().clear();
}
