// The built-ins of host names and addresses: forward and reverse lookups
// through the engine's DNS cache, internationalised domain names, host
// access lists, and the engine-wide averaged rates.
#include "common/base/sysutil.h"
#include "common/base/zendata.h"
#include "common/funcs/funcframe.h"
#include "common/funcs/funcshost.h"
#include "common/funcs/functables.h"
#include "common/request/rates.h"
#include "common/request/requesthost.h"
#include "platform/codepage.h"
#include "platform/idn.h"
#include "platform/lasterror.h"
#include "platform/winerror.h"

namespace {

// The UTF-16 units a domain name may take on its way through a conversion,
// terminator included.
constexpr size_t kIdnUnits = 256;

// The precision of an averaged rate.
constexpr int kRatePrecision = 3;

// A built-in's answer from the DNS cache: the host name, or the address,
// of the entry of argument 0, with argument 1 (when given) as the
// background flag; undef unless known and not empty.
bool LookupHost(ZenItem& result, ZenItem& args, bool want_address) {
  const bool background = args.GetCountOrNone() > 1 && FuncArgBool(args, 1);
  GStr host_name;
  GStr address;
  if (GFuncsHost* host = GFuncsHost::Get()) host->FindHost(FuncArgText(args, 0), background, host_name, address);
  const GStr& wanted = want_address ? address : host_name;
  ClearResult(result);
  if (!wanted.IsEmpty()) result.SetString(wanted.c_str(), static_cast<long>(wanted.GetLength()));
  return true;
}

// dns_addr2host(string), dns_addr2host(string, bool): the trusted host name.
bool AddressToHost(ZenItem& result, ZenItem& args) { return LookupHost(result, args, false); }

// dns_host2addr(string), dns_host2addr(string, bool): the address text.
bool HostToAddress(ZenItem& result, ZenItem& args) { return LookupHost(result, args, true); }

// The conversions of a domain name between its forms.
using IdnConversion = size_t (*)(const char16_t* input, size_t length, char16_t* output, size_t capacity);

// The text converted from the ANSI code page to UTF-16, through the
// conversion, and back; W017 naming the conversion when it fails. A text
// that does not fit into kIdnUnits leaves nothing to convert and fails the
// conversion as an invalid name.
void ConvertDomainName(ZenItem& result, const GStr& text, IdnConversion convert, const char* name) {
  char16_t wide[kIdnUnits];
  // The whole text with its terminator.
  const size_t units =
      codepage::MultiByteToWideChar(codepage::kAnsi, text.c_str(), text.GetLength() + 1, wide, kIdnUnits);
  char16_t converted[kIdnUnits];
  const size_t converted_units = units == 0 ? 0 : convert(wide, units, converted, kIdnUnits);
  if (converted_units == 0) {
    const unsigned error = units == 0 ? platform::ERROR_INVALID_NAME : platform::GetLastError();
    FuncError('W', 17)
        .Param("winfunc", name)
        .Param("resultcode", GStr::Printf("0x%X", error))
        .Param("description", Win32ErrorText(error))
        .Param("location", GStr::Printf("%s:%d", __FILE__, __LINE__))
        .Raise();
  }
  // Room for the longest form: a UTF-8 code page writes up to three bytes
  // per unit.
  char ansi[kIdnUnits * 3];
  const size_t bytes =
      codepage::WideCharToMultiByte(codepage::kAnsi, converted, converted_units, ansi, sizeof ansi);
  ClearResult(result);
  // The bytes count the terminator.
  result.SetString(ansi, bytes > 0 ? static_cast<long>(bytes - 1) : 0);
}

// idn_encode(string): the ASCII form of a domain name; "" for "".
bool IdnEncode(ZenItem& result, ZenItem& args) {
  const GStr text = FuncArgText(args, 0);
  if (text.IsEmpty()) {
    ClearResult(result);
    result.SetString("", 0);
    return true;
  }
  ConvertDomainName(result, text, platform::IdnToAscii, "IdnToAscii");
  return true;
}

// idn_decode(string): the Unicode form of a domain name in the ANSI code
// page (an empty text is converted as well).
bool IdnDecode(ZenItem& result, ZenItem& args) {
  ConvertDomainName(result, FuncArgText(args, 0), platform::IdnToUnicode, "IdnToUnicode");
  return true;
}

// acl_match(host, list): whether the first entry of the host list that
// matches the host allows it; false without a match or an engine.
bool AclMatch(ZenItem& result, ZenItem& args) {
  GRequestHost* host = GRequestHost::Get();
  const int match = host ? host->MatchHostList(FuncArgText(args, 1), FuncArgText(args, 0)) : 0;
  ClearResult(result);
  result.SetBool(match > 0);
  return true;
}

// avgrate(context, name, period), avgrate(context, name, period, value):
// feeds the value (default 0) to the engine's rate "context::name/period"
// and gives its rate; an entry is made only for a positive value, so a
// missing one gives 0.
bool AverageRate(ZenItem& result, ZenItem& args) {
  const double value = args.GetCountOrNone() > 3 ? FuncArgNumber(args, 3) : 0;
  double rate = 0;
  if (GRequestHost* host = GRequestHost::Get()) {
    const refptr<RateEntry> entry =
        host->GetRates().Update(FuncArgText(args, 0), FuncArgText(args, 1), FuncArgInt(args, 2), value, value > 0);
    if (entry) rate = entry->GetRate();
  }
  ClearResult(result);
  result.SetNumber(rate, kRatePrecision);
  return true;
}

}  // namespace

const FuncTableRow kNetFunctions[] = {
    {"dns_addr2host", AddressToHost, 1, {ZEN_STRING}},
    {"dns_addr2host", AddressToHost, 2, {ZEN_STRING, ZEN_BOOL}},
    {"dns_host2addr", HostToAddress, 1, {ZEN_STRING}},
    {"dns_host2addr", HostToAddress, 2, {ZEN_STRING, ZEN_BOOL}},
    {"idn_encode", IdnEncode, 1, {ZEN_STRING}},
    {"idn_decode", IdnDecode, 1, {ZEN_STRING}},
    {"acl_match", AclMatch, 2, {ZEN_STRING, ZEN_STRING}},
    {nullptr, nullptr, 0, {}},
};

const FuncTableRow kRateFunctions[] = {
    {"avgrate", AverageRate, 3, {ZEN_STRING, ZEN_STRING, ZEN_NUMBER}},
    {"avgrate", AverageRate, 4, {ZEN_STRING, ZEN_STRING, ZEN_NUMBER, ZEN_NUMBER}},
    {nullptr, nullptr, 0, {}},
};
