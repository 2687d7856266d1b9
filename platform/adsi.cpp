// Directory objects over libldap: the path parser, the kept connections
// with their time-outs and size cap, and the entry and schema-class objects
// with their property cache.
#include "platform/adsi.h"

#include <ldap.h>
#include <ldap_schema.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/charclass.h"
#include "platform/codepage.h"
#include "platform/typeinfo.h"

namespace platform {

const Guid IID_IADs = {0xFD8256D0, 0xFD15, 0x11CE, {0xAB, 0xC4, 0x02, 0x60, 0x8C, 0x9E, 0x75, 0x53}};
const Guid IID_IADsUser = {0x3E37E320, 0x17E2, 0x11CF, {0xAB, 0xC4, 0x02, 0x60, 0x8C, 0x9E, 0x75, 0x53}};
const Guid IID_IADsClass = {0xC8F93DD0, 0x4AE0, 0x11CF, {0x9E, 0x73, 0x00, 0xAA, 0x00, 0x4A, 0x56, 0x91}};

namespace {

constexpr char kAdsProvider[] = "LDAP:";
constexpr char kAdsSchemaPrefix[] = "schema/";
constexpr uint16_t kAdsDefaultPort = 389;
// The most bytes of attribute data one object may hold, and the largest
// message the connection accepts (the data with room for the framing).
constexpr size_t kAdsMaxObjectBytes = size_t{16} << 20;
constexpr ber_len_t kAdsMaxMessageBytes = (size_t{17} << 20);
constexpr char kAdsTooLarge[] = "the object's data passes 16 MB";
constexpr char kAdsAnswerTooLarge[] = "the server's answer passes 16 MB";
// The schema classes whose objects are users.
constexpr const char* kAdsUserClasses[] = {"person", "organizationalPerson", "inetOrgPerson"};
// The attribute syntaxes whose values are octet strings, handed out as
// arrays of bytes rather than texts: audio, binary, certificate,
// certificate list, certificate pair, fax, JPEG, octet string and
// supported algorithm.
constexpr const char* kAdsOctetStringSyntaxes[] = {
    "1.3.6.1.4.1.1466.115.121.1.4",  "1.3.6.1.4.1.1466.115.121.1.5",  "1.3.6.1.4.1.1466.115.121.1.8",
    "1.3.6.1.4.1.1466.115.121.1.9",  "1.3.6.1.4.1.1466.115.121.1.10", "1.3.6.1.4.1.1466.115.121.1.23",
    "1.3.6.1.4.1.1466.115.121.1.28", "1.3.6.1.4.1.1466.115.121.1.40", "1.3.6.1.4.1.1466.115.121.1.49"};
// The attribute option that asks for a value's binary transfer.
constexpr char kAdsBinaryOption[] = "binary";
// How many supertypes are followed to an attribute's syntax.
constexpr int kAdsMostSupertypes = 16;

// How an LDAP result code maps to a result code.
constexpr struct {
  int ldap;
  unsigned result;
} kAdsLdapResults[] = {
    {LDAP_INVALID_CREDENTIALS, 0x80070000u | ERROR_LOGON_FAILURE},
    {LDAP_INSUFFICIENT_ACCESS, 0x80070005u},
    {LDAP_STRONG_AUTH_REQUIRED, 0x80072028u},
    {LDAP_UNWILLING_TO_PERFORM, 0x80072035u},
    {LDAP_NO_SUCH_OBJECT, 0x80072030u},
    {LDAP_NO_SUCH_ATTRIBUTE, 0x8007200Au},
    {LDAP_CONSTRAINT_VIOLATION, 0x8007202Fu},
    {LDAP_OBJECT_CLASS_VIOLATION, 0x80072014u},
    {LDAP_TYPE_OR_VALUE_EXISTS, 0x8007200Du},
    {LDAP_SIZELIMIT_EXCEEDED, 0x80072023u},
    {LDAP_TIMEOUT, 0x80070000u | ERROR_TIMEOUT},
    {LDAP_TIMELIMIT_EXCEEDED, 0x80070000u | ERROR_TIMEOUT},
    {LDAP_SERVER_DOWN, 0x8007203Au},
    {LDAP_CONNECT_ERROR, 0x8007203Au},
};
constexpr HRESULT kAdsOtherLdapFailure = static_cast<HRESULT>(0x80072020u);

HRESULT AdsResultOfLdap(int code) {
  for (const auto& row : kAdsLdapResults) {
    if (row.ldap == code) return static_cast<HRESULT>(row.result);
  }
  return kAdsOtherLdapFailure;
}

// The thread's error object gets LDAP's text for code and the server's
// own message when it sent one; the result for "return AdsFail(...)".
HRESULT AdsFail(const char* source, int code, const char* server_text) {
  std::string text = ldap_err2string(code);
  if (server_text && *server_text) text += std::string(": ") + server_text;
  return ReportError(AdsResultOfLdap(code), source, text);
}

// Whether a UTF-16 unit is a control character (C0, DEL or C1).
bool IsAdsControl(char16_t unit) { return unit < 0x20 || (unit >= 0x7F && unit <= 0x9F); }

// A host name (letters, digits, ".", "-", "_") or a bracketed IPv6 address.
bool IsAdsHost(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    return std::all_of(host.begin() + 1, host.end() - 1, [](char c) { return charclass::IsXDigit(c) || c == ':' || c == '.'; });
  }
  return std::all_of(host.begin(), host.end(), [](char c) { return charclass::IsAlnum(c) || c == '.' || c == '-' || c == '_'; });
}

// A schema class name: a letter, then letters, digits and "-".
bool IsAdsClassName(std::string_view name) {
  return !name.empty() && charclass::IsAlpha(name.front()) &&
         std::all_of(name.begin(), name.end(), [](char c) { return charclass::IsAlnum(c) || c == '-'; });
}

// Whether LDAP accepts the text as a DN (an empty one refused too).
bool IsAdsDn(const std::string& dn) {
  if (dn.empty()) return false;
  LDAPDN parsed = nullptr;
  const int code = ldap_str2dn(dn.c_str(), &parsed, LDAP_DN_FORMAT_LDAPV3);
  ldap_dnfree(parsed);
  return code == LDAP_SUCCESS;
}

// The options the engine set, for the next connection.
std::mutex g_ads_options_lock;
AdsOptions g_ads_options;

AdsOptions CurrentAdsOptions() {
  std::lock_guard<std::mutex> hold(g_ads_options_lock);
  return g_ads_options;
}

// Orders names without regard to case, as LDAP compares them.
struct AdsNameLess {
  bool operator()(const std::string& a, const std::string& b) const {
    return codepage::CompareNoCase1252(a.data(), a.size(), b.data(), b.size()) < 0;
  }
};

struct AdsLdapClose {
  void operator()(LDAP* ld) const { ldap_unbind_ext_s(ld, nullptr, nullptr); }
};
struct AdsMessageFree {
  void operator()(LDAPMessage* message) const { ldap_msgfree(message); }
};
using AdsMessage = std::unique_ptr<LDAPMessage, AdsMessageFree>;
// A position in an answer (its own element over the answer's bytes).
struct AdsBerFree {
  void operator()(BerElement* position) const { ber_free(position, 0); }
};
using AdsBer = std::unique_ptr<BerElement, AdsBerFree>;
// The array of an attribute's values read in place (the values themselves
// stay in the answer).
struct AdsValuesFree {
  void operator()(berval* values) const { ldap_memfree(values); }
};
using AdsValues = std::unique_ptr<berval, AdsValuesFree>;

// The top layer of a connection's socket buffer: it says data is ready, so
// that libldap reads at once instead of polling the socket first. The
// socket blocks with the time-out as its own limit, so a read waits just as
// the poll would have and ends no later.
int AdsReadyControl(Sockbuf_IO_Desc* layer, int option, void* argument) {
  if (option == LBER_SB_OPT_DATA_READY) return 1;
  return LBER_SBIOD_CTRL_NEXT(layer, option, argument);
}
ber_slen_t AdsReadBelow(Sockbuf_IO_Desc* layer, void* buffer, ber_len_t length) {
  return LBER_SBIOD_READ_NEXT(layer, buffer, length);
}
ber_slen_t AdsWriteBelow(Sockbuf_IO_Desc* layer, void* buffer, ber_len_t length) {
  return LBER_SBIOD_WRITE_NEXT(layer, buffer, length);
}
Sockbuf_IO g_ads_read_at_once = {nullptr, nullptr, AdsReadyControl, AdsReadBelow, AdsWriteBelow, nullptr};

// One bound connection; one operation at a time. A connection that timed
// out or lost its server is broken and never handed out again. It keeps the
// names of the server's schema classes once read: a schema change shows
// on the next connection.
class AdsConnection {
 public:
  AdsConnection(std::string host, uint16_t port, uint32_t timeout_seconds)
      : host_(std::move(host)),
        port_(port),
        timeout_seconds_(timeout_seconds ? timeout_seconds : 1),
        server_path_(std::string(kAdsProvider) + "//" + host_ + ":" + std::to_string(port_)) {}

