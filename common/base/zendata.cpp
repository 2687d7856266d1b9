// Script values: the payload's types, conversions, equality, value hash and
// digest text, its container access, and the handle.
#include "common/base/zendata.h"

#include <array>
#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "common/base/databuffer.h"
#include "common/base/datetime.h"
#include "common/base/errmsg.h"
#include "common/base/exceptions.h"
#include "common/base/gassert.h"
#include "common/base/md5.h"
#include "common/base/powers_of_ten.h"
#include "common/base/strutil.h"
#include "common/base/strutil_escape.h"
#include "common/base/valuelimit.h"
#include "common/base/zenhash.h"
#include "common/base/zenobj.h"
#include "common/base/zenregexp.h"
#include "platform/charclass.h"

namespace {

// The containers of a payload being released, whose own release waits until
// the payload that held them is gone: releasing a list of lists therefore
// takes one level of the call stack, not one per level of nesting.
struct PendingContainers {
  std::vector<ZenList*> lists;
  std::vector<ZenHash*> hashes;
};

// The pending containers of the release running on this thread (null when
// none runs). A plain pointer: it stays usable while thread-local objects
// are destroyed.
thread_local PendingContainers* t_pending_containers = nullptr;

// Deletes a list or hash payload's container; one met while another is
// being deleted waits in the pending containers of the outermost release.
template <typename Container>
void ReleaseContainer(Container* container, std::vector<Container*> PendingContainers::*queue) {
  if (PendingContainers* pending = t_pending_containers) {
    (pending->*queue).push_back(container);
    return;
  }
  PendingContainers pending;
  t_pending_containers = &pending;
  delete container;
  while (!pending.lists.empty() || !pending.hashes.empty()) {
    if (!pending.lists.empty()) {
      ZenList* list = pending.lists.back();
      pending.lists.pop_back();
      delete list;
    } else {
      ZenHash* hash = pending.hashes.back();
      pending.hashes.pop_back();
      delete hash;
    }
  }
  t_pending_containers = nullptr;
}

constexpr const char* kTypeNames[] = {"undef",  "bool",   "number", "string", "datetime", "identifier",
                                      "list",   "binary", "object", "hash",   "regexp"};


// Above this a double has no fraction left to round.
constexpr double kTwoTo53 = 9007199254740992.0;

// Below this a whole number scaled by up to 16 decimals, divided back, is
// closer to its decimal value than a tenth of its last decimal: its digits are
// the text "%.*lf" writes.
constexpr double kDigitsExact = 1e15;

// The hash contribution of a list element or hash entry without payload.
constexpr uint16_t kNoPayloadHash = 0xB01F;

// x with precision decimals, as "%.*lf" writes it, into text.
size_t FixedText(char* text, double x, int precision) {
  const std::to_chars_result end =
      std::to_chars(text, text + kZenNumberTextRoom, x, std::chars_format::fixed, precision);
  return static_cast<size_t>(end.ptr - text);
}

// The length of the decimal number at the start of text (after optional
// sign): digits with at most one decimal point ("." or ",") and at least one
// digit, then an exponent when one with digits follows. 0 when there is none.
size_t DecimalLength(std::string_view text, bool* comma) {
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  size_t digits = 0;
  while (i < text.size() && charclass::IsDigit(text[i])) ++i, ++digits;
  if (i < text.size() && (text[i] == '.' || text[i] == ',')) {
    *comma = text[i] == ',';
    ++i;
    while (i < text.size() && charclass::IsDigit(text[i])) ++i, ++digits;
  }
  if (digits == 0) return 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    size_t j = i + 1;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
    if (j < text.size() && charclass::IsDigit(text[j])) {
      while (j < text.size() && charclass::IsDigit(text[j])) ++j;
      i = j;
    }
  }
  return i;
}

// The two digits of each number from 0 to 99, "00" to "99".
constexpr std::array<char, 200> kDigitPairs = [] {
  std::array<char, 200> pairs{};
  for (int n = 0; n < 100; ++n) {
    pairs[2 * n] = static_cast<char>('0' + n / 10);
    pairs[2 * n + 1] = static_cast<char>('0' + n % 10);
  }
  return pairs;
}();

// The number of decimal digits of value (below 10^16).
int DigitCount(uint64_t value) {
  int count = 1;
  while (count < 16 && value >= kPowersOfTen[count]) ++count;
  return count;
}

