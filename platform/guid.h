// Globally unique identifiers (class and interface identifiers) and their
// registry text form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/winerror.h"

namespace platform {

// Result code of the component interfaces: 0 or a negative error.
using HRESULT = int32_t;

inline constexpr HRESULT kOk = 0;
// The argument is not valid.
inline constexpr HRESULT kInvalidArgument = static_cast<HRESULT>(E_INVALIDARG);

// An identifier with the platform's field layout.
struct Guid {
  uint32_t data1 = 0;
  uint16_t data2 = 0;
  uint16_t data3 = 0;
  uint8_t data4[8] = {};

  friend bool operator==(const Guid&, const Guid&) = default;
};

// The registry form, upper-case, as UTF-16 (StringFromCLSID).
std::u16string StringFromClsid(const Guid& guid);

// Parses the registry form (either case, braces required): kOk, or
// kInvalidArgument for any other text (IIDFromString).
HRESULT IidFromString(std::u16string_view text, Guid* guid);

// A new random identifier (version 4) from the operating system's
// generator: kOk, or E_FAIL (0x80004005) when the generator fails.
HRESULT CoCreateGuid(Guid* guid);

}  // namespace platform