  // Connects and binds (anonymously with an empty DN).
  HRESULT Open(const std::string& dn, const std::string& password);

  // Reads one entry's attributes (all user attributes with the names
  // given, or only the names given) into values; *found false when the
  // entry has none of them.
  HRESULT ReadEntry(const std::string& dn, const std::vector<std::string>& names, bool all,
                    std::vector<std::pair<std::string, std::vector<std::string>>>* values);
  // Sends the changes as one modify.
  HRESULT Modify(const std::string& dn, LDAPMod** changes);
  // The server's spelling of the schema class named name in any case, or
  // "" when the schema has none; the schema is read on the first call.
  HRESULT FindSchemaClass(const std::string& name, std::string* found);
  // Whether the values of the attribute (a name as an entry's answer gives
  // it, options included) are octet strings: its type has an octet-string
  // syntax of the schema, or the name carries the binary option. The
  // schema is read on the first call; a failure to read it leaves only the
  // option to decide.
  bool HoldsOctetStrings(const std::string& attribute);

  bool broken() const { return broken_; }
  // The server's part of its objects' paths ("LDAP://host:port").
  const std::string& server_path() const { return server_path_; }
  std::mutex& lock() { return lock_; }

 private:
  timeval Timeout() const { return timeval{static_cast<time_t>(timeout_seconds_), 0}; }
  // Ends an operation that was sent with the result sent and msgid: waits
  // for its answer and checks it.
  HRESULT Complete(const char* source, int sent, int msgid, AdsMessage* answer);
  // Waits for the whole answer to msgid; a time-out abandons it.
  HRESULT Await(const char* source, int msgid, AdsMessage* answer);
  // The result code and server message of a final answer.
  HRESULT CheckAnswer(const char* source, LDAPMessage* answer);
  // Reads the server's schema once: the names of its classes and of its
  // attribute types with octet-string values.
  HRESULT ReadSchema();