// Writes the last width digits of value (zeros in front where it has
// fewer) just before end, two at a time from the last.
void PutDigits(char* end, uint64_t value, int width) {
  for (; width >= 2; width -= 2) {
    end -= 2;
    std::memcpy(end, &kDigitPairs[2 * (value % 100)], 2);
    value /= 100;
  }
  if (width > 0) *--end = static_cast<char>('0' + value % 10);
}

// The text of scaled / 10^precision (scaled whole and below kDigitsExact),
// negative with a "-" (also for a zero), as FixedText writes it.
size_t ScaledText(char* text, bool negative, uint64_t scaled, int precision) {
  char* out = text;
  if (negative) *out++ = '-';
  const uint64_t unit = kPowersOfTen[precision];
  const uint64_t whole = scaled / unit;
  const int whole_digits = DigitCount(whole);
  out += whole_digits;
  PutDigits(out, whole, whole_digits);
  if (precision > 0) {
    *out++ = '.';
    out += precision;
    PutDigits(out, scaled % unit, precision);
  }
  return static_cast<size_t>(out - text);
}

// The eight decimal digits of value (below 10^8, leading zeros included)
// as characters, the first in the lowest byte: computed side by side in
// the lanes of one 64-bit number, without a table or a loop. Each step
// splits every lane in two by a multiplication whose error stays below
// the remainder's room: v / 100 = (v * 10486) >> 20 for v below 10^4, and
// p / 10 = (p * 103) >> 10 for p below 100.
uint64_t EightDigits(uint32_t value) {
  static_assert(std::endian::native == std::endian::little, "the first digit must be the first byte stored");
  // Two groups of four digits in the 32-bit lanes, the leading one first.
  uint64_t lanes = value / 10000 | static_cast<uint64_t>(value % 10000) << 32;
  // Four groups of two digits in the 16-bit lanes.
  const uint64_t hundreds = ((lanes * 10486) >> 20) & 0x0000007F0000007FULL;
  lanes = hundreds | (lanes - hundreds * 100) << 16;
  // Eight digits in the bytes.
  const uint64_t tens = ((lanes * 103) >> 10) & 0x000F000F000F000FULL;
  lanes = tens | (lanes - tens * 10) << 8;
  return lanes + 0x3030303030303030ULL;
}

}  // namespace

size_t ZenWholeNumberText(char* text, int32_t whole) {
  char* out = text;
  if (whole < 0) *out++ = '-';
  const uint32_t magnitude = whole < 0 ? 0u - static_cast<uint32_t>(whole) : static_cast<uint32_t>(whole);
  if (magnitude < 100000000) {
    // The usual count or counter: its eight digits at once, the leading
    // zeros (the low bytes still "0") shifted out, stored in one piece.
    const uint64_t eight = EightDigits(magnitude);
    const int zeros = magnitude == 0 ? 7 : std::countr_zero(eight - 0x3030303030303030ULL) / 8;
    const uint64_t shifted = eight >> (8 * zeros);
    std::memcpy(out, &shifted, sizeof shifted);
    return static_cast<size_t>(out - text) + 8 - static_cast<size_t>(zeros);
  }
  const int digits = DigitCount(magnitude);
  out += digits;
  PutDigits(out, magnitude, digits);
  return static_cast<size_t>(out - text);
}

namespace {

// 10 to the power n (n not negative): exact up to 10^22.
double DecimalPlaceValue(int64_t n) {
  return n < static_cast<int64_t>(kExactPowersOfTen.size()) ? kExactPowersOfTen[static_cast<size_t>(n)]
                                                            : std::pow(10.0, static_cast<double>(n));
}

}  // namespace

double ZenRoundedUnits(double x, int decimals) {
  const double magnitude = std::fabs(x);
  if (decimals < 0) {
    // Tens, hundreds, ...: the whole quotient, one more from its half-way
    // mark on (a whole number and a half times the place: exact for the
    // whole numbers rounded this way).
    const double place = DecimalPlaceValue(-static_cast<int64_t>(decimals));
    const double whole = std::floor(magnitude / place);
    return magnitude >= (whole + 0.5) * place ? whole + 1 : whole;
  }
  const double scale = DecimalPlaceValue(decimals);
  const double scaled = magnitude * scale;
  if (!(scaled < kTwoTo53)) return scaled;  // also NaN and infinity
  // scaled + error is |x| * 10^decimals exactly: a product's rounding error
  // is a double, and fma gives it unrounded.
  const double error = std::fma(magnitude, scale, -scaled);
  const double whole = std::floor(scaled);
  // The exact product's distance from the half-way mark: the difference is
  // exact near the mark, where its sign matters, and a rounded sum keeps
  // the sign of the exact one.
  return (scaled - whole - 0.5) + error >= 0 ? whole + 1 : whole;
}

