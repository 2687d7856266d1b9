// Fuzzes the directory path parser: the input, read as UTF-16 units
// (unpaired surrogates and control units included), goes through
// ParseAdsPath. It must refuse the path with the bad-path or
// not-offered result, or give a host of host characters, a port other
// than 0 and either a schema class name or a DN that LDAP's own parser
// accepts.
#include <ldap.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_target.h"
#include "platform/adsi.h"
#include "platform/charclass.h"
#include "platform/winerror.h"

namespace {

bool IsFuzzHostCharacter(char c) {
  return charclass::IsAlnum(c) || c == '.' || c == '-' || c == '_' || c == '[' || c == ']' || c == ':';
}

}  // namespace

FENNOR_FUZZ_TARGET(const uint8_t* data, size_t size) {
  std::u16string path;
  for (size_t index = 0; index + 1 < size; index += 2) {
    path.push_back(static_cast<char16_t>(data[index] | (data[index + 1] << 8)));
  }
  platform::AdsPath parsed;
  const platform::HRESULT result = platform::ParseAdsPath(path, &parsed);
  if (result == platform::Hr(platform::E_ADS_BAD_PATHNAME) || result == platform::Hr(platform::E_NOTIMPL)) return 0;
  if (result != platform::kOk) std::abort();
  if (parsed.host.empty() || parsed.port == 0) std::abort();
  for (char c : parsed.host) {
    if (!IsFuzzHostCharacter(c)) std::abort();
  }
  if (parsed.is_schema) {
    if (parsed.schema_class.empty() || !parsed.dn.empty()) std::abort();
    return 0;
  }
  LDAPDN dn = nullptr;
  const int code = ldap_str2dn(parsed.dn.c_str(), &dn, LDAP_DN_FORMAT_LDAPV3);
  ldap_dnfree(dn);
  if (code != LDAP_SUCCESS || parsed.dn.empty()) std::abort();
  return 0;
}