  std::string host_;
  uint16_t port_;
  uint32_t timeout_seconds_;
  std::string server_path_;
  std::unique_ptr<LDAP, AdsLdapClose> ld_;
  std::mutex lock_;
  bool broken_ = false;
  // Every name of every schema class, and every name of an attribute type
  // with octet-string values, once read.
  std::set<std::string, AdsNameLess> class_names_;
  std::set<std::string, AdsNameLess> octet_string_attributes_;
  bool schema_read_ = false;
};

HRESULT AdsConnection::Open(const std::string& dn, const std::string& password) {
  const std::string url = "ldap://" + host_ + ":" + std::to_string(port_);
  LDAP* raw = nullptr;
  int code = ldap_initialize(&raw, url.c_str());
  ld_.reset(raw);
  if (code != LDAP_SUCCESS) return AdsFail("ADsGetObject", code, nullptr);
  const int version = LDAP_VERSION3;
  const timeval timeout = Timeout();
  ldap_set_option(raw, LDAP_OPT_PROTOCOL_VERSION, &version);
  ldap_set_option(raw, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  ldap_set_option(raw, LDAP_OPT_NETWORK_TIMEOUT, &timeout);
  ldap_set_option(raw, LDAP_OPT_TIMEOUT, &timeout);
  const int seconds = static_cast<int>(timeout_seconds_);
  ldap_set_option(raw, LDAP_OPT_TIMELIMIT, &seconds);
  Sockbuf* buffer = nullptr;
  if (ldap_get_option(raw, LDAP_OPT_SOCKBUF, &buffer) == LDAP_OPT_SUCCESS && buffer) {
    ber_len_t most = kAdsMaxMessageBytes;
    ber_sockbuf_ctrl(buffer, LBER_SB_OPT_SET_MAX_INCOMING, &most);
  }
  code = ldap_connect(raw);
  if (code != LDAP_SUCCESS) {
    broken_ = true;
    return AdsFail("ADsGetObject", code, nullptr);
  }
  // A server that stops in the middle of a message holds a blocking read:
  // the socket's own time-outs end it.
  int descriptor = -1;
  if (ldap_get_option(raw, LDAP_OPT_DESC, &descriptor) == LDAP_OPT_SUCCESS && descriptor >= 0) {
    setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(descriptor, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  }
  // A search answers with an entry and a result message, which arrive
  // together: a read-ahead layer takes both with one read, and the second
  // is then parsed without waiting on the socket again.
  if (buffer) {
    ber_sockbuf_add_io(buffer, &ber_sockbuf_io_readahead, LBER_SBIOD_LEVEL_PROVIDER, nullptr);
    ber_sockbuf_add_io(buffer, &g_ads_read_at_once, LBER_SBIOD_LEVEL_PROVIDER, nullptr);
  }
  berval credentials{password.size(), const_cast<char*>(password.data())};
  int msgid = 0;
  code = ldap_sasl_bind(raw, dn.c_str(), LDAP_SASL_SIMPLE, &credentials, nullptr, nullptr, &msgid);
  AdsMessage answer;
  const HRESULT bound = Complete("ADsGetObject", code, msgid, &answer);
  if (Failed(bound)) broken_ = true;
  return bound;
}

HRESULT AdsConnection::Complete(const char* source, int sent, int msgid, AdsMessage* answer) {
  if (sent != LDAP_SUCCESS) {
    broken_ = true;
    return AdsFail(source, sent, nullptr);
  }
  const HRESULT awaited = Await(source, msgid, answer);
  if (Failed(awaited)) return awaited;
  return CheckAnswer(source, answer->get());
}

HRESULT AdsConnection::Await(const char* source, int msgid, AdsMessage* answer) {
  timeval timeout = Timeout();
  LDAPMessage* raw = nullptr;
  errno = 0;
  const int kind = ldap_result(ld_.get(), msgid, LDAP_MSG_ALL, &timeout, &raw);
  const int error = errno;
  answer->reset(raw);
  if (kind > 0) return kOk;
  broken_ = true;
  // The message reader refuses a message past the cap with ERANGE.
  if (error == ERANGE) return AdsFail(source, LDAP_SIZELIMIT_EXCEEDED, kAdsAnswerTooLarge);
  if (kind == 0) {
    ldap_abandon_ext(ld_.get(), msgid, nullptr, nullptr);
    return AdsFail(source, LDAP_TIMEOUT, nullptr);
  }
  int code = LDAP_SERVER_DOWN;
  ldap_get_option(ld_.get(), LDAP_OPT_RESULT_CODE, &code);
  return AdsFail(source, code, nullptr);
}

HRESULT AdsConnection::CheckAnswer(const char* source, LDAPMessage* answer) {
  int code = LDAP_SUCCESS;
  char* server_text = nullptr;
  const int parsed = ldap_parse_result(ld_.get(), answer, &code, nullptr, &server_text, nullptr, nullptr, 0);
  const std::string text = server_text ? server_text : "";
  ldap_memfree(server_text);
  if (parsed != LDAP_SUCCESS) {
    broken_ = true;
    return AdsFail(source, parsed, nullptr);
  }
  if (code != LDAP_SUCCESS) return AdsFail(source, code, text.c_str());
  return kOk;
}

HRESULT AdsConnection::ReadEntry(const std::string& dn, const std::vector<std::string>& names, bool all,
                                 std::vector<std::pair<std::string, std::vector<std::string>>>* values) {
  std::vector<char*> wanted;
  std::string everything = "*";
  if (all) wanted.push_back(everything.data());
  for (const std::string& name : names) wanted.push_back(const_cast<char*>(name.c_str()));
  wanted.push_back(nullptr);
  timeval timeout = Timeout();
  int msgid = 0;
  const int sent = ldap_search_ext(ld_.get(), dn.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", wanted.data(), 0,
                                   nullptr, nullptr, &timeout, 1, &msgid);
  AdsMessage answer;
  const HRESULT read = Complete("ADsGetObject", sent, msgid, &answer);
  if (Failed(read)) return read;
  LDAPMessage* entry = ldap_first_entry(ld_.get(), answer.get());
  if (!entry) return AdsFail("ADsGetObject", LDAP_NO_SUCH_OBJECT, nullptr);
  size_t total = 0;
  values->clear();
  // One pass over the entry: each attribute's name and values are read in
  // place, where they stand in the answer, and copied once.
  BerElement* start = nullptr;
  berval entry_dn{};
  const int begun = ldap_get_dn_ber(ld_.get(), entry, &start, &entry_dn);
  const AdsBer position(start);
  if (begun != LDAP_SUCCESS) return AdsFail("ADsGetObject", LDAP_DECODING_ERROR, nullptr);
  for (;;) {
    berval name{};
    berval* raw = nullptr;
    const int read = ldap_get_attribute_ber(ld_.get(), entry, position.get(), &name, &raw);
    const AdsValues found(raw);
    if (read != LDAP_SUCCESS) {
      values->clear();
      return AdsFail("ADsGetObject", LDAP_DECODING_ERROR, nullptr);
    }
    if (!name.bv_val) break;
    std::vector<std::string> texts;
    for (berval* value = raw; value && value->bv_val; ++value) {
      total += value->bv_len;
      if (total <= kAdsMaxObjectBytes) texts.emplace_back(value->bv_val, value->bv_len);
    }
    values->emplace_back(std::string(name.bv_val, name.bv_len), std::move(texts));
  }
  if (total > kAdsMaxObjectBytes) {
    values->clear();
    return AdsFail("ADsGetObject", LDAP_SIZELIMIT_EXCEEDED, kAdsTooLarge);
  }
  return kOk;
}

HRESULT AdsConnection::Modify(const std::string& dn, LDAPMod** changes) {
  int msgid = 0;
  const int sent = ldap_modify_ext(ld_.get(), dn.c_str(), changes, nullptr, nullptr, &msgid);
  AdsMessage answer;
  return Complete("SetInfo", sent, msgid, &answer);
}

HRESULT AdsConnection::ReadSchema() {
  if (schema_read_) return kOk;
  std::vector<std::pair<std::string, std::vector<std::string>>> root;
  HRESULT result = ReadEntry("", {"subschemaSubentry"}, false, &root);
  if (Failed(result)) return result;
  std::string subschema = "cn=Subschema";
  for (const auto& [name, texts] : root) {
    if (charclass::EqualsNoCase(name, "subschemaSubentry") && !texts.empty()) subschema = texts.front();
  }
  std::vector<std::pair<std::string, std::vector<std::string>>> schema;
  result = ReadEntry(subschema, {"objectClasses", "attributeTypes"}, false, &schema);
  if (Failed(result)) return result;
  // Each attribute type's syntax and supertype by every name of the type.
  struct AttributeType {
    std::string syntax;
    std::string supertype;
  };
  std::map<std::string, AttributeType, AdsNameLess> types;
  for (const auto& [name, texts] : schema) {
    const bool classes = charclass::EqualsNoCase(name, "objectClasses");
    for (const std::string& definition : texts) {
      int code = 0;
      const char* error = nullptr;
      if (classes) {
        LDAPObjectClass* parsed = ldap_str2objectclass(definition.c_str(), &code, &error, LDAP_SCHEMA_ALLOW_ALL);
        for (char** names = parsed ? parsed->oc_names : nullptr; names && *names; ++names) class_names_.insert(*names);
        ldap_objectclass_free(parsed);
        continue;
      }
      LDAPAttributeType* parsed = ldap_str2attributetype(definition.c_str(), &code, &error, LDAP_SCHEMA_ALLOW_ALL);
      if (!parsed) continue;
      const AttributeType type{parsed->at_syntax_oid ? parsed->at_syntax_oid : "",
                               parsed->at_sup_oid ? parsed->at_sup_oid : ""};
      if (parsed->at_oid) types[parsed->at_oid] = type;
      for (char** names = parsed->at_names; names && *names; ++names) types[*names] = type;
      ldap_attributetype_free(parsed);
    }
  }
  for (const auto& [name, type] : types) {
    // A type without a syntax of its own has its supertype's.
    const AttributeType* at = &type;
    for (int depth = 0; at && at->syntax.empty() && depth < kAdsMostSupertypes; ++depth) {
      const auto super = types.find(at->supertype);
      at = super == types.end() ? nullptr : &super->second;
    }
    if (at && std::find(std::begin(kAdsOctetStringSyntaxes), std::end(kAdsOctetStringSyntaxes), at->syntax) !=
                  std::end(kAdsOctetStringSyntaxes)) {
      octet_string_attributes_.insert(name);
    }
  }
  schema_read_ = true;
  return kOk;
}

bool AdsConnection::HoldsOctetStrings(const std::string& attribute) {
  // The options follow the type's name, each after a ";".
  const size_t options = attribute.find(';');
  for (size_t at = options; at != std::string::npos;) {
    const size_t next = attribute.find(';', at + 1);
    const std::string_view option = std::string_view(attribute).substr(at + 1, next - at - 1);
    if (charclass::EqualsNoCase(option, kAdsBinaryOption)) return true;
    at = next;
  }
  if (Failed(ReadSchema())) return false;
  return octet_string_attributes_.count(attribute.substr(0, options)) > 0;
}

HRESULT AdsConnection::FindSchemaClass(const std::string& name, std::string* found) {
  const HRESULT result = ReadSchema();
  if (Failed(result)) return result;
  const auto known = class_names_.find(name);
  *found = known == class_names_.end() ? std::string() : *known;
  return kOk;
}

// The kept connections by host, port and bind DN with their last use, and
// the thread that closes those idle past their limit while any is kept.
class AdsKeptConnections {
 public:
  ~AdsKeptConnections() { Drop(true); }

  // The kept connection of key when it was bound with password and works.
  std::shared_ptr<AdsConnection> Find(const std::string& key, const std::string& password) {
    std::lock_guard<std::mutex> hold(lock_);
    auto kept = kept_.find(key);
    if (kept == kept_.end() || kept->second.password != password || kept->second.connection->broken()) return {};
    kept->second.last_used = std::chrono::steady_clock::now();
    return kept->second.connection;
  }

  void Keep(const std::string& key, const std::string& password, std::shared_ptr<AdsConnection> connection,
            uint32_t idle_seconds) {
    std::shared_ptr<AdsConnection> replaced;
    std::lock_guard<std::mutex> hold(lock_);
    Kept& kept = kept_[key];
    replaced = std::move(kept.connection);
    kept = Kept{std::move(connection), password, std::chrono::steady_clock::now(),
                std::chrono::seconds(std::max<uint32_t>(idle_seconds, 1))};
    if (!reaper_running_) {
      // A reaper that ended itself only returns once it let go of the lock.
      if (reaper_.joinable()) reaper_.join();
      reaper_running_ = true;
      reaper_ = std::thread([this] { Reap(); });
    }
  }

  // Closes the connections idle past their limit or broken, or all of
  // them (and stops the reaper) with all set.
  void Drop(bool all) {
    std::vector<std::shared_ptr<AdsConnection>> closing;
    std::thread reaper;
    {
      std::lock_guard<std::mutex> hold(lock_);
      TakeExpired(all, &closing);
      if (all) {
        stopping_ = true;
        reaper = std::move(reaper_);
      }
    }
    wake_.notify_all();
    if (reaper.joinable()) reaper.join();
    if (all) {
      std::lock_guard<std::mutex> hold(lock_);
      stopping_ = false;
    }
  }

 private:
  struct Kept {
    std::shared_ptr<AdsConnection> connection;
    std::string password;
    std::chrono::steady_clock::time_point last_used;
    std::chrono::seconds idle_limit;
  };

  void TakeExpired(bool all, std::vector<std::shared_ptr<AdsConnection>>* closing) {
    const auto now = std::chrono::steady_clock::now();
    for (auto kept = kept_.begin(); kept != kept_.end();) {
      if (all || kept->second.connection->broken() || now - kept->second.last_used > kept->second.idle_limit) {
        closing->push_back(std::move(kept->second.connection));
        kept = kept_.erase(kept);
      } else {
        ++kept;
      }
    }
  }

  // Looks at the connections every half of the shortest idle limit (10 s
  // at most) and ends once none is kept or a teardown stops it.
  void Reap() {
    std::unique_lock<std::mutex> hold(lock_);
    while (!stopping_ && !kept_.empty()) {
      std::chrono::milliseconds period = std::chrono::seconds(10);
      for (const auto& [key, kept] : kept_) {
        period = std::min<std::chrono::milliseconds>(period, kept.idle_limit / 2);
      }
      wake_.wait_for(hold, period, [this] { return stopping_; });
      std::vector<std::shared_ptr<AdsConnection>> closing;
      TakeExpired(false, &closing);
      hold.unlock();
      closing.clear();
      hold.lock();
    }
    reaper_running_ = false;
  }

  std::mutex lock_;
  std::condition_variable wake_;
  std::map<std::string, Kept> kept_;
  std::thread reaper_;
  bool reaper_running_ = false;
  bool stopping_ = false;
};

AdsKeptConnections g_ads_kept_connections;

// A bound connection to the path's server: a kept one, or a new one that
// is kept once it is bound.
HRESULT AdsConnectionFor(const AdsPath& path, std::shared_ptr<AdsConnection>* connection) {
  const AdsOptions options = CurrentAdsOptions();
  const std::string key = path.host + '\n' + std::to_string(path.port) + '\n' + options.bind_dn;
  *connection = g_ads_kept_connections.Find(key, options.bind_password);
  if (*connection) return kOk;
  auto opened = std::make_shared<AdsConnection>(path.host, path.port, options.timeout_seconds);
  const HRESULT result = opened->Open(options.bind_dn, options.bind_password);
  if (Failed(result)) return result;
  g_ads_kept_connections.Keep(key, options.bind_password, opened, options.idle_seconds);
  *connection = std::move(opened);
  return kOk;
}

HRESULT AdsCopyText(const std::string& text, BSTR* out) {
  if (!out) return Hr(E_POINTER);
  *out = BstrFromUtf8(text);
  return kOk;
}

// The texts of a value: a text, a number, the bytes of a byte array, or an
// array of them.
HRESULT AdsTextsOfVariant(const VARIANT& value, std::vector<std::string>* texts);

// The bytes of a one-dimensional array of bytes.
HRESULT AdsBytesOfArray(const SAFEARRAY* array, std::string* bytes) {
  if (!array || SafeArrayGetDim(array) != 1) return Hr(DISP_E_TYPEMISMATCH);
  void* data = nullptr;
  const HRESULT result = SafeArrayAccessData(const_cast<SAFEARRAY*>(array), &data);
  if (Failed(result)) return result;
  bytes->assign(static_cast<const char*>(data), array->rgsabound[0].cElements);
  SafeArrayUnaccessData(const_cast<SAFEARRAY*>(array));
  return kOk;
}

HRESULT AdsTextOfScalar(const VARIANT& value, std::string* text) {
  switch (value.vt) {
    case VT_ARRAY | VT_UI1:
      return AdsBytesOfArray(value.parray, text);
    case VT_ARRAY | VT_UI1 | VT_BYREF:
      return AdsBytesOfArray(value.pparray ? *value.pparray : nullptr, text);
    case VT_BSTR:
      *text = Utf8FromBstr(value.bstrVal);
      return kOk;
    case VT_I2:
      *text = std::to_string(value.iVal);
      return kOk;
    case VT_I4:
    case VT_INT:
      *text = std::to_string(value.lVal);
      return kOk;
    case VT_BOOL:
      *text = value.boolVal ? "TRUE" : "FALSE";
      return kOk;
    case VT_VARIANT | VT_BYREF:
      return value.pvarVal ? AdsTextOfScalar(*value.pvarVal, text) : Hr(E_POINTER);
    default:
      return Hr(DISP_E_TYPEMISMATCH);
  }
}

HRESULT AdsTextsOfVariant(const VARIANT& value, std::vector<std::string>* texts) {
  texts->clear();
  if (value.vt == (VT_VARIANT | VT_BYREF) && value.pvarVal) return AdsTextsOfVariant(*value.pvarVal, texts);
  if (value.vt == VT_EMPTY || value.vt == VT_NULL) return kOk;
  if (!(value.vt & VT_ARRAY)) {
    std::string text;
    const HRESULT result = AdsTextOfScalar(value, &text);
    if (!Failed(result)) texts->push_back(std::move(text));
    return result;
  }
  SAFEARRAY* array = (value.vt & VT_BYREF) ? (value.pparray ? *value.pparray : nullptr) : value.parray;
  if (!array || SafeArrayGetDim(array) != 1) return Hr(DISP_E_TYPEMISMATCH);
  const VARTYPE element = value.vt & VT_TYPEMASK;
  // An array of bytes is one value.
  if (element == VT_UI1) {
    std::string bytes;
    const HRESULT result = AdsBytesOfArray(array, &bytes);
    if (!Failed(result)) texts->push_back(std::move(bytes));
    return result;
  }
  if (element != VT_VARIANT && element != VT_BSTR) return Hr(DISP_E_TYPEMISMATCH);
  const uint32_t count = array->rgsabound[0].cElements;
  void* data = nullptr;
  HRESULT result = SafeArrayAccessData(array, &data);
  if (Failed(result)) return result;
  for (uint32_t index = 0; index < count && !Failed(result); ++index) {
    std::string text;
    if (element == VT_BSTR) {
      text = Utf8FromBstr(static_cast<BSTR*>(data)[index]);
    } else {
      result = AdsTextOfScalar(static_cast<VARIANT*>(data)[index], &text);
    }
    texts->push_back(std::move(text));
  }
  SafeArrayUnaccessData(array);
  return result;
}

// One value: a text (UTF-8 on the wire) as VT_BSTR, an octet string as
// an array of its bytes (VT_ARRAY | VT_UI1).
HRESULT AdsValueVariant(const std::string& value, bool octets, VARIANT* out) {
  VariantInit(out);
  if (!octets) {
    out->vt = VT_BSTR;
    out->bstrVal = BstrFromUtf8(value);
    return kOk;
  }
  SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, static_cast<uint32_t>(value.size()));
  if (!array) return Hr(E_OUTOFMEMORY);
  void* data = nullptr;
  SafeArrayAccessData(array, &data);
  if (!value.empty()) std::memcpy(data, value.data(), value.size());
  SafeArrayUnaccessData(array);
  out->vt = VT_ARRAY | VT_UI1;
  out->parray = array;
  return kOk;
}

// The values as an array of VARIANTs, each as AdsValueVariant makes it.
HRESULT AdsArrayOfValues(const std::vector<std::string>& values, bool octets, VARIANT* out) {
  SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<uint32_t>(values.size()));
  if (!array) return Hr(E_OUTOFMEMORY);
  void* data = nullptr;
  SafeArrayAccessData(array, &data);
  auto* elements = static_cast<VARIANT*>(data);
  HRESULT result = kOk;
  for (size_t index = 0; index < values.size() && !Failed(result); ++index) {
    result = AdsValueVariant(values[index], octets, &elements[index]);
  }
  SafeArrayUnaccessData(array);
  VariantInit(out);
  out->vt = VT_ARRAY | VT_VARIANT;
  out->parray = array;
  if (Failed(result)) VariantClear(out);
  return result;
}

// The directory objects' members as the generic Invoke calls them: the
// instance is the object's IADs pointer, cast down to the interface the
// member belongs to.
template <class Interface>
Interface* AdsSelf(void* instance) {
  return static_cast<Interface*>(static_cast<IADs*>(instance));
}

template <class Interface, HRESULT (Interface::*Getter)(BSTR*)>
HRESULT AdsInvokeGetText(void* instance, VARIANT*, VARIANT* result) {
  BSTR text = nullptr;
  const HRESULT got = (AdsSelf<Interface>(instance)->*Getter)(&text);
  if (Failed(got)) return got;
  result->vt = VT_BSTR;
  result->bstrVal = text;
  return kOk;
}

template <class Interface, HRESULT (Interface::*Setter)(BSTR)>
HRESULT AdsInvokePutText(void* instance, VARIANT* args, VARIANT*) {
  return (AdsSelf<Interface>(instance)->*Setter)(args[0].bstrVal);
}

template <HRESULT (IADs::*Getter)(BSTR, VARIANT*)>
HRESULT AdsInvokeGetValue(void* instance, VARIANT* args, VARIANT* result) {
  return (AdsSelf<IADs>(instance)->*Getter)(args[0].bstrVal, result);
}

template <HRESULT (IADs::*Call)()>
HRESULT AdsInvokeCall(void* instance, VARIANT*, VARIANT*) {
  return (AdsSelf<IADs>(instance)->*Call)();
}

// Registers the members of IADs, IADsUser and IADsClass.
void RegisterAdsMembers() {
  {
    RegisterInterfaceMembers(
        IID_IADs,
        {
            {"Name", INVOKE_PROPERTYGET, &AdsInvokeGetText<IADs, &IADs::get_Name>},
            {"Class", INVOKE_PROPERTYGET, &AdsInvokeGetText<IADs, &IADs::get_Class>},
            {"GUID", INVOKE_PROPERTYGET, &AdsInvokeGetText<IADs, &IADs::get_GUID>},
            {"ADsPath", INVOKE_PROPERTYGET, &AdsInvokeGetText<IADs, &IADs::get_ADsPath>},
            {"Parent", INVOKE_PROPERTYGET, &AdsInvokeGetText<IADs, &IADs::get_Parent>},
            {"Schema", INVOKE_PROPERTYGET, &AdsInvokeGetText<IADs, &IADs::get_Schema>},
            {"GetInfo", INVOKE_FUNC, &AdsInvokeCall<&IADs::GetInfo>},
            {"SetInfo", INVOKE_FUNC, &AdsInvokeCall<&IADs::SetInfo>},
            {"Get", INVOKE_FUNC, &AdsInvokeGetValue<&IADs::Get>},
            {"GetEx", INVOKE_FUNC, &AdsInvokeGetValue<&IADs::GetEx>},
            {"Put", INVOKE_FUNC,
             [](void* instance, VARIANT* args, VARIANT*) {
               return AdsSelf<IADs>(instance)->Put(args[0].bstrVal, args[1]);
             }},
            {"PutEx", INVOKE_FUNC,
             [](void* instance, VARIANT* args, VARIANT*) {
               return AdsSelf<IADs>(instance)->PutEx(args[0].lVal, args[1].bstrVal, args[2]);
             }},
            {"GetInfoEx", INVOKE_FUNC,
             [](void* instance, VARIANT* args, VARIANT*) {
               return AdsSelf<IADs>(instance)->GetInfoEx(args[0], args[1].lVal);
             }},
        });
    RegisterInterfaceMembers(
        IID_IADsUser,
        {
            {"FullName", INVOKE_PROPERTYGET, &AdsInvokeGetText<IADsUser, &IADsUser::get_FullName>},
            {"FullName", INVOKE_PROPERTYPUT, &AdsInvokePutText<IADsUser, &IADsUser::put_FullName>},
            {"FirstName", INVOKE_PROPERTYGET, &AdsInvokeGetText<IADsUser, &IADsUser::get_FirstName>},
            {"FirstName", INVOKE_PROPERTYPUT, &AdsInvokePutText<IADsUser, &IADsUser::put_FirstName>},
            {"LastName", INVOKE_PROPERTYGET, &AdsInvokeGetText<IADsUser, &IADsUser::get_LastName>},
            {"LastName", INVOKE_PROPERTYPUT, &AdsInvokePutText<IADsUser, &IADsUser::put_LastName>},
            {"EmailAddress", INVOKE_PROPERTYGET, &AdsInvokeGetText<IADsUser, &IADsUser::get_EmailAddress>},
            {"EmailAddress", INVOKE_PROPERTYPUT, &AdsInvokePutText<IADsUser, &IADsUser::put_EmailAddress>},
            {"TelephoneNumber", INVOKE_PROPERTYGET,
             [](void* instance, VARIANT*, VARIANT* result) {
               return AdsSelf<IADsUser>(instance)->get_TelephoneNumber(result);
             }},
            {"TelephoneNumber", INVOKE_PROPERTYPUT,
             [](void* instance, VARIANT* args, VARIANT*) {
               return AdsSelf<IADsUser>(instance)->put_TelephoneNumber(args[0]);
             }},
            {"Description", INVOKE_PROPERTYGET, &AdsInvokeGetText<IADsUser, &IADsUser::get_Description>},
            {"Description", INVOKE_PROPERTYPUT, &AdsInvokePutText<IADsUser, &IADsUser::put_Description>},
        });
    RegisterInterfaceMembers(
        IID_IADsClass,
        {{"PrimaryInterface", INVOKE_PROPERTYGET, &AdsInvokeGetText<IADsClass, &IADsClass::get_PrimaryInterface>}});
  }
}

// The type information of IADs, IADsUser and IADsClass from the directory
// objects' library, read once with the members registered and kept for the
// process; null entries when the library cannot be read.
ITypeInfo* AdsTypeInfo(const Guid& iid) {
  static ITypeInfo* const* const infos = [] {
    RegisterAdsMembers();
    static ITypeInfo* read[3] = {};
    ComPtr<ITypeLib> library;
    const Bstr file(kAdsTypeLibFile);
    if (!Failed(LoadTypeLib(file.get(), library.Out()))) {
      library->GetTypeInfoOfGuid(IID_IADs, &read[0]);
      library->GetTypeInfoOfGuid(IID_IADsUser, &read[1]);
      library->GetTypeInfoOfGuid(IID_IADsClass, &read[2]);
    }
    return read;
  }();
  return infos[iid == IID_IADsUser ? 1 : iid == IID_IADsClass ? 2 : 0];
}

// One attribute of the property cache and its pending change.
struct AdsProperty {
  std::string name;
  std::vector<std::string> values;
  // The ADS_PROPERTY_ code of the change SetInfo sends, 0 for none; the
  // values it sends (for APPEND and DELETE only those given).
  int32_t change = 0;
  std::vector<std::string> change_values;
};

// The IADs side of an entry or class: names, the property cache and the
// connection it reads through; Interface is IADsUser or IADsClass.
template <class Interface>
class AdsObjectBase : public Interface {
 public:
  virtual ~AdsObjectBase() = default;
  uint32_t AddRef() override { return count_.Add(); }
  uint32_t Release() override { return ReleaseCounted(this, count_); }

