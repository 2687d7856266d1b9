// ZenItem: the value handle with its name, attached error, typed setters,
// casts and output escapes.
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <utility>

#include "common/base/byteorder.h"
#include "common/base/codecs.h"
#include "common/base/datetime.h"
#include "common/base/errmsg.h"
#include "common/base/strutil_escape.h"
#include "common/base/zendata.h"
#include "common/base/zenhash.h"
#include "platform/saturate.h"

namespace {

// Column kinds of database timestamps that hold only a date or only a time.
constexpr int kSqlDateKind = 9;
constexpr int kSqlTimeKind = 10;
// SqlDateTime treats this kind exactly like kSqlTimeKind.
constexpr int kSqlServerTimeKind = -154;

// One escape mode: its name and its transformation (null: none).
struct EscapeRow {
  const char* name;
  void (*apply)(GStr& text);
};

// The row index is the mode number that ParseEscapeMode returns and Escape takes, so "none" is 0
// and "rtf" is 5; reordering rows changes those numbers.
constexpr EscapeRow kEscapeModes[] = {
    {"none", nullptr},
    {"html", [](GStr& text) { text = HtmlEscape(text); }},
    {"url", UrlEncode},
    {"sql", [](GStr& text) { DoubleChar(text, '\''); }},
    {"quote", EscapeQuotes},
    {"rtf", RtfEscape},
};

// The source span of a handle, kept across a change of payload.
class SavedSpan {
 public:
  // Reads through the getters, so it captures the span whether the handle or its payload holds it.
  explicit SavedSpan(const ZenItem& item) : start_(item.GetStart()), end_(item.GetEnd()), lines_(item.GetLines()) {}
  void WriteOn(ZenItem& item) const { item.SetAttributes(start_, end_, lines_); }

 private:
  int start_;
  int end_;
  int lines_;
};

// The number of a text as a cast reads it: every "," is a decimal point; the
// precision is the digits after the first "." up to the end of the number
// (negative results are clamped to the default by SetNumber).
void CastTextToNumber(GStr text, double* value, int* precision) {
  for (size_t i = 0; i < text.GetLength(); ++i) {
    if (text[i] == ',') text.Splice(i, 1, ".");
  }
  size_t consumed = 0;
  *value = ZenTextNumber(text.view(), &consumed);
  // "3,14" has become "3.14": with 4 bytes consumed and the point at 1, the precision is 4 - 1 - 1
  // = 2. A point beyond the number, as in "5 a.b", makes the result negative.
  const size_t point = text.view().find('.');
  *precision = consumed == 0 || point == std::string_view::npos ? 0 : static_cast<int>(consumed) - static_cast<int>(point) - 1;
}

// At most length bytes of text (-1: all) up to its NUL; null is "".
GStr TextCopy(const char* text, long length) {
  if (!text) return GStr();
  // strnlen stops at length, so a text with no NUL within that many bytes is not read beyond them.
  return GStr(text, length < 0 ? std::strlen(text) : ::strnlen(text, static_cast<size_t>(length)));
}

}  // namespace

int ParseEscapeMode(const GStr& name) {
  for (size_t mode = 0; mode < std::size(kEscapeModes); ++mode) {
    if (name.EqualsNoCase(kEscapeModes[mode].name)) return static_cast<int>(mode);
  }
  // Escape accepts this value and then applies no transformation.
  return -1;
}

ZenItem::ZenItem() = default;

ZenItem::ZenItem(ZenItemData* data) : _data(data) {}

ZenItem::ZenItem(const GStr& name, ZenItemData* data) : _data(data) { SetName(name); }

ZenItem::~ZenItem() = default;

refptr<ZenItem> ZenItem::String(const GStr& text) {
  return new ZenItem(ZenItemData::NewString(text.c_str(), static_cast<long>(text.GetLength())));
}

refptr<ZenItem> ZenItem::Number(double value, int precision) {
  return new ZenItem(ZenItemData::NewNumber(value, precision));
}

refptr<ZenItem> ZenItem::Bool(bool value) { return new ZenItem(ZenItemData::NewBool(value)); }

refptr<ZenItem> ZenItem::List() { return new ZenItem(ZenItemData::NewList()); }

// The new handle shares the payload rather than duplicating it. The name is assigned directly
// because SetName would lower its case and turn an empty but set name into none. The attached
// error is not carried over.
refptr<ZenItem> ZenItem::Copy() const {
  refptr<ZenItem> copy = new ZenItem(_data.get());
  copy->_name = _name;
  copy->named_ = named_;
  copy->own_span_ = own_span_;
  copy->start_ = start_;
  copy->end_ = end_;
  copy->lines_ = lines_;
  return copy;
}