// Rounds as ZenRoundedUnits does, then writes "%.*lf". When |x| *
// 10^precision is not finite or has no fraction left (2^53 and up) the
// value is written as it is: rounding it could only overflow or add error.
size_t ZenRoundedNumberText(char* text, double x, int precision) {
  const double scale = static_cast<double>(kPowersOfTen[precision]);
  if (!(std::fabs(x) * scale < kTwoTo53)) return FixedText(text, x, precision);  // also NaN and infinity
  const double units = ZenRoundedUnits(x, precision);
  // Most numbers a page writes are whole or short: their digits are put
  // together directly.
  if (units < kDigitsExact) return ScaledText(text, x < 0, static_cast<uint64_t>(units), precision);
  return FixedText(text, (x < 0 ? -units : units) / scale, precision);
}

double ZenTextNumber(std::string_view text, size_t* consumed) {
  const size_t blanks = text.size();
  while (!text.empty() && charclass::IsSpace(text.front())) text.remove_prefix(1);
  bool comma = false;
  const size_t length = DecimalLength(text, &comma);
  if (consumed) *consumed = length == 0 ? 0 : blanks - text.size() + length;
  if (length == 0) return 0;
  std::string number(text.substr(0, length));
  if (comma) number[number.find(',')] = '.';
  // strtod on a checked decimal text: overflow gives infinity, underflow 0.
  return std::strtod(number.c_str(), nullptr);
}

namespace {

// The value hash of a double: the exclusive or of its two low 16-bit words.
uint16_t DoubleHash(double x) {
  uint64_t bits = 0;
  std::memcpy(&bits, &x, sizeof bits);
  return static_cast<uint16_t>((bits & 0xFFFF) ^ ((bits >> 16) & 0xFFFF));
}

// The hash of a binary's bytes: an empty binary has no buffer, and
// HashBytes of none is 0xDEAD.
uint16_t BinaryHash(const GStr& bytes) {
  return HashBytes(bytes.IsEmpty() ? nullptr : bytes.c_str(), bytes.GetLength());
}

uint16_t PayloadHash(const ZenItem* item) {
  return item && item->GetData() ? item->GetData()->Hash() : kNoPayloadHash;
}

void Feed(GMD5& md5, std::string_view text) { md5.Update(text.data(), static_cast<long>(text.size())); }

// The bytes of a buffer, block by block.
GStr BufferBytes(const GDataBuffer& buffer) {
  GStr bytes;
  for (const GDataBuffer::Block* block = buffer.FirstBlock(); block; block = block->Next()) {
    bytes.Append(reinterpret_cast<const char*>(block->Bytes()), static_cast<size_t>(block->Length()));
  }
  return bytes;
}

// The text of an object value.
GStr ObjectText(const ZenObj* object) {
  return object ? object->KindName() + "::" + object->GetClassName() : GStr("NULL");
}

const GStr& EmptyText() {
  static const GStr empty;
  return empty;
}

}  // namespace

const char* ZenTypeName(int type) { return type >= 0 && type <= ZEN_REGEXP ? kTypeNames[type] : ""; }

namespace {
// The limit in force; tests lower it (SetMaxValueBytesForTest).
std::atomic<size_t> g_max_value_bytes{kMaxValueBytes};
}  // namespace

size_t MaxValueBytes() { return g_max_value_bytes.load(std::memory_order_relaxed); }

void SetMaxValueBytesForTest(size_t bytes) { g_max_value_bytes.store(bytes, std::memory_order_relaxed); }

void RaiseValueTooLarge() {
  refptr<GErrMsg> message = new GErrMsg('W', 37);
  message->SetParamInt("limit", static_cast<long>(MaxValueBytes()));
  throw new GFuncExc(message.get());
}

void CheckValueBytes(double bytes) {
  if (!(bytes <= static_cast<double>(MaxValueBytes()))) RaiseValueTooLarge();
}

// Payload -------------------------------------------------------------------