  HRESULT get_Name(BSTR* name) override { return AdsCopyText(name_, name); }
  HRESULT get_Class(BSTR* name) override { return AdsCopyText(class_, name); }
  HRESULT get_ADsPath(BSTR* path) override { return AdsCopyText(ads_path_, path); }
  HRESULT get_Parent(BSTR* path) override { return AdsCopyText(parent_, path); }
  HRESULT get_Schema(BSTR* path) override { return AdsCopyText(schema_, path); }

  // IDispatch over the directory objects' library: the interface the
  // object offers first, its members called by the generic Invoke.
  HRESULT GetTypeInfoCount(uint32_t* count) override {
    if (!count) return Hr(E_POINTER);
    *count = 1;
    return kOk;
  }
  HRESULT GetTypeInfo(uint32_t index, LCID, ITypeInfo** info) override {
    if (!info) return Hr(E_POINTER);
    *info = nullptr;
    if (index != 0) return Hr(DISP_E_BADINDEX);
    ITypeInfo* own = AdsTypeInfo(DispatchIid());
    if (!own) return Hr(TYPE_E_CANTLOADLIBRARY);
    own->AddRef();
    *info = own;
    return kOk;
  }
  HRESULT GetIDsOfNames(const Guid&, char16_t** names, uint32_t count, LCID, DISPID* ids) override {
    ITypeInfo* info = AdsTypeInfo(DispatchIid());
    if (!info) return Hr(TYPE_E_CANTLOADLIBRARY);
    return DispGetIDsOfNames(info, names, count, ids);
  }
  HRESULT Invoke(DISPID member, const Guid&, LCID, uint16_t flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO* excep_info, uint32_t* arg_error) override {
    ITypeInfo* info = AdsTypeInfo(DispatchIid());
    if (!info) return Hr(TYPE_E_CANTLOADLIBRARY);
    return DispInvoke(static_cast<IADs*>(this), info, member, flags, params, result, excep_info, arg_error);
  }