void ZenItem::SetName(const GStr& name) {
  _name = name;
  _name.MakeLower();
  named_ = !_name.IsEmpty();
}

// Unlike SetName, this keeps the case and tells an empty name from none: a pointer to an empty
// text leaves the handle named, a null pointer does not.
void ZenItem::SetNameStr(const GStr* name) {
  _name = name ? *name : GStr();
  named_ = name != nullptr;
}

void ZenItem::MoveFrom(ZenItem& other) {
  if (&other == this) return;
  _name = std::move(other._name);
  named_ = other.named_;
  other._name.Empty();
  other.named_ = false;
  // With one payload on both sides only the name moves: this handle keeps its span, and other
  // keeps its reference to the payload.
  if (_data == other._data) return;
  _data = std::move(other._data);
  own_span_ = other.own_span_;
  start_ = other.start_;
  end_ = other.end_;
  lines_ = other.lines_;
  other.own_span_ = false;
}

// Gives this handle a new payload built from other's, or an empty one when other has none;
// ShareData instead takes over the name and points at the same payload.
void ZenItem::CopyFrom(const ZenItem& other) {
  if (&other == this) return;
  Repoint(other._data ? new ZenItemData(*other._data) : new ZenItemData);
}

void ZenItem::ShareData(const ZenItem& other) {
  if (&other == this) return;
  _name = other._name;
  named_ = other.named_;
  _data = other._data;
}

void ZenItem::Unshare() {
  if (!_data) return;
  ZenItemData* own = _data->Unshare();
  // An unchanged pointer means the payload could be kept, so the handle is repointed only when a
  // different one came back.
  if (own != _data.get()) Repoint(own);
}

void ZenItem::SetError(GErrMsg* error) { _error = error; }

void ZenItem::SetErrorText(const GStr& text) {
  refptr<GErrMsg> message = new GErrMsg('S', 4);
  message->SetParam("errmsg", text);
  _error = message;
}

GStr ZenItem::GetCStr() const { return _data ? _data->AsString() : GStr(); }

// Saturates because a plain cast of a double outside the int range is undefined behaviour.
int ZenItem::AsNumber() const { return _data ? platform::SaturateToInt32(_data->AsNumber()) : 0; }

bool ZenItem::Equals(const ZenItem& other) const {
  // Two handles without a payload are equal; one without never equals one with.
  if (!_data || !other._data) return !_data && !other._data;
  return _data->Equals(*other._data);
}

refptr<ZenItem> ZenItem::GetNamedItem(const GStr& name) const { return _data ? _data->GetItem(name) : nullptr; }

void ZenItem::ListAdd(const ZenItem& item, const GStr& name, bool append) {
  if (!_data) return;
  // Copy on write: other handles that share the payload must not see the new element.
  if (_data->RefCount() > 1) Repoint(_data->Unshare());
  _data->ListAdd(item, name, append);
}

void ZenItem::HashSet(ZenItem* item, const GStr& key) {
  if (_data) _data->HashSet(item, key);
}

void ZenItem::SetAttributes(int start, int end, int lines) {
  if (!_data) return;
  // A payload held by this handle alone takes the span itself. A shared one is left as it is and
  // the span goes into the handle, since writing it to the payload would change what the other
  // handles report.
  if (_data->RefCount() <= 1) {
    _data->SetAttributes(start, end, lines);
    own_span_ = false;
    return;
  }
  own_span_ = true;
  start_ = static_cast<int16_t>(start);
  end_ = static_cast<int16_t>(end);
  lines_ = static_cast<int16_t>(lines);
}

int ZenItem::GetStart() const {
  if (own_span_) return start_;
  return _data ? _data->GetStart() : -1;
}

int ZenItem::GetEnd() const {
  if (own_span_) return end_;
  return _data ? _data->GetEnd() : -1;
}

int ZenItem::GetLines() const {
  if (own_span_) return lines_;
  return _data ? _data->GetLines() : 0;
}

// Common first step of the typed setters: it drops the name and leaves a payload no other handle
// shares. A payload already held alone is reused with its old content, so an argument pointing
// into the name or payload must be copied before this call or by the payload's setter.
ZenItemData& ZenItem::OwnFresh() {
  _name.Empty();
  named_ = false;
  if (!_data || _data->RefCount() > 1) Repoint(new ZenItemData);
  return *_data;
}

void ZenItem::SetBool(bool value) { OwnFresh().SetBool(value); }

void ZenItem::SetNumber(double value, int precision) { OwnFresh().SetNumber(value, precision); }

