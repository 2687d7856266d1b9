// The parsing and formatting built-ins: format of a datetime, a number or a
// text, the strict readers of whole, hexadecimal and decimal numbers, the
// IPv4 address test, single characters and their codes, hexadecimal dumps
// and MD5 digests. A reader that does not take its whole input leaves the
// result undef.
#include <cmath>
#include <cstdint>
#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>

#include "common/base/cscan.h"
#include "common/base/datetime.h"
#include "common/base/enginelink.h"
#include "common/base/md5.h"
#include "common/base/strutil.h"
#include "common/base/threadstate.h"
#include "common/funcs/funcframe.h"
#include "common/funcs/functables.h"
#include "platform/charclass.h"

namespace {

// The widest padding format and hex write: a width asked for beyond it is
// taken as this, so that a page cannot ask for gigabytes.
constexpr int kMaxFormatWidth = 1 << 20;

// The most decimals format writes.
constexpr int kMaxFormatDecimals = 16;

// The longest text an IPv4 address may have, as the test counts it.
constexpr size_t kMaxAddressLength = 16;

// The width a format or hex call asks for, limited to the widest.
int ClampWidth(int32_t width) {
  if (width > kMaxFormatWidth) return kMaxFormatWidth;
  if (width < -kMaxFormatWidth) return -kMaxFormatWidth;
  return width;
}

// True when nothing but white space follows position at in text (a NUL
// inside the text counts as something else).
bool OnlyBlanksFrom(std::string_view text, size_t at) {
  for (size_t i = at; i < text.size(); ++i) {
    if (!charclass::IsSpace(text[i])) return false;
  }
  return true;
}

// text padded with blanks to |width| characters: on the left for a width of
// 0 or more, on the right for a negative one. Longer texts stay whole.
std::string Pad(std::string_view text, int width) {
  const bool left_aligned = width < 0;
  const size_t wanted = static_cast<size_t>(left_aligned ? -width : width);
  if (text.size() >= wanted) return std::string(text);
  const std::string blanks(wanted - text.size(), ' ');
  return left_aligned ? std::string(text) + blanks : blanks + std::string(text);
}

// The picture of format with one datetime: the application parameter
// "dateformat" of the calling request, or null for the default form.
GStr RequestDatePicture() {
  GThreadState* thread = GThreadState::Current(false);
  GRequestLink* request = thread ? thread->GetRequestLink() : nullptr;
  const refptr<ZenItem> param = request ? request->GetParam("dateformat") : nullptr;
  return param ? GStr(param->GetCStr()) : GStr();
}

// format(datetime [, picture]): the datetime by the picture (GDateTime's
// picture letters), or by the request's date format, or in the default
// form. An empty datetime gives undef.
bool FmtFormatDate(ZenItem& result, ZenItem& args) {
  const ZenItemData* data = FuncArg(args, 0).GetData();
  const GDateTime* datetime = data ? data->GetDateTime() : nullptr;
  if (!datetime || datetime->IsUnset()) {
    ClearResult(result);
    return true;
  }
  const GStr picture = args.GetCountOrNone() > 1 ? FuncArgText(args, 1) : RequestDatePicture();
  const GStr text = datetime->Format(picture.IsEmpty() ? nullptr : picture.c_str(), -1);
  result.SetString(text.c_str(), static_cast<long>(text.GetLength()));
  return true;
}

// format(x, width [, decimals]): x rounded half away from zero to the
// decimals (the third argument, else x's precision; 0 to 16) as the text
// form rounds, right-aligned in width characters, or left-aligned in -width
// for a negative width.
bool FmtFormatNumber(ZenItem& result, ZenItem& args) {
  const ZenItem& value = FuncArg(args, 0);
  int decimals = args.GetCountOrNone() > 2 ? FuncArgInt(args, 2) : value.GetData() ? value.GetData()->Precision() : 0;
  if (decimals < 0) decimals = 0;
  if (decimals > kMaxFormatDecimals) decimals = kMaxFormatDecimals;
  char digits[kZenNumberTextRoom];
  const size_t length = ZenRoundedNumberText(digits, value.AsDouble(), decimals);
  const std::string padded = Pad(std::string_view(digits, length), ClampWidth(FuncArgInt(args, 1)));
  result.SetString(padded.data(), static_cast<long>(padded.size()));
  return true;
}

// format(s, width [, length]): s padded with blanks to width characters (on
// the left, or on the right for a negative width), then cut to at most
// length characters.
bool FmtFormatString(ZenItem& result, ZenItem& args) {
  const GStr text = FuncArgText(args, 0);
  std::string padded = Pad(text.view(), ClampWidth(FuncArgInt(args, 1)));
  if (args.GetCountOrNone() > 2) {
    const int32_t length = FuncArgInt(args, 2);
    padded.resize(std::min(padded.size(), static_cast<size_t>(length < 0 ? 0 : length)));
  }
  result.SetString(padded.data(), static_cast<long>(padded.size()));
  return true;
}

// parseint(s): one 32-bit integer with white space around it, precision 0;
// anything else gives undef.
bool FmtParseInt(ZenItem& result, ZenItem& args) {
  const GStr text = FuncArgText(args, 0);
  int32_t value = 0;
  size_t length = 0;
  if (ScanInt32(text.c_str(), 0, &value, &length) && OnlyBlanksFrom(text.view(), length)) {
    result.SetNumber(value, 0);
  } else {
    ClearResult(result);
  }
  return true;
}

// The bytes of an even or odd count of hexadecimal digits: with an odd
// count the first digit alone makes the first byte. False at any other
// character.
bool HexDigitsToBytes(std::string_view digits, ResultBytes& bytes) {
  for (const char c : digits) {
    if (!charclass::IsXDigit(c)) return false;
  }
  size_t i = digits.size() % 2;
  if (i == 1) bytes.Append(static_cast<char>(charclass::HexValue(digits[0])));
  for (; i < digits.size(); i += 2) {
    bytes.Append(static_cast<char>(charclass::HexValue(digits[i]) << 4 | charclass::HexValue(digits[i + 1])));
  }
  return true;
}

// parsehex(s [, binary]): after a leading "0x", a 64-bit hexadecimal
// number taken as signed, or with true the digits as bytes.
bool FmtParseHex(ZenItem& result, ZenItem& args) {
  const GStr text = FuncArgText(args, 0);
  std::string_view digits = text.view();
  if (digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits.remove_prefix(2);
  if (args.GetCountOrNone() > 1 && FuncArgBool(args, 1)) {
    ResultBytes bytes;
    if (HexDigitsToBytes(digits, bytes)) {
      bytes.SetBinary(result);
    } else {
      ClearResult(result);
    }
    return true;
  }
  uint64_t value = 0;
  size_t length = 0;
  const size_t skipped = text.GetLength() - digits.size();
  if (ScanHex64(text.c_str() + skipped, &value, &length) && OnlyBlanksFrom(digits, length)) {
    result.SetNumber(static_cast<double>(static_cast<int64_t>(value)), 0);
  } else {
    ClearResult(result);
  }
  return true;
}

// parsenumber(s): a decimal number, "," read as ".", with white space
// around it; its precision is the count of characters after the "." that
// were read (exponent included). Anything else gives undef.
bool FmtParseNumber(ZenItem& result, ZenItem& args) {
  std::string text(FuncArgText(args, 0).view());
  for (char& c : text) {
    if (c == ',') c = '.';
  }
  double value = 0;
  size_t length = 0;
  if (!ScanDecimalDouble(text.c_str(), &value, &length) || !OnlyBlanksFrom(text, length)) {
    ClearResult(result);
    return true;
  }
  const size_t point = text.find('.');
  const size_t precision = point < length ? length - point - 1 : 0;
  result.SetNumber(value, static_cast<int>(std::min<size_t>(precision, ZenItemData::kMaxPrecision)));
  return true;
}

// is_valid_ip(s): four parts of one to three decimal digits, each at most
// 255, joined by "." and nothing else.
bool FmtIsValidIp(ZenItem& result, ZenItem& args) {
  const GStr text = FuncArgText(args, 0);
  const std::string_view view = text.view();
  bool valid = view.size() <= kMaxAddressLength;
  size_t at = 0;
  for (int part = 0; valid && part < 4; ++part) {
    if (part > 0) valid = at < view.size() && view[at++] == '.';
    int number = 0;
    size_t digits = 0;
    while (valid && at < view.size() && charclass::IsDigit(view[at]) && digits < 3) {
      number = number * 10 + (view[at++] - '0');
      ++digits;
    }
    valid = valid && digits > 0 && number <= 255;
  }
  result.SetBool(valid && at == view.size());
  return true;
}

// chr(n): the string of the byte n (0 gives the empty string); n outside
// 0 to 255 gives undef.
bool FmtChr(ZenItem& result, ZenItem& args) {
  const int32_t code = FuncArgInt(args, 0);
  if (code < 0 || code > 255) {
    ClearResult(result);
  } else {
    const char byte = static_cast<char>(code);
    result.SetString(&byte, code == 0 ? 0 : 1);
  }
  return true;
}

// asc(s): the code of the first byte of the text, 0 for an empty text.
bool FmtAsc(ZenItem& result, ZenItem& args) {
  const GStr text = FuncArgText(args, 0);
  result.SetNumber(text.IsEmpty() ? 0 : static_cast<unsigned char>(text.view()[0]), 0);
  return true;
}

// hex(s), hex(b): two upper-case hexadecimal digits per byte, high half
// first.
bool FmtHexBytes(ZenItem& result, ZenItem& args) {
  const GStr text = FuncArgText(args, 0);
  CheckValueBytes(2.0 * static_cast<double>(text.GetLength()));
  const GStr digits = HexText(text.c_str(), text.GetLength(), true);
  result.SetString(digits.c_str(), static_cast<long>(digits.GetLength()));
  return true;
}

// A double truncated toward zero to 64 bits; beyond the range it saturates,
// and NaN gives INT64_MIN as the processor converts it.
int64_t SaturateToInt64(double x) {
  if (std::isnan(x) || x < -9223372036854775808.0) return INT64_MIN;
  if (x >= 9223372036854775808.0) return INT64_MAX;
  return static_cast<int64_t>(x);
}

// hex(n [, width]): the 64-bit two's complement of n truncated, in
// upper-case hexadecimal digits, zero-padded to width digits.
bool FmtHexNumber(ZenItem& result, ZenItem& args) {
  const auto value = static_cast<uint64_t>(SaturateToInt64(FuncArgNumber(args, 0)));
  char digits[17];
  const int length = std::snprintf(digits, sizeof digits, "%llX", static_cast<unsigned long long>(value));
  int width = args.GetCountOrNone() > 1 ? ClampWidth(FuncArgInt(args, 1)) : 0;
  if (width < length) width = length;
  std::string text(static_cast<size_t>(width - length), '0');
  text.append(digits, static_cast<size_t>(length));
  result.SetString(text.data(), static_cast<long>(text.size()));
  return true;
}

// md5_hash(v [, raw]): the digest of v's typed dump (nothing for undef), or
// with true of a text's or binary's own bytes (nothing for other types), as
// 32 lower-case hexadecimal digits.
bool FmtMd5Hash(ZenItem& result, ZenItem& args) {
  const ZenItem& value = FuncArg(args, 0);
  GMD5 md5;
  if (args.GetCountOrNone() > 1 && FuncArgBool(args, 1)) {
    if (value.Type() == ZEN_STRING || value.Type() == ZEN_BINARY) {
      const GStr text = value.GetCStr();
      md5.Update(text.c_str(), static_cast<long>(text.GetLength()));
    }
  } else if (const ZenItemData* data = value.GetData()) {
    data->Dump(md5);
  }
  result.SetString(md5.HexDigest());
  return true;
}

}  // namespace

const FuncTableRow kFormatFunctions[] = {
    {"format", FmtFormatDate, 1, {ZEN_DATETIME}},
    {"format", FmtFormatDate, 2, {ZEN_DATETIME, ZEN_STRING}},
    {"format", FmtFormatNumber, 2, {ZEN_NUMBER, ZEN_NUMBER}},
    {"format", FmtFormatNumber, 3, {ZEN_NUMBER, ZEN_NUMBER, ZEN_NUMBER}},
    {"format", FmtFormatString, 2, {ZEN_STRING, ZEN_NUMBER}},
    {"format", FmtFormatString, 3, {ZEN_STRING, ZEN_NUMBER, ZEN_NUMBER}},
    {"is_valid_ip", FmtIsValidIp, 1, {ZEN_STRING}},
    {"parseint", FmtParseInt, 1, {ZEN_STRING}},
    {"parsehex", FmtParseHex, 1, {ZEN_STRING}},
    {"parsehex", FmtParseHex, 2, {ZEN_STRING, ZEN_BOOL}},
    {"parsenumber", FmtParseNumber, 1, {ZEN_STRING}},
    {"md5_hash", FmtMd5Hash, 1, {-1}},
    {"md5_hash", FmtMd5Hash, 2, {ZEN_STRING, ZEN_BOOL}},
    {"md5_hash", FmtMd5Hash, 2, {ZEN_BINARY, ZEN_BOOL}},
    {"chr", FmtChr, 1, {ZEN_NUMBER}},
    {"asc", FmtAsc, 1, {ZEN_STRING}},
    {"asc", FmtAsc, 1, {ZEN_BINARY}},
    {"hex", FmtHexBytes, 1, {ZEN_STRING}},
    {"hex", FmtHexBytes, 1, {ZEN_BINARY}},
    {"hex", FmtHexNumber, 1, {ZEN_NUMBER}},
    {"hex", FmtHexNumber, 2, {ZEN_NUMBER, ZEN_NUMBER}},
    {nullptr, nullptr, 0, {}},
};