  // The UUID is an operational attribute: read when first asked for.
  HRESULT get_GUID(BSTR* guid) override {
    const AdsProperty* uuid = Find("entryUUID");
    if (!uuid) {
      const HRESULT result = Read({"entryUUID"}, false);
      if (Failed(result)) return result;
      uuid = Find("entryUUID");
    }
    if (!uuid || uuid->values.empty()) return Hr(E_ADS_PROPERTY_NOT_FOUND);
    std::string digits;
    for (char c : uuid->values.front()) {
      if (c != '-') digits += static_cast<char>(charclass::IsUpper(c) ? c - 'A' + 'a' : c);
    }
    return AdsCopyText(digits, guid);
  }

  HRESULT Get(BSTR name, VARIANT* value) override {
    if (!value) return Hr(E_POINTER);
    const AdsProperty* property = Find(Utf8FromBstr(name));
    if (!property || property->values.empty()) return Hr(E_ADS_PROPERTY_NOT_FOUND);
    const bool octets = HoldsOctetStrings(*property);
    if (property->values.size() > 1) return AdsArrayOfValues(property->values, octets, value);
    return AdsValueVariant(property->values.front(), octets, value);
  }
  HRESULT GetEx(BSTR name, VARIANT* value) override {
    if (!value) return Hr(E_POINTER);
    const AdsProperty* property = Find(Utf8FromBstr(name));
    if (!property || property->values.empty()) return Hr(E_ADS_PROPERTY_NOT_FOUND);
    return AdsArrayOfValues(property->values, HoldsOctetStrings(*property), value);
  }
  HRESULT Put(BSTR name, VARIANT value) override { return PutEx(ADS_PROPERTY_UPDATE, name, value); }
  HRESULT PutEx(int32_t control, BSTR name, VARIANT value) override {
    if (control < ADS_PROPERTY_CLEAR || control > ADS_PROPERTY_DELETE) return Hr(E_ADS_BAD_PARAMETER);
    const std::string attribute = Utf8FromBstr(name);
    if (attribute.empty()) return Hr(E_ADS_BAD_PARAMETER);
    std::vector<std::string> texts;
    if (control != ADS_PROPERTY_CLEAR) {
      const HRESULT result = AdsTextsOfVariant(value, &texts);
      if (Failed(result)) return result;
    }
    AdsProperty* property = Find(attribute);
    if (!property) {
      properties_.push_back(AdsProperty{attribute, {}, 0, {}});
      property = &properties_.back();
    }
    Change(property, control, std::move(texts), HoldsOctetStrings(*property));
    return kOk;
  }