ZenItemData::ZenItemData(const ZenItemData& other)
    : RefBase_TS(), _type(other._type), _precision(other._precision), _escaped(other._escaped) {
  switch (_type) {
    case ZEN_BOOL: _data.boolean = other._data.boolean; break;
    case ZEN_NUMBER: _data.number = other._data.number; break;
    case ZEN_STRING:
    case ZEN_BINARY: _bytes = other._bytes; break;
    case ZEN_DATETIME:
      // A kept timestamp text stays unread in the copy until it is used.
      _bytes = other._bytes;
      if (const GDateTime* datetime = other.DateTimeSlot().load(std::memory_order_acquire)) {
        _data.datetime = new GDateTime(*datetime);
      }
      break;
    case ZEN_LIST: _data.list = new ZenList(*other._data.list); break;
    case ZEN_OBJECT:
      _data.object = other._data.object;
      if (_data.object) _data.object->AddRef();
      break;
    case ZEN_HASH: _data.hash = new ZenHash(*other._data.hash); break;
    case ZEN_REGEXP: {
      auto regexp = std::make_unique<ZenRegexp>(*other._data.regexp);
      _data.regexp = regexp.release();
      break;
    }
    default: break;
  }
}

ZenItemData::~ZenItemData() {
  Clear();
  // The last holder is gone: no other thread reads the texts any more.
  DropTexts();
}

ZenItemData* ZenItemData::NewBool(bool value) {
  auto* data = new ZenItemData;
  data->SetBool(value);
  return data;
}

ZenItemData* ZenItemData::NewNumber(double value, int precision) {
  auto* data = new ZenItemData;
  data->SetNumber(value, precision);
  return data;
}

ZenItemData* ZenItemData::NewString(const char* text, long length, bool unescape) {
  auto* data = new ZenItemData;
  data->SetString(text, length, unescape);
  return data;
}

ZenItemData* ZenItemData::NewBinary(const void* bytes, long length) {
  auto* data = new ZenItemData;
  data->SetBinary(bytes, length);
  return data;
}

ZenItemData* ZenItemData::NewDateTime(const GDateTime& datetime) {
  auto* data = new ZenItemData;
  data->SetDateTime(datetime);
  return data;
}

ZenItemData* ZenItemData::NewTimestampText(std::string_view text) {
  auto* data = new ZenItemData;
  data->_type = ZEN_DATETIME;
  data->_bytes = text;
  return data;
}

const GDateTime* ZenItemData::ReadKeptTimestamp() const {
  TimestampRecord record{};
  ReadSqlTimestamp(_bytes.view(), record);
  auto datetime = std::make_unique<GDateTime>();
  datetime->SetTimestamp(record, 0);
  GDateTime* expected = nullptr;
  if (DateTimeSlot().compare_exchange_strong(expected, datetime.get(), std::memory_order_acq_rel,
                                             std::memory_order_acquire)) {
    return datetime.release();
  }
  return expected;
}

ZenItemData* ZenItemData::NewObject(ZenObj* object) {
  auto* data = new ZenItemData;
  data->SetObject(object);
  return data;
}

ZenItemData* ZenItemData::NewBuffer(const GDataBuffer& buffer, bool binary) {
  auto* data = new ZenItemData;
  if (binary) {
    data->SetBinaryBuffer(buffer);
  } else {
    data->SetStringBuffer(buffer);
  }
  return data;
}

ZenItemData* ZenItemData::NewList() {
  auto* data = new ZenItemData;
  data->SetList();
  return data;
}

ZenItemData* ZenItemData::NewHash() {
  auto* data = new ZenItemData;
  data->SetHash();
  return data;
}

void ZenItemData::SetAttributes(int start, int end, int lines) {
  _start.store(SaturateShort(start), std::memory_order_relaxed);
  _end.store(SaturateShort(end), std::memory_order_relaxed);
  _lines.store(SaturateShort(lines), std::memory_order_relaxed);
}

void ZenItemData::FreeTexts() {
  TextNode* node = _text.exchange(nullptr);
  while (node) {
    std::unique_ptr<TextNode> gone(node);
    node = node->older;
  }
}

void ZenItemData::Clear() {
  switch (_type) {
    case ZEN_DATETIME: delete _data.datetime; break;
    case ZEN_LIST: ReleaseContainer(_data.list, &PendingContainers::lists); break;
    case ZEN_OBJECT:
      if (_data.object) _data.object->Release();
      break;
    case ZEN_HASH: ReleaseContainer(_data.hash, &PendingContainers::hashes); break;
    case ZEN_REGEXP: delete _data.regexp; break;
    default: break;
  }
  _data = Data{};
  _bytes.Empty();
  _type = ZEN_UNDEF;
  _precision = 0;
  _escaped = 0;
  SetAttributes(-1, -1, 0);
  // Only the single holder clears a payload.
  DropTexts();
}