void ZenItem::SetString(const char* text, long length, bool unescape) {
  // The payload copies the text before it changes; only a text taken from
  // this handle's name, which goes first, is copied here.
  const std::less<const char*> before;
  const char* name = _name.c_str();
  // std::less orders unrelated pointers, which the built-in operator does not promise. The range
  // includes the name's closing NUL, so a pointer to its very end also counts as inside.
  if (text && !before(text, name) && !before(name + _name.GetLength(), text)) {
    const GStr copy = TextCopy(text, length);
    OwnFresh().SetString(copy.c_str(), static_cast<long>(copy.GetLength()), unescape);
    return;
  }
  OwnFresh().SetString(text, length, unescape);
}

void ZenItem::SetStringBuffer(const GDataBuffer& buffer) { OwnFresh().SetStringBuffer(buffer); }

void ZenItem::SetDateTime(const GDateTime& datetime) { OwnFresh().SetDateTime(datetime); }

void ZenItem::SetBinary(const void* bytes, long length) {
  // Copied first because bytes may lie in the name or payload that OwnFresh is about to change. A
  // null pointer is still passed on as null, not as an empty text.
  const GStr copy = bytes && length > 0 ? GStr(static_cast<const char*>(bytes), static_cast<size_t>(length)) : GStr();
  OwnFresh().SetBinary(bytes ? copy.c_str() : nullptr, length);
}

void ZenItem::AdoptBinary(GStr bytes) { OwnFresh().AdoptBinary(std::move(bytes)); }

void ZenItem::SetBinaryBuffer(const GDataBuffer& buffer) { OwnFresh().SetBinaryBuffer(buffer); }

void ZenItem::AdoptDateTime(std::unique_ptr<GDateTime> datetime) { OwnFresh().AdoptDateTime(std::move(datetime)); }

void ZenItem::SetDateTimeText(const char* text) {
  auto datetime = std::make_unique<GDateTime>();
  // Parsed before AdoptDateTime, so text may come from this handle's own name or payload.
  datetime->Parse(text ? text : "");
  AdoptDateTime(std::move(datetime));
}

void ZenItem::SetObject(ZenObj* object) { OwnFresh().SetObject(object); }

void ZenItem::SetList() { OwnFresh().SetList(); }

void ZenItem::SetHash() { OwnFresh().SetHash(); }

void ZenItem::SetRegexp(const GStr& pattern, const GStr& flags) { OwnFresh().SetRegexp(pattern, flags); }

void ZenItem::SetRegexpText(const char* text, long length, bool split, refptr<GErrMsg>* failure) {
  const GStr copy = TextCopy(text, length);
  // The copy already ends at the wanted length, so -1 is enough here.
  OwnFresh().SetRegexpText(copy.c_str(), -1, split, failure);
}

void ZenItem::Clear() { OwnFresh().Clear(); }

void ZenItem::Reset() {
  SetName(GStr());
  SetData(nullptr);
}

void ZenItem::SetIdentifier(const GStr& name) {
  OwnFresh().SetIdentifier();
  // Must follow OwnFresh, which empties the name.
  SetName(name);
}

// An empty text counts like null: the handle ends with no payload, not with an empty string.
void ZenItem::SetStringOrUndef(const char* text) {
  if (text && *text) {
    SetString(text, -1, false);
    return;
  }
  _name.Empty();
  named_ = false;
  Repoint(nullptr);
}

void ZenItem::SetSqlValue(const TimestampRecord& timestamp, int kind, int digits) {
  AdoptDateTime(std::make_unique<GDateTime>(SqlDateTime(timestamp, kind, digits)));
}

GDateTime ZenItem::SqlDateTime(const TimestampRecord& timestamp, int kind, int digits) {
  // Six digits with a zero fraction become none, while any other digit count is kept even when the
  // fraction is zero.
  if (digits == 6 && timestamp.fraction == 0) digits = 0;
  GDateTime datetime;
  datetime.SetTimestamp(timestamp, digits);
  // Done after SetTimestamp, so it overrides what the record gave for the half that such a column
  // does not hold.
  if (kind == kSqlDateKind) {
    datetime.SetSeconds(-1);
  } else if (kind == kSqlTimeKind || kind == kSqlServerTimeKind) {
    datetime.SetDayNumber(0);
  }
  return datetime;
}

