// Host name resolution over getaddrinfo, getnameinfo and inet_ntop.
#include "platform/resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/charclass.h"
#include "platform/lasterror.h"
#include "platform/winerror.h"

namespace platform {

namespace {

// getaddrinfo's and getnameinfo's results and the socket numbers they
// stand for.
struct ResolverErrorRow {
  int eai_error;
  unsigned socket_error;
};

// EAI_SYSTEM has no row because its cause lies in errno; SocketErrorOfResolverError handles it
// before searching here, and a code without a row becomes WSANO_RECOVERY.
constexpr ResolverErrorRow kResolverErrors[] = {
    {EAI_NONAME, WSAHOST_NOT_FOUND},   {EAI_AGAIN, WSATRY_AGAIN},
    {EAI_FAIL, WSANO_RECOVERY},        {EAI_NODATA, WSANO_DATA},
    {EAI_ADDRFAMILY, WSANO_DATA},      {EAI_BADFLAGS, WSAEINVAL},
    {EAI_FAMILY, WSAEAFNOSUPPORT},     {EAI_SOCKTYPE, WSAESOCKTNOSUPPORT},
    {EAI_SERVICE, WSATYPE_NOT_FOUND},  {EAI_MEMORY, ERROR_NOT_ENOUGH_MEMORY},
    {EAI_OVERFLOW, WSAEFAULT},
};

// unique_ptr skips its deleter for a null pointer, so a lookup that leaves no list frees nothing.
struct AddrInfoFree {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoFree>;

// The native form of an address; its length, 0 for an unknown family.
socklen_t ToNative(const SocketAddress& address, sockaddr_storage* native) {
  // Zeroing first leaves the port, the IPv6 flow information and the padding at zero, as neither
  // branch below sets them.
  std::memset(native, 0, sizeof *native);
  if (address.family == kFamilyIPv4) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(native);
    v4->sin_family = AF_INET;
    std::memcpy(&v4->sin_addr, address.bytes.data(), sizeof v4->sin_addr);
    return sizeof *v4;
  }
  if (address.family == kFamilyIPv6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(native);
    v6->sin6_family = AF_INET6;
    std::memcpy(&v6->sin6_addr, address.bytes.data(), sizeof v6->sin6_addr);
    // A link-local IPv6 address names a host only together with its interface, so the scope id
    // must travel with the bytes.
    v6->sin6_scope_id = address.scope_id;
    return sizeof *v6;
  }
  return 0;
}

// The address of a native one; false for another family.
bool FromNative(const sockaddr* native, SocketAddress* address) {
  *address = SocketAddress();
  // The reset above keeps bytes 4 to 15 and the scope id zero for an IPv4 address, even when the
  // caller reuses an object that held an IPv6 one.
  if (native->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(native);
    address->family = kFamilyIPv4;
    std::memcpy(address->bytes.data(), &v4->sin_addr, sizeof v4->sin_addr);
    return true;
  }
  if (native->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(native);
    address->family = kFamilyIPv6;
    std::memcpy(address->bytes.data(), &v6->sin6_addr, sizeof v6->sin6_addr);
    address->scope_id = v6->sin6_scope_id;
    return true;
  }
  return false;
}

// Whether node can be handed to the system as a host name.
bool IsHostText(std::string_view node) { return !node.empty() && node.find('\0') == std::string_view::npos; }

class SystemResolverImpl : public Resolver {
 public:
  unsigned GetAddrInfo(std::string_view node, bool numeric_host, std::vector<SocketAddress>* results) override {
    results->clear();
    // The check comes before c_str() below, where a NUL inside node would cut the name short and
    // look up a different host.
    if (!IsHostText(node)) return WSAHOST_NOT_FOUND;
    addrinfo hints{};
    // Every address of both families: no family and no restriction to the
    // families this host has configured. One socket type, so that each
    // address comes once.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // With AI_NUMERICHOST a node that is no address text fails with EAI_NONAME, which the table
    // turns into WSAHOST_NOT_FOUND.
    hints.ai_flags = numeric_host ? AI_NUMERICHOST : 0;
    addrinfo* list = nullptr;
    const int result = getaddrinfo(std::string(node).c_str(), nullptr, &hints, &list);
    // Owned before the result is looked at, so that each return below frees the list.
    const AddrInfoList owned(list);
    if (result != 0) return SocketErrorOfResolverError(result);
    for (const addrinfo* item = list; item; item = item->ai_next) {
      SocketAddress address;
      if (item->ai_addr && FromNative(item->ai_addr, &address)) results->push_back(address);
    }
    // The loop drops entries without an address or of another family, so a successful lookup can
    // still end empty; that counts as a failure to keep the promise of at least one result.
    return results->empty() ? WSANO_DATA : 0;
  }