void ZenItemData::SetBool(bool value) {
  Clear();
  _type = ZEN_BOOL;
  _data.boolean = value;
}

void ZenItemData::SetNumber(double value, int precision) {
  Clear();
  _type = ZEN_NUMBER;
  _data.number = value;
  const int clamped = precision < 0 ? kDefaultPrecision : (precision > kMaxPrecision ? kMaxPrecision : precision);
  _precision = static_cast<signed char>(clamped);
}

bool ZenItemData::ReplaceDateTime(const GDateTime& datetime) {
  if (_type != ZEN_DATETIME || !Unmarked() || !_bytes.IsEmpty()) return false;
  *_data.datetime = datetime;
  _precision = static_cast<signed char>(datetime.GetFractionDigits());
  return true;
}

bool ZenItemData::ReplaceTimestampText(std::string_view text) {
  if (_type != ZEN_DATETIME || _bytes.IsEmpty() || !Unmarked()) return false;
  delete _data.datetime;
  _data.datetime = nullptr;
  _bytes = text;
  return true;
}

void ZenItemData::SetPrecision(int precision) {
  DropTexts();
  _precision = static_cast<signed char>(precision < 0 ? 0 : precision > kMaxPrecision ? kMaxPrecision : precision);
}

void ZenItemData::SetString(const char* text, long length, bool unescape) {
  GStr copy;
  if (text) copy = GStr(text, length < 0 ? std::strlen(text) : ::strnlen(text, static_cast<size_t>(length)));
  if (unescape && !copy.IsEmpty()) {
    UnescapeC(copy.GetBuffer(copy.GetLength()));
    copy.ReleaseBuffer();
  }
  Clear();
  _type = ZEN_STRING;
  _bytes = std::move(copy);
}

void ZenItemData::SetStringBuffer(const GDataBuffer& buffer) {
  const GStr bytes = BufferBytes(buffer);
  SetString(bytes.c_str());
}

void ZenItemData::SetBinary(const void* bytes, long length) {
  GStr copy;
  if (length > 0) {
    if (bytes) {
      copy = GStr(static_cast<const char*>(bytes), static_cast<size_t>(length));
    } else {
      std::memset(copy.GetBuffer(static_cast<size_t>(length)), 0, static_cast<size_t>(length));
      copy.ReleaseBuffer(static_cast<size_t>(length));
    }
  }
  AdoptBinary(std::move(copy));
}

void ZenItemData::AdoptBinary(GStr bytes) {
  Clear();
  _type = ZEN_BINARY;
  _bytes = std::move(bytes);
}

void ZenItemData::SetBinaryBuffer(const GDataBuffer& buffer) {
  const GStr bytes = BufferBytes(buffer);
  SetBinary(bytes.c_str(), static_cast<long>(bytes.GetLength()));
}

void ZenItemData::SetDateTime(const GDateTime& datetime) { AdoptDateTime(std::make_unique<GDateTime>(datetime)); }

void ZenItemData::AdoptDateTime(std::unique_ptr<GDateTime> datetime) {
  Clear();
  _type = ZEN_DATETIME;
  _data.datetime = datetime.release();
  _precision = static_cast<signed char>(_data.datetime->GetFractionDigits());
}

void ZenItemData::SetIdentifier() {
  Clear();
  _type = ZEN_IDENTIFIER;
}

void ZenItemData::SetList() {
  auto list = std::make_unique<ZenList>();
  Clear();
  _type = ZEN_LIST;
  _data.list = list.release();
}

void ZenItemData::SetHash() {
  auto hash = std::make_unique<ZenHash>();
  Clear();
  _type = ZEN_HASH;
  _data.hash = hash.release();
}

void ZenItemData::SetObject(ZenObj* object) {
  refptr<ZenObj> hold = object;
  Clear();
  if (!object) return;
  _type = ZEN_OBJECT;
  _data.object = object;
  object->AddRef();
}