void ZenItem::CastTo(int type) {
  const int current = Type();
  if (type == current) return;
  const SavedSpan span(*this);
  // The destructor writes the span back on every way out of the switch, when the new payload is
  // already in place. Setting the span earlier would put it on a payload the cast then replaces.
  struct Restore {
    const SavedSpan& span;
    ZenItem& item;
    ~Restore() { span.WriteOn(item); }
  } restore{span, *this};
  switch (type) {
    case ZEN_BOOL: SetBool(AsBool()); break;
    case ZEN_NUMBER: {
      double value = 0;
      int precision = 0;
      if (current == ZEN_STRING) {
        CastTextToNumber(_data->AsString(), &value, &precision);
      } else if (current != ZEN_UNDEF) {
        value = AsDouble();
        // Reached only for types other than string and undefined; an undefined value keeps 0 with
        // precision 0.
        precision = current == ZEN_BOOL || current == ZEN_LIST ? 0 : ZenItemData::kDefaultPrecision;
      }
      SetNumber(value, precision);
      break;
    }
    case ZEN_STRING: {
      // A separate copy, since SetString replaces the payload the text comes from. Passing -1 ends
      // the result at the first NUL.
      const GStr text = GetCStr();
      SetString(text.c_str(), -1, false);
      break;
    }
    case ZEN_DATETIME:
      if (current == ZEN_NUMBER) {
        auto datetime = std::make_unique<GDateTime>();
        // The number is taken as a count of days.
        datetime->SetDays(AsDouble(), 0);
        AdoptDateTime(std::move(datetime));
      } else {
        SetDateTimeText(GetCStr().c_str());
      }
      break;
    case ZEN_LIST: {
      refptr<ZenItemData> list = ZenItemData::NewList();
      if (const ZenHash* hash = _data ? _data->GetHash() : nullptr) {
        // A Walker leaves the script cursor alone. The hash belongs to the current payload, so the
        // handle is repointed only after the walk; keys become element names, and an entry without
        // an item becomes an empty element.
        ZenHash::Walker walk(*hash);
        for (const GVarNode* node = walk.Next(); node; node = walk.Next()) {
          const ZenItem* value = node->GetItem();
          list->ListAdd(value ? *value : ZenItem(), node->GetName(), true);
        }
        Repoint(list);
      } else {
        // Keeps the old payload alive across Repoint, so it can become the single, unnamed element
        // of the new list.
        refptr<ZenItem> old = Copy();
        _name.Empty();
        named_ = false;
        Repoint(list);
        _data->ListAdd(ZenItem(old->GetData()), GStr(), true);
      }
      break;
    }
    case ZEN_BINARY: {
      if (current == ZEN_BOOL) {
        const char byte = AsBool() ? 1 : 0;
        SetBinary(&byte, 1);
      } else if (current == ZEN_NUMBER || current == ZEN_DATETIME) {
        const double x = AsDouble();
        uint64_t bits = 0;
        std::memcpy(&bits, &x, sizeof bits);
        unsigned char bytes[8];
        // The low half is stored first, giving the double's bits in little-endian order on any
        // host: 1.0 becomes 00 00 00 00 00 00 F0 3F.
        StoreLE32(bytes, static_cast<uint32_t>(bits));
        StoreLE32(bytes + 4, static_cast<uint32_t>(bits >> 32));
        SetBinary(bytes, 8);
      } else {
        const GStr text = GetCStr();
        SetBinary(text.c_str(), static_cast<long>(std::strlen(text.c_str())));
      }
      break;
    }
    case ZEN_HASH: {
      // This second reference makes the payload shared, so SetHash gets a new one instead of
      // overwriting the content still to be read. It also saves the name, which SetHash clears and
      // which is the key for a value that is not a list.
      refptr<ZenItem> old = Copy();
      SetHash();
      if (const ZenList* list = old->GetList()) {
        for (int i = 0; i < list->Count(); ++i) {
          const ZenItem& element = *list->At(i);
          _data->HashSet(new ZenItem(element.GetData()), element.GetName());
        }
      } else {
        _data->HashSet(old.get(), old->GetName());
      }
      break;
    }
    case ZEN_REGEXP: {
      GStr text = GetCStr();
      EscapeC(text);
      SetRegexpText(text.c_str(), static_cast<long>(text.GetLength()), false);
      break;
    }
    // An unknown type leaves the value as it was and only attaches an error.
    default: SetErrorText(GStr("Cannot cast to ") + TypeName(type)); break;
  }
}

void ZenItem::Escape(int mode) {
  const SavedSpan span(*this);
  GStr text = GetCStr();
  // Mode "none" and a number outside the table leave the text as it is, but the value still
  // becomes text marked as escaped.
  if (mode >= 0 && static_cast<size_t>(mode) < std::size(kEscapeModes) && kEscapeModes[mode].apply) {
    kEscapeModes[mode].apply(text);
  }
  const long length = static_cast<long>(text.GetLength());
  const bool holds_nul = std::memchr(text.c_str(), '\0', text.GetLength()) != nullptr;
  // The result goes into a new payload, so handles sharing the old one keep the unescaped value.
  // Text with a NUL inside is stored as binary with its full length.
  Repoint(holds_nul ? ZenItemData::NewBinary(text.c_str(), length) : ZenItemData::NewString(text.c_str(), length));
  _data->SetEscaped(true);
  span.WriteOn(*this);
}