  unsigned GetNameInfo(const SocketAddress& address, std::string* host) override {
    host->clear();
    sockaddr_storage native;
    const socklen_t length = ToNative(address, &native);
    if (length == 0) return WSAEAFNOSUPPORT;
    char name[NI_MAXHOST];
    // NI_NAMEREQD makes an address without a name fail; without the flag getnameinfo would give
    // the numeric text as if it were a name.
    const int result =
        getnameinfo(reinterpret_cast<const sockaddr*>(&native), length, name, sizeof name, nullptr, 0, NI_NAMEREQD);
    if (result != 0) return SocketErrorOfResolverError(result);
    *host = name;
    return 0;
  }
};

// The value of one inet_addr part: decimal, octal after "0", hexadecimal
// after "0x"; false for an empty part, a wrong digit or a value beyond 32
// bits.
bool ReadAddressPart(std::string_view part, uint32_t* value) {
  // The size tests keep a lone "0" decimal. "010" drops its zero and reads as octal 8, "0x10"
  // reads as 16, and "0x" is left empty and refused below.
  unsigned base = 10;
  if (part.size() > 1 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
  } else if (part.size() > 1 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  if (part.empty()) return false;
  uint64_t total = 0;
  for (const char c : part) {
    const int digit = charclass::HexValue(c);
    // The sign is tested before the cast, since a negative digit would become a huge unsigned
    // number. Comparing with base refuses "8" in an octal part and "a" in a decimal one.
    if (digit < 0 || static_cast<unsigned>(digit) >= base) return false;
    total = total * base + static_cast<unsigned>(digit);
    // Tested after each digit, so total enters a step with at most 32 bits and the 64-bit product
    // cannot wrap, however long the part is.
    if (total > 0xFFFFFFFFu) return false;
  }
  *value = static_cast<uint32_t>(total);
  return true;
}

}  // namespace

uint32_t SocketAddress::IPv4() const {
  if (family != kFamilyIPv4) return 0;
  uint32_t address = 0;
  // Copied without a swap, so the number keeps the network byte order of bytes.
  std::memcpy(&address, bytes.data(), sizeof address);
  return address;
}

Resolver& SystemResolver() {
  static SystemResolverImpl resolver;
  return resolver;
}

unsigned SocketErrorOfResolverError(int eai_error) {
  // Valid only while errno still holds the failing call's value, so callers must come here before
  // any other system call.
  if (eai_error == EAI_SYSTEM) return SocketErrorOfErrno(errno);
  for (const ResolverErrorRow& row : kResolverErrors) {
    if (row.eai_error == eai_error) return row.socket_error;
  }
  return WSANO_RECOVERY;
}

bool AddressToString(const SocketAddress& address, std::string* text) {
  char buffer[INET6_ADDRSTRLEN];
  const int family = address.family == kFamilyIPv4 ? AF_INET : address.family == kFamilyIPv6 ? AF_INET6 : -1;
  if (family < 0 || !inet_ntop(family, address.bytes.data(), buffer, sizeof buffer)) return false;
  *text = buffer;
  // For example, fe80::1 with scope id 2 becomes "fe80::1%2"; a zero scope id adds nothing.
  if (address.family == kFamilyIPv6 && address.scope_id != 0) {
    *text += '%';
    *text += std::to_string(address.scope_id);
  }
  return true;
}

bool InetAddr(std::string_view text, uint32_t* address) {
  constexpr size_t kMaxParts = 4;
  uint32_t parts[kMaxParts];
  size_t count = 0;
  while (true) {
    const size_t dot = text.find('.');
    // The count is tested first, so a fifth part is refused before it could be written past the
    // end of parts. When no dot is left, substr takes the whole rest.
    if (count == kMaxParts || !ReadAddressPart(text.substr(0, dot), &parts[count])) return false;
    ++count;
    if (dot == std::string_view::npos) break;
    // After a trailing dot, as in "1.", the rest is empty and the next pass refuses it as an empty
    // part.
    text.remove_prefix(dot + 1);
  }
  // Every part but the last is one byte; the last fills the rest.
  uint32_t host = 0;
  for (size_t i = 0; i + 1 < count; ++i) {
    if (parts[i] > 0xFF) return false;
    host |= parts[i] << (8 * (3 - i));
  }
  // One part leaves 32 bits for the last, two leave 24, three 16 and four 8. "192.168.257" has
  // three: 257 is 0x0101 and fits in 16 bits, so host becomes 0xC0A80101, which is 192.168.1.1.
  const unsigned last_bits = 8 * static_cast<unsigned>(kMaxParts + 1 - count);
  // A single part may use all 32 bits and skips the test, because shifting a 32-bit value by 32 is
  // undefined.
  if (last_bits < 32 && parts[count - 1] >> last_bits != 0) return false;
  host |= parts[count - 1];
  *address = htonl(host);
  return true;
}

}  // namespace platform