void ZenItemData::SetRegexp(const GStr& pattern, const GStr& flags, refptr<GErrMsg>* failure) {
  auto regexp = std::make_unique<ZenRegexp>();
  regexp->Compile(pattern, flags, failure);
  if (failure && *failure) return;
  Clear();
  _type = ZEN_REGEXP;
  _data.regexp = regexp.release();
}

void ZenItemData::SetRegexpText(const char* text, long length, bool split, refptr<GErrMsg>* failure) {
  GStr whole;
  if (text) whole = GStr(text, length < 0 ? std::strlen(text) : ::strnlen(text, static_cast<size_t>(length)));
  const long last = whole.ReverseFind('/');
  if (split && last >= 0) {
    const size_t end = static_cast<size_t>(last);
    SetRegexp(end > 1 ? whole.Mid(1, end - 1) : GStr(), whole.Mid(end + 1), failure);
  } else {
    SetRegexp(whole, GStr(), failure);
  }
}

ZenItemData* ZenItemData::Unshare() {
  if (RefCount() > 1) return new ZenItemData(*this);
  DropTexts();
  return this;
}

double ZenItemData::OtherAsNumber() const {
  switch (_type) {
    case ZEN_BOOL: return _data.boolean ? 1 : 0;
    case ZEN_NUMBER: return _data.number;
    case ZEN_STRING: return ZenTextNumber(_bytes.view());
    case ZEN_DATETIME: return DateTimeOf()->ToDays();
    case ZEN_LIST: return _data.list->Count();
    case ZEN_BINARY: return static_cast<double>(_bytes.GetLength());
    case ZEN_HASH: return _data.hash->Count();
    case ZEN_REGEXP: return static_cast<double>(_data.regexp->GetPattern().GetLength());
    default: return 0;
  }
}

GStr ZenItemData::MakeText() const {
  switch (_type) {
    case ZEN_NUMBER: {
      char text[kZenNumberTextRoom];
      return GStr(text, ZenNumberText(text, _data.number, _precision));
    }
    case ZEN_DATETIME: return DateTimeOf()->IsUnset() ? GStr() : DateTimeOf()->Format(nullptr, _precision);
    case ZEN_OBJECT: return ObjectText(_data.object);
    case ZEN_HASH: return GStr::Printf("{hash(%d/%d)}", _data.hash->Count(), _data.hash->BucketCount());
    case ZEN_REGEXP:
      return GStr::Printf("~/%s/%s", _data.regexp->GetPattern().c_str(), _data.regexp->GetFlags().c_str());
    case ZEN_LIST: {
      GStr text = "(";
      const ZenList& list = *_data.list;
      for (int i = 0; i < list.Count(); ++i) {
        const ZenItem& item = *list.At(i);
        if (i) text += ", ";
        if (!item.GetName().IsEmpty()) text += item.GetName() + " => ";
        text.AppendFormat("(%s)", ZenTypeName(item.Type()));
        if (item.GetData()) text += item.GetData()->AsString();
      }
      text += ")";
      return text;
    }
    default: return GStr();
  }
}

const GStr& ZenItemData::Publish(GStr text) const {
  TextNode* current = _text.load(std::memory_order_acquire);
  for (;;) {
    if (current && current->text == text) return current->text;
    auto node = std::make_unique<TextNode>(TextNode{std::move(text), current});
    if (_text.compare_exchange_weak(current, node.get(), std::memory_order_acq_rel, std::memory_order_acquire)) {
      return node.release()->text;
    }
    text = std::move(node->text);
  }
}

const GStr& ZenItemData::AsString() const {
  static const GStr kTrue = "true";
  static const GStr kFalse = "false";
  switch (_type) {
    case ZEN_BOOL: return _data.boolean ? kTrue : kFalse;
    case ZEN_STRING:
    case ZEN_BINARY: return _bytes;
    case ZEN_DATETIME:
      // A kept timestamp text is the datetime's text.
      if (!_bytes.IsEmpty()) return _bytes;
      [[fallthrough]];
    case ZEN_NUMBER:
    case ZEN_OBJECT:
      // These change only through the setters, which drop the stored text.
      if (const TextNode* stored = _text.load(std::memory_order_acquire)) return stored->text;
      return Publish(MakeText());
    case ZEN_LIST:
    case ZEN_HASH:
    case ZEN_REGEXP:
      // Their elements can change behind the payload: build the text anew.
      return Publish(MakeText());
    default: return EmptyText();
  }
}