  HRESULT GetInfo() override { return Read({}, true); }
  HRESULT GetInfoEx(VARIANT names, int32_t) override {
    std::vector<std::string> wanted;
    const HRESULT result = AdsTextsOfVariant(names, &wanted);
    if (Failed(result)) return result;
    return Read(wanted, false);
  }

  HRESULT SetInfo() override {
    std::vector<LDAPMod> changes;
    std::vector<std::vector<berval>> values;
    std::vector<std::vector<berval*>> pointers;
    changes.reserve(properties_.size());
    values.reserve(properties_.size());
    pointers.reserve(properties_.size());
    for (AdsProperty& property : properties_) {
      if (!property.change) continue;
      values.emplace_back();
      pointers.emplace_back();
      for (std::string& text : property.change_values) values.back().push_back(berval{text.size(), text.data()});
      for (berval& value : values.back()) pointers.back().push_back(&value);
      pointers.back().push_back(nullptr);
      LDAPMod change{};
      change.mod_op = LDAP_MOD_BVALUES | (property.change == ADS_PROPERTY_APPEND   ? LDAP_MOD_ADD
                                          : property.change == ADS_PROPERTY_UPDATE ? LDAP_MOD_REPLACE
                                                                                   : LDAP_MOD_DELETE);
      change.mod_type = property.name.data();
      change.mod_bvalues = property.change == ADS_PROPERTY_CLEAR ? nullptr : pointers.back().data();
      changes.push_back(change);
    }
    if (changes.empty()) return kOk;
    std::vector<LDAPMod*> list;
    for (LDAPMod& change : changes) list.push_back(&change);
    list.push_back(nullptr);
    std::lock_guard<std::mutex> hold(connection_->lock());
    const HRESULT result = connection_->Modify(dn_, list.data());
    if (Failed(result)) return result;
    for (AdsProperty& property : properties_) {
      property.change = 0;
      property.change_values.clear();
    }
    return kOk;
  }