bool ZenItemData::AsBool() const {
  switch (_type) {
    case ZEN_BOOL: return _data.boolean;
    case ZEN_NUMBER: return !(_data.number == 0);
    case ZEN_STRING:
    case ZEN_BINARY: return !_bytes.IsEmpty();
    case ZEN_DATETIME: return !DateTimeOf()->IsUnset();
    case ZEN_LIST: return _data.list->Count() > 0;
    case ZEN_HASH: return _data.hash->Count() > 0;
    case ZEN_REGEXP: return !_data.regexp->GetPattern().IsEmpty();
    default: return false;
  }
}

bool ZenItemData::Equals(const ZenItemData& other) const {
  if (_type != other._type) return false;
  switch (_type) {
    case ZEN_BOOL: return _data.boolean == other._data.boolean;
    case ZEN_NUMBER: return _data.number == other._data.number;
    case ZEN_STRING:
    case ZEN_BINARY: return _bytes == other._bytes;
    case ZEN_DATETIME: return GDateTime::Compare(*DateTimeOf(), *other.DateTimeOf()) == 0;
    case ZEN_LIST: {
      const ZenList& a = *_data.list;
      const ZenList& b = *other._data.list;
      if (a.Count() != b.Count()) return false;
      for (int i = 0; i < a.Count(); ++i) {
        if (!a.At(i)->Equals(*b.At(i))) return false;
      }
      return true;
    }
    case ZEN_OBJECT: {
      const ZenObj* a = _data.object;
      const ZenObj* b = other._data.object;
      if (!a || !b) return !a && !b;
      return typeid(*a) == typeid(*b) && a->IsEqual(*b);
    }
    case ZEN_HASH: {
      if (_data.hash->Count() != other._data.hash->Count()) return false;
      ZenHash::Walker mine(*_data.hash);
      ZenHash::Walker theirs(*other._data.hash);
      for (const GVarNode* a = mine.Next(); a; a = mine.Next()) {
        const GVarNode* b = theirs.Next();
        if (!b || !(a->GetName() == b->GetName())) return false;
        const ZenItem* x = a->GetItem();
        const ZenItem* y = b->GetItem();
        if (!x || !y ? (x || y) : !x->Equals(*y)) return false;
      }
      return true;
    }
    case ZEN_REGEXP:
      return _data.regexp->GetPattern() == other._data.regexp->GetPattern() &&
             _data.regexp->GetFlags() == other._data.regexp->GetFlags();
    default: return true;  // undef and identifiers have no contents
  }
}

uint16_t ZenItemData::Hash() const {
  uint16_t h = _escaped ? 0xAB00 : 0x00CD;
  h ^= static_cast<uint16_t>(_precision * 997);
  h ^= static_cast<uint16_t>(GetEnd() * 131);
  h ^= static_cast<uint16_t>(GetStart() * 73);
  h ^= static_cast<uint16_t>(_type * 3581);
  switch (_type) {
    case ZEN_BOOL: h ^= _data.boolean ? 0x1100 : 0x0011; break;
    case ZEN_NUMBER: h ^= DoubleHash(_data.number); break;
    case ZEN_DATETIME: h ^= DoubleHash(DateTimeOf()->ToDays()); break;
    case ZEN_STRING: h ^= TextHash(_bytes); break;
    case ZEN_BINARY: h ^= BinaryHash(_bytes); break;
    case ZEN_OBJECT:
      if (_data.object) h ^= TextHash(_data.object->KindName());
      break;
    case ZEN_REGEXP: h ^= TextHash(_data.regexp->GetPattern()) ^ TextHash(_data.regexp->GetFlags()); break;
    case ZEN_LIST:
      for (int i = 0; i < _data.list->Count(); ++i) h ^= PayloadHash(_data.list->At(i).get());
      break;
    case ZEN_HASH: {
      ZenHash::Walker walk(*_data.hash);
      for (const GVarNode* node = walk.Next(); node; node = walk.Next()) h ^= PayloadHash(node->GetItem());
      break;
    }
    default: break;
  }
  return h;
}

void ZenItemData::Dump(GMD5& md5) const {
  // The containers being dumped, outermost first: a value nested any depth
  // deep is dumped without recursion.
  struct OpenContainer {
    const ZenItemData* data;
    int next;                                // of a list: the next element
    std::unique_ptr<ZenHash::Walker> walk;  // of a hash
  };
  std::vector<OpenContainer> open;
  const ZenItemData* current = this;
  for (;;) {
    if (current) current->DumpOpening(md5);
    if (current && current->_type == ZEN_LIST) open.push_back({current, 0, nullptr});
    if (current && current->_type == ZEN_HASH) {
      open.push_back({current, 0, std::make_unique<ZenHash::Walker>(*current->_data.hash)});
    }
    // The next element of the innermost open container, closing those
    // that have none left.
    current = nullptr;
    bool found = false;
    while (!open.empty() && !found) {
      OpenContainer& container = open.back();
      if (container.walk) {
        if (const GVarNode* node = container.walk->Next()) {
          Feed(md5, node->GetName().view());
          current = node->GetItem() ? node->GetItem()->GetData() : nullptr;
          found = true;
        } else {
          Feed(md5, "}");
          open.pop_back();
        }
      } else if (container.next < container.data->_data.list->Count()) {
        const ZenItem* item = container.data->_data.list->At(container.next++).get();
        current = item ? item->GetData() : nullptr;
        found = true;
      } else {
        Feed(md5, ")");
        open.pop_back();
      }
    }
    if (!found) return;
  }
}

void ZenItemData::DumpOpening(GMD5& md5) const {
  switch (_type) {
    case ZEN_BOOL: Feed(md5, _data.boolean ? "(bool)true" : "(bool)false"); break;
    case ZEN_NUMBER: Feed(md5, GStr::Printf("(number)%.15lf", _data.number).view()); break;
    case ZEN_STRING:
    case ZEN_BINARY:
      Feed(md5, _type == ZEN_STRING ? "(string)'" : "(binary)'");
      Feed(md5, _bytes.view());
      Feed(md5, "'");
      break;
    case ZEN_DATETIME:
      Feed(md5, "(datetime)");
      Feed(md5, DateTimeOf()->Format(nullptr, -1).view());
      break;
    case ZEN_LIST: Feed(md5, "(list)("); break;
    case ZEN_OBJECT:
      Feed(md5, "(object)");
      Feed(md5, ObjectText(_data.object).view());
      break;
    case ZEN_HASH: Feed(md5, "(hash){"); break;
    case ZEN_REGEXP:
      Feed(md5, "(regexp)~/");
      Feed(md5, _data.regexp->GetPattern().view());
      Feed(md5, "/");
      Feed(md5, _data.regexp->GetFlags().view());
      break;
    default: break;
  }
}

int ZenItemData::ListCount() const { return _type == ZEN_LIST ? _data.list->Count() : -1; }

int ZenItemData::HashCount() const { return _type == ZEN_HASH ? _data.hash->Count() : -1; }

refptr<ZenItem> ZenItemData::GetListItem(int index) const {
  return _type == ZEN_LIST ? _data.list->GetAt(index) : nullptr;
}

refptr<ZenItem> ZenItemData::GetItem(const GStr& name) const {
  if (_type == ZEN_LIST) {
    const int index = _data.list->FindName(name);
    return index < 0 ? nullptr : _data.list->At(index);
  }
  if (_type == ZEN_HASH) {
    refptr<GVarNode> node = _data.hash->FindNode(name.view());
    return node ? node->GetItem() : nullptr;
  }
  return nullptr;
}

void ZenItemData::ListAdd(const ZenItem& item, const GStr& name, bool append) {
  if (_type != ZEN_LIST) ThrowAssertFailure("_type==ZEN_LIST", "zendata", 1086);
  if (!_data.list) ThrowAssertFailure("list!=NULL", "zendata", 1089);
  DropTexts();
  const int existing = append || name.IsEmpty() ? -1 : _data.list->FindName(name);
  if (existing >= 0) {
    _data.list->SetAt(existing, item, name);
  } else {
    _data.list->Add(item, name);
  }
}

void ZenItemData::HashSet(ZenItem* item, const GStr& key) {
  if (_type != ZEN_HASH) ThrowAssertFailure("_type==ZEN_HASH", "zendata", 1144);
  DropTexts();
  _data.hash->Set(new GVarNode(key, item));
}

bool ZenItemData::RemoveAt(int index) {
  if (_type != ZEN_LIST) return false;
  DropTexts();
  return _data.list->RemoveAt(index);
}

bool ZenItemData::Remove(const GStr& name) {
  DropTexts();
  if (_type == ZEN_HASH) return _data.hash->Remove(name.view());
  if (_type != ZEN_LIST) return false;
  const int index = _data.list->FindName(name);
  return index >= 0 && _data.list->RemoveAt(index);
}