 protected:
  AdsObjectBase(std::shared_ptr<AdsConnection> connection, std::string dn)
      : connection_(std::move(connection)), dn_(std::move(dn)) {}

  // The interface whose members the object's IDispatch offers.
  virtual const Guid& DispatchIid() const = 0;

  // The server's part of a path ("LDAP://host:port").
  const std::string& ServerPath() const { return connection_->server_path(); }

  bool HoldsOctetStrings(const AdsProperty& property) {
    std::lock_guard<std::mutex> hold(connection_->lock());
    return connection_->HoldsOctetStrings(property.name);
  }

  AdsProperty* Find(std::string_view name) {
    for (AdsProperty& property : properties_) {
      if (charclass::EqualsNoCase(property.name, name)) return &property;
    }
    return nullptr;
  }

  // Fills the cache from the server: every attribute (dropping the cache
  // and its changes) or only those named (their changes dropped).
  HRESULT Read(const std::vector<std::string>& names, bool all) {
    std::vector<std::string> wanted = names;
    if (all) wanted.push_back("structuralObjectClass");
    std::vector<std::pair<std::string, std::vector<std::string>>> read;
    {
      std::lock_guard<std::mutex> hold(connection_->lock());
      const HRESULT result = connection_->ReadEntry(dn_, wanted, all, &read);
      if (Failed(result)) return result;
    }
    if (all) {
      // An entry names each attribute once: the cache is made anew.
      properties_.clear();
      properties_.reserve(read.size());
      for (auto& [name, texts] : read) properties_.push_back(AdsProperty{std::move(name), std::move(texts), 0, {}});
      return kOk;
    }
    for (const std::string& name : names) {
      if (AdsProperty* property = Find(name)) *property = AdsProperty{property->name, {}, 0, {}};
    }
    for (auto& [name, texts] : read) {
      AdsProperty* property = Find(name);
      if (!property) {
        properties_.push_back(AdsProperty{name, {}, 0, {}});
        property = &properties_.back();
      }
      property->values = std::move(texts);
    }
    return kOk;
  }

  // Applies one change to the cached values and merges it into the
  // pending change of the attribute. Texts are the same value in any case,
  // octet strings only byte for byte.
  static void Change(AdsProperty* property, int32_t control, std::vector<std::string> texts, bool octets) {
    auto same = [octets](const std::string& a, const std::string& b) {
      return octets ? a == b : charclass::EqualsNoCase(a, b);
    };
    if (control == ADS_PROPERTY_CLEAR || control == ADS_PROPERTY_UPDATE) {
      property->values = texts;
      property->change = control;
      property->change_values = std::move(texts);
      return;
    }
    for (const std::string& text : texts) {
      auto found = std::find_if(property->values.begin(), property->values.end(),
                                [&](const std::string& value) { return same(value, text); });
      if (control == ADS_PROPERTY_APPEND && found == property->values.end()) property->values.push_back(text);
      if (control == ADS_PROPERTY_DELETE && found != property->values.end()) property->values.erase(found);
    }
    if (property->change && property->change != control) {
      // A second kind of change on one attribute: the result replaces all.
      property->change = property->values.empty() ? ADS_PROPERTY_CLEAR : ADS_PROPERTY_UPDATE;
      property->change_values = property->values;
      return;
    }
    property->change = control;
    property->change_values.insert(property->change_values.end(), texts.begin(), texts.end());
  }

  std::shared_ptr<AdsConnection> connection_;
  std::string dn_;
  std::string name_;
  std::string class_;
  std::string ads_path_;
  std::string parent_;
  std::string schema_;
  std::vector<AdsProperty> properties_;

 private:
  ComRefCount count_;
};

// A directory entry; it answers IADsUser when its class is a user class.
class AdsEntry final : public AdsObjectBase<IADsUser> {
 public:
  static HRESULT Bind(std::shared_ptr<AdsConnection> connection, const AdsPath& path, const Guid& iid,
                      void** object) {
    AdsEntry* entry = new AdsEntry(std::move(connection), path.dn);
    HRESULT result = entry->Read({}, true);
    if (!Failed(result)) {
      entry->Describe();
      result = entry->QueryInterface(iid, object);
    }
    entry->Release();
    return result;
  }

  HRESULT QueryInterface(const Guid& iid, void** object) override {
    if (is_user_) return AnswerInterface(this, iid, {&IID_IDispatch, &IID_IADs, &IID_IADsUser}, object);
    return AnswerInterface(this, iid, {&IID_IDispatch, &IID_IADs}, object);
  }

  HRESULT get_Name(BSTR* name) override {
    NameParts();
    return AdsCopyText(name_, name);
  }
  HRESULT get_Parent(BSTR* path) override {
    NameParts();
    return AdsCopyText(parent_, path);
  }

  HRESULT get_FullName(BSTR* value) override { return GetText("cn", value); }
  HRESULT put_FullName(BSTR value) override { return PutText("cn", value); }
  HRESULT get_FirstName(BSTR* value) override { return GetText("givenName", value); }
  HRESULT put_FirstName(BSTR value) override { return PutText("givenName", value); }
  HRESULT get_LastName(BSTR* value) override { return GetText("sn", value); }
  HRESULT put_LastName(BSTR value) override { return PutText("sn", value); }
  HRESULT get_EmailAddress(BSTR* value) override { return GetText("mail", value); }
  HRESULT put_EmailAddress(BSTR value) override { return PutText("mail", value); }
  HRESULT get_TelephoneNumber(VARIANT* value) override {
    Bstr name("telephoneNumber");
    return Get(name.get(), value);
  }
  HRESULT put_TelephoneNumber(VARIANT value) override {
    Bstr name("telephoneNumber");
    return Put(name.get(), value);
  }
  HRESULT get_Description(BSTR* value) override { return GetText("description", value); }
  HRESULT put_Description(BSTR value) override { return PutText("description", value); }

 private:
  AdsEntry(std::shared_ptr<AdsConnection> connection, std::string dn)
      : AdsObjectBase(std::move(connection), std::move(dn)) {}

  const Guid& DispatchIid() const override { return is_user_ ? IID_IADsUser : IID_IADs; }

  // The names: path, class (the structural class, else the last object
  // class) and the schema path; the relative name and the parent wait for
  // the first call that asks (NameParts).
  void Describe() {
    ads_path_ = ServerPath() + "/" + dn_;
    const AdsProperty* structural = Find("structuralObjectClass");
    const AdsProperty* classes = Find("objectClass");
    if (structural && !structural->values.empty()) {
      class_ = structural->values.front();
    } else if (classes && !classes->values.empty()) {
      class_ = classes->values.back();
    }
    schema_ = ServerPath() + "/" + kAdsSchemaPrefix + class_;
    for (const char* user_class : kAdsUserClasses) {
      if (classes && std::any_of(classes->values.begin(), classes->values.end(),
                                 [&](const std::string& value) { return charclass::EqualsNoCase(value, user_class); })) {
        is_user_ = true;
      }
    }
  }

  // The relative name and the parent's path, from the DN split by LDAP.
  void NameParts() {
    if (!parent_.empty()) return;
    LDAPDN parsed = nullptr;
    std::string parent_dn;
    if (ldap_str2dn(dn_.c_str(), &parsed, LDAP_DN_FORMAT_LDAPV3) == LDAP_SUCCESS && parsed && parsed[0]) {
      char* text = nullptr;
      LDAPRDN first[] = {parsed[0], nullptr};
      if (ldap_dn2str(first, &text, LDAP_DN_FORMAT_LDAPV3) == LDAP_SUCCESS && text) name_ = text;
      ldap_memfree(text);
      text = nullptr;
      if (parsed[1] && ldap_dn2str(parsed + 1, &text, LDAP_DN_FORMAT_LDAPV3) == LDAP_SUCCESS && text) {
        parent_dn = text;
      }
      ldap_memfree(text);
    }
    ldap_dnfree(parsed);
    parent_ = parent_dn.empty() ? ServerPath() : ServerPath() + "/" + parent_dn;
  }

  HRESULT GetText(const char* attribute, BSTR* value) {
    if (!value) return Hr(E_POINTER);
    const AdsProperty* property = Find(attribute);
    if (!property || property->values.empty()) return Hr(E_ADS_PROPERTY_NOT_FOUND);
    *value = BstrFromUtf8(property->values.front());
    return kOk;
  }
  HRESULT PutText(const char* attribute, BSTR value) {
    Bstr name(attribute);
    VARIANT text;
    VariantInit(&text);
    text.vt = VT_BSTR;
    text.bstrVal = value;
    return Put(name.get(), text);
  }

  bool is_user_ = false;
};

// A class of the server's schema; its objects' primary interface.
class AdsSchemaClass final : public AdsObjectBase<IADsClass> {
 public:
  static HRESULT Bind(std::shared_ptr<AdsConnection> connection, const AdsPath& path, const Guid& iid,
                      void** object) {
    std::string name;
    {
      std::lock_guard<std::mutex> hold(connection->lock());
      const HRESULT result = connection->FindSchemaClass(path.schema_class, &name);
      if (Failed(result)) return result;
    }
    if (name.empty()) return ReportError(Hr(E_ADS_UNKNOWN_OBJECT), "ADsGetObject", "No such schema class");
    AdsSchemaClass* schema_class = new AdsSchemaClass(std::move(connection), name);
    const HRESULT result = schema_class->QueryInterface(iid, object);
    schema_class->Release();
    return result;
  }

  HRESULT QueryInterface(const Guid& iid, void** object) override {
    return AnswerInterface(this, iid, {&IID_IDispatch, &IID_IADs, &IID_IADsClass}, object);
  }

  HRESULT get_PrimaryInterface(BSTR* iid) override {
    if (!iid) return Hr(E_POINTER);
    const bool user = std::any_of(std::begin(kAdsUserClasses), std::end(kAdsUserClasses),
                                  [&](const char* user_class) { return charclass::EqualsNoCase(name_, user_class); });
    static const std::u16string user_text = StringFromClsid(IID_IADsUser);
    static const std::u16string plain_text = StringFromClsid(IID_IADs);
    const std::u16string& text = user ? user_text : plain_text;
    *iid = SysAllocStringLen(text.data(), static_cast<uint32_t>(text.size()));
    return kOk;
  }
  HRESULT GetInfo() override { return kOk; }
  HRESULT GetInfoEx(VARIANT, int32_t) override { return kOk; }
  HRESULT SetInfo() override { return Hr(E_NOTIMPL); }

 private:
  const Guid& DispatchIid() const override { return IID_IADsClass; }

  AdsSchemaClass(std::shared_ptr<AdsConnection> connection, const std::string& name)
      : AdsObjectBase(std::move(connection), std::string()) {
    name_ = name;
    class_ = "Class";
    parent_ = ServerPath() + "/schema";
    ads_path_ = parent_ + "/" + name;
  }
};

}  // namespace

void SetAdsOptions(const AdsOptions& options) {
  std::lock_guard<std::mutex> hold(g_ads_options_lock);
  g_ads_options = options;
}

HRESULT ParseAdsPath(std::u16string_view path, AdsPath* parsed) {
  if (std::any_of(path.begin(), path.end(), IsAdsControl)) return Hr(E_ADS_BAD_PATHNAME);
  const std::string text = Utf8FromBstr(path.data(), path.size());
  const std::string_view provider(kAdsProvider);
  // Other providers ("WinNT:", "IIS:", "NDS:", ...) and monikers are not
  // offered.
  if (text.compare(0, provider.size(), provider) != 0) return Hr(E_NOTIMPL);
  std::string_view rest = std::string_view(text).substr(provider.size());
  if (rest.substr(0, 2) != "//") return Hr(E_ADS_BAD_PATHNAME);
  rest.remove_prefix(2);
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return Hr(E_ADS_BAD_PATHNAME);
  std::string_view server = rest.substr(0, slash);
  std::string_view object = rest.substr(slash + 1);
  AdsPath result;
  const size_t colon = server.rfind(':');
  if (colon != std::string_view::npos && server.find(']', colon) == std::string_view::npos) {
    const std::string_view digits = server.substr(colon + 1);
    if (digits.empty() || digits.size() > 5 || !std::all_of(digits.begin(), digits.end(), charclass::IsDigit)) {
      return Hr(E_ADS_BAD_PATHNAME);
    }
    const unsigned long port = std::stoul(std::string(digits));
    if (port == 0 || port > 65535) return Hr(E_ADS_BAD_PATHNAME);
    result.port = static_cast<uint16_t>(port);
    server = server.substr(0, colon);
  } else {
    result.port = kAdsDefaultPort;
  }
  if (!IsAdsHost(server)) return Hr(E_ADS_BAD_PATHNAME);
  result.host = std::string(server);
  const std::string_view schema(kAdsSchemaPrefix);
  if (object.size() > schema.size() && charclass::EqualsNoCase(object.substr(0, schema.size()), schema)) {
    result.schema_class = std::string(object.substr(schema.size()));
    if (!IsAdsClassName(result.schema_class)) return Hr(E_ADS_BAD_PATHNAME);
    result.is_schema = true;
  } else {
    result.dn = std::string(object);
    if (!IsAdsDn(result.dn)) return Hr(E_ADS_BAD_PATHNAME);
  }
  *parsed = std::move(result);
  return kOk;
}

HRESULT ADsGetObject(const char16_t* path, const Guid& iid, void** object) {
  if (!object) return Hr(E_POINTER);
  *object = nullptr;
  if (!path) return Hr(E_ADS_BAD_PATHNAME);
  AdsPath parsed;
  const HRESULT checked = ParseAdsPath(path, &parsed);
  if (Failed(checked)) return checked;
  std::shared_ptr<AdsConnection> connection;
  const HRESULT connected = AdsConnectionFor(parsed, &connection);
  if (Failed(connected)) return connected;
  if (parsed.is_schema) return AdsSchemaClass::Bind(std::move(connection), parsed, iid, object);
  return AdsEntry::Bind(std::move(connection), parsed, iid, object);
}

void CloseIdleAdsConnections(bool all) { g_ads_kept_connections.Drop(all); }

}  // namespace platform
