// Script values: ZenItemData, the typed payload shared between handles and
// copied on write; ZenList, the ordered array of handles a list value owns;
// and ZenItem, the handle with a name, an optional attached error and a
// counted reference to its payload.
#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string_view>

#include "common/base/gstr.h"
#include "common/base/refptr.h"
#include "platform/saturate.h"

class GDataBuffer;
class GDateTime;
class GErrMsg;
class GMD5;
class ZenHash;
class ZenItem;
class ZenObj;
class ZenRegexp;
class ZenStreamReader;
struct TimestampRecord;

// Type codes of a payload; the numbers are part of stored values.
enum ZenType : int {
  ZEN_UNDEF = 0,
  ZEN_BOOL = 1,
  ZEN_NUMBER = 2,
  ZEN_STRING = 3,
  ZEN_DATETIME = 4,
  ZEN_IDENTIFIER = 5,
  ZEN_LIST = 6,
  ZEN_BINARY = 7,
  ZEN_OBJECT = 8,
  ZEN_HASH = 9,
  ZEN_REGEXP = 10,
};

// The name of a type code ("undef", "bool", ...), "" outside 0..10.
const char* ZenTypeName(int type);

// A text read as a number: leading white space, then the longest decimal
// prefix (digits with one point, "." or ",", and an optional exponent); 0
// when there is none. Only decimal syntax counts ("inf", "nan" and hex read
// as 0). consumed receives the characters read, white space included (0
// when no number was read).
double ZenTextNumber(std::string_view text, size_t* consumed = nullptr);

// Room for the text of any number value: "%.16lf" of the largest double.
constexpr size_t kZenNumberTextRoom = 400;

// The most bytes a value that an operator or a built-in builds may take; a
// larger one is refused with W037 ("Value too large", an error of the
// request alone) rather than exhausting the process.
constexpr size_t kMaxValueBytes = size_t{256} << 20;

// Raises W037 naming kMaxValueBytes as a GFuncExc (the function registry
// adds the built-in's name): a value would pass the size limit.
[[noreturn]] void RaiseValueTooLarge();
// Raises W037 when a value of bytes would pass kMaxValueBytes; an operator
// or a built-in checks a size it computes before it allocates.
void CheckValueBytes(double bytes);

// The deepest nesting of lists and hashes that the code which recurses once
// per level goes into: reading a stored value refuses a deeper one, and the
// walks of the built-ins stop there, so no value exhausts the stack.
constexpr int kMaxValueDepth = 500;

// |x| rounded half away from zero at decimals places (negative: at tens,
// hundreds, ...), as a whole number of units of the last place. The exact
// binary value decides, not its rounded product: 2.675 is held as
// 2.67499999999999982236431605997495353221893310546875 and gives 267 at 2
// places. A product |x| * 10^decimals of 2^53 and more (nothing left to
// round), infinity or NaN is that product. The text form, round and
// format all round by it.
double ZenRoundedUnits(double x, int decimals);

// The text of a whole number of int range (digits after a "-" when
// negative) into text (kZenNumberTextRoom bytes, as ZenNumberText's); its
// length.
size_t ZenWholeNumberText(char* text, int32_t whole);
// ZenNumberText of any other number.
size_t ZenRoundedNumberText(char* text, double x, int precision);

// Writes the text of a number value, rounded by ZenRoundedUnits to
// precision decimals (0..16), into text (kZenNumberTextRoom bytes, no NUL) and returns its length. (Inline:
// a whole number of int range, the usual loop counter or count, goes
// straight to its digits.)
inline size_t ZenNumberText(char* text, double x, int precision) {
  // A number out of int range converts to INT_MIN, which differs from it.
  // (A negative zero is written "0", as the rounding writes it.)
  const int32_t whole = platform::SaturateToInt32(x);
  if (precision == 0 && whole == x) return ZenWholeNumberText(text, whole);
  return ZenRoundedNumberText(text, x, precision);
}

// Output escape modes of values and page output.
enum ZenEscapeMode : int {
  ZEN_ESCAPE_NONE = 0,
  ZEN_ESCAPE_HTML = 1,
  ZEN_ESCAPE_URL = 2,
  ZEN_ESCAPE_SQL = 3,
  ZEN_ESCAPE_QUOTE = 4,
  ZEN_ESCAPE_RTF = 5,
};

// The mode of an escape-mode name ("none", "html", "url", "sql", "quote",
// "rtf") compared without regard to case; -1 for any other name.
int ParseEscapeMode(const GStr& name);

// An ordered array of handles, each optionally named; names are stored
// lower-cased and found without regard to case. Every stored handle is a new
// one sharing the given item's payload. The array grows 0, 16, 32, 64, ...
class ZenList {
 public:
  ZenList() = default;
  // The same count and capacity: new handles with copied names sharing the
  // elements' payloads.
  ZenList(const ZenList& other);
  ZenList& operator=(const ZenList&) = delete;
  ~ZenList() = default;

  int Count() const { return count_; }
  int Capacity() const { return capacity_; }
  // Releases every element and frees the array.
  void Clear();
  // Makes room for n elements (nothing when n is below the count).
  void Reserve(int n);

  // Appends a handle sharing item's payload, named name (lower-cased).
  void Add(const ZenItem& item, const GStr& name);
  // For 0 <= index <= count: moves the elements from index up by one and
  // stores the handle there; false otherwise.
  bool InsertAt(int index, const ZenItem& item, const GStr& name);
  // For 0 <= index < count: replaces the element; false otherwise.
  bool SetAt(int index, const ZenItem& item, const GStr& name);
  // For 0 <= index < count: removes the element; false otherwise.
  bool RemoveAt(int index);
  // The element, or null outside 0..count-1.
  refptr<ZenItem> GetAt(int index) const;
  // The element without a range check, for loops over 0..count-1.
  const refptr<ZenItem>& At(int index) const { return items_[index]; }
  // Index of the first element named name without regard to case, or -1.
  int FindName(const GStr& name) const;
  // Index of the first element equal to item (type and payload), or -1.
  int FindValue(const ZenItem& item) const;

 private:
  // The handle to store for item: a copy of the payload when item holds the
  // very list being changed, so that a list never contains itself.
  refptr<ZenItem> NewHandle(const ZenItem& item, const GStr& name) const;

  std::unique_ptr<refptr<ZenItem>[]> items_;
  int count_ = 0;
  int capacity_ = 0;
};

// A source column or line count in the 16 bits a value's span keeps:
// positions past 32767 stay at 32767 instead of wrapping negative.
constexpr int16_t SaturateShort(long value) {
  return static_cast<int16_t>(value > INT16_MAX ? INT16_MAX : value < INT16_MIN ? INT16_MIN : value);
}

// The typed payload of a value. Its contents change only while one holder
// has it (setters follow Unshare); a shared payload is only read, from any
// number of threads.
class ZenItemData : public RefBase_TS {
 public:
  static constexpr int kDefaultPrecision = 9;
  static constexpr int kMaxPrecision = 16;

  ZenItemData() = default;
  // Deep copy: type, precision and escaped flag are kept, the source span
  // is reset; containers are copied with new handles sharing the element
  // payloads; a regexp shares what was compiled.
  ZenItemData(const ZenItemData& other);
  ZenItemData& operator=(const ZenItemData&) = delete;
  ~ZenItemData() override;

  // New unowned payloads, built as the matching setter does.
  static ZenItemData* NewBool(bool value);
  static ZenItemData* NewNumber(double value, int precision = kDefaultPrecision);
  static ZenItemData* NewString(const char* text, long length = -1, bool unescape = false);
  static ZenItemData* NewBinary(const void* bytes, long length);
  static ZenItemData* NewDateTime(const GDateTime& datetime);
  // A datetime payload of a database timestamp written as its text
  // "YYYY-MM-DD hh:mm:ss" shows it (IsShownTimestamp): the text is kept as
  // the value's text, and read into the datetime on the value's first use
  // as one. A page that only writes such a value never converts it.
  static ZenItemData* NewTimestampText(std::string_view text);
  static ZenItemData* NewObject(ZenObj* object);
  static ZenItemData* NewBuffer(const GDataBuffer& buffer, bool binary);
  static ZenItemData* NewList();
  static ZenItemData* NewHash();

  int Type() const { return _type; }
  // Decimals of a number, fraction digits of a datetime, else 0.
  int Precision() const { return _precision; }
  bool Escaped() const { return _escaped != 0; }
  void SetEscaped(bool escaped) { _escaped = escaped ? 1 : 0; }

  // The source span of the expression text that produced the value: start
  // and end column and the line feeds it spanned (-1, -1, 0 when unset).
  // A span may be stamped while other threads read the payload: the fields
  // are relaxed atomics, so such a stamp is never a data race.
  int GetStart() const { return _start.load(std::memory_order_relaxed); }
  int GetEnd() const { return _end.load(std::memory_order_relaxed); }
  int GetLines() const { return _lines.load(std::memory_order_relaxed); }
  void SetAttributes(int start, int end, int lines);

  // Frees the contents: undef, precision and escaped flag 0, span unset.
  void Clear();
  void SetBool(bool value);
  // A negative precision becomes 9, one above 16 becomes 16.
  void SetNumber(double value, int precision = kDefaultPrecision);
  // SetNumber for a payload that holds a number already and nothing that
  // Clear would reset (no published text, span, escaped flag or bytes): the
  // value is put in place. False, with nothing changed, for any other
  // payload. (A loop's counter takes its next value this way.)
  bool ReplaceNumber(double value, int precision) {
    if (_type != ZEN_NUMBER || !Unmarked() || !_bytes.IsEmpty() || precision < 0 || precision > kMaxPrecision) {
      return false;
    }
    _data.number = value;
    _precision = static_cast<signed char>(precision);
    return true;
  }
  // SetString for a payload that holds a string already and nothing that
  // Clear would reset (no published text, span, escaped flag or
  // precision): the text goes into the payload's own bytes, whose block is
  // reused while no one shares it and it has room. False, with nothing
  // changed, for any other payload. (A result row's column takes its next
  // value this way.) The text holds no NUL byte.
  bool ReplaceString(std::string_view text) {
    if (_type != ZEN_STRING || !Unmarked() || _precision != 0) return false;
    _bytes = text;
    return true;
  }
  // SetDateTime for a payload that holds a datetime already and nothing
  // that Clear would reset besides it (no published text, span, escaped
  // flag or bytes): the datetime is copied into place. False, with nothing
  // changed, for any other payload. (A result row's date and time columns
  // take their next value this way.)
  bool ReplaceDateTime(const GDateTime& datetime);
  // NewTimestampText's contents for a payload made so and marked by
  // nothing that Clear would reset (no published text, span or escaped
  // flag): the kept text is replaced in place (its block reused while it
  // has room), the datetime read from the old one dropped. False, with
  // nothing changed, for any other payload.
  bool ReplaceTimestampText(std::string_view text);
  // At most length bytes of text (-1: up to its NUL, which ends the text in
  // any case); null text is "". With unescape, C escapes are decoded.
  void SetString(const char* text, long length = -1, bool unescape = false);
  // The buffer's bytes as a string (up to the first NUL).
  void SetStringBuffer(const GDataBuffer& buffer);
  // length bytes (zeros when bytes is null); length 0 is the empty binary.
  void SetBinary(const void* bytes, long length);
  // A binary of the bytes, taken over without a copy.
  void AdoptBinary(GStr bytes);
  void SetBinaryBuffer(const GDataBuffer& buffer);
  void SetDateTime(const GDateTime& datetime);
  // Takes the datetime over as the payload.
  void AdoptDateTime(std::unique_ptr<GDateTime> datetime);
  void SetIdentifier();
  void SetList();
  void SetHash();
  // Holds a new reference; a null object leaves undef.
  void SetObject(ZenObj* object);
  // Compiles the pattern with the flags (S050 when it does not compile;
  // given failure, S050 is put there instead and the payload is left as
  // it was).
  void SetRegexp(const GStr& pattern, const GStr& flags, refptr<GErrMsg>* failure = nullptr);
  // At most length bytes of text (-1: all) as a pattern; with split and a
  // "/" in it, "/pattern/flags" (the pattern runs from the second byte to
  // the last "/").
  void SetRegexpText(const char* text, long length, bool split, refptr<GErrMsg>* failure = nullptr);

  // Writes the precision byte, clamped to 0..16: the decimals a number
  // shows, the fraction digits of a datetime's text. Only the payload's
  // sole holder calls it (after Unshare).
  void SetPrecision(int precision);

  // This payload when it has at most one holder, else a new copy of it.
  // The sole holder asks before it changes the contents, so the texts
  // published so far are dropped.
  ZenItemData* Unshare();

  // Conversions. The text is owned by the payload and stays valid until its
  // contents change or it is destroyed; reading it from several threads at
  // once is safe.
  // (A number is read in place: expressions ask on every step.)
  double AsNumber() const { return _type == ZEN_NUMBER ? _data.number : OtherAsNumber(); }
  const GStr& AsString() const;
  bool AsBool() const;
  bool Equals(const ZenItemData& other) const;
  // The 16-bit value checksum (contents, type, precision, span, flag).
  uint16_t Hash() const;
  // Appends the typed digest text of the value to md5: the type in
  // parentheses and the value, a list's or hash's elements in order.
  void Dump(GMD5& md5) const;

  // Typed contents; null (or empty) for another type.
  const GDateTime* GetDateTime() const { return _type == ZEN_DATETIME ? DateTimeOf() : nullptr; }
  ZenObj* GetObject() const { return _type == ZEN_OBJECT ? _data.object : nullptr; }
  ZenList* GetList() const { return _type == ZEN_LIST ? _data.list : nullptr; }
  ZenHash* GetHash() const { return _type == ZEN_HASH ? _data.hash : nullptr; }
  ZenRegexp* GetRegexp() const { return _type == ZEN_REGEXP ? _data.regexp : nullptr; }

  // Container access. Counts are -1 for another type; index operations out
  // of range give null or false.
  int ListCount() const;
  int HashCount() const;
  refptr<ZenItem> GetListItem(int index) const;
  // For a list the first item of that name without regard to case, for a
  // hash the item of exactly that key, otherwise null.
  refptr<ZenItem> GetItem(const GStr& name) const;
  // Appends item under name, or replaces the item of that name unless append
  // is set or name is empty. A list payload is required.
  void ListAdd(const ZenItem& item, const GStr& name, bool append);
  // Sets the entry of key to item. A hash payload is required.
  void HashSet(ZenItem* item, const GStr& key);
  bool RemoveAt(int index);
  // Removes the hash entry of that key, or the first list item of that name.
  bool Remove(const GStr& name);

  // The stream form of the payload: header (precision, start, end) and body.
  // Write leaves the stream in fixed notation at the precision of the last
  // number written. Parse fills a fresh payload whose type is already set;
  // malformed input raises C005 (see ZenItem::Deserialize).
  static std::ostream& Write(std::ostream& stream, const ZenItemData& data);
  static std::istream& Parse(std::istream& stream, ZenItemData& data);

 private:
  friend class ZenStreamReader;

  // The datetime of a datetime payload; one whose timestamp text is kept
  // is read from it on the first call (by any thread: the first reading is
  // kept, and each caller gets it).
  const GDateTime* DateTimeOf() const {
    GDateTime* datetime = DateTimeSlot().load(std::memory_order_acquire);
    return datetime ? datetime : ReadKeptTimestamp();
  }
  std::atomic_ref<GDateTime*> DateTimeSlot() const {
    return std::atomic_ref<GDateTime*>(const_cast<Data&>(_data).datetime);
  }
  const GDateTime* ReadKeptTimestamp() const;
  // AsNumber of a payload that is no number.
  double OtherAsNumber() const;
  // Dump's text of the value itself: all of it, or a container's opening.
  void DumpOpening(GMD5& md5) const;

  // One published text; older texts stay alive until the contents change,
  // because other threads may still read them. A list, hash or regexp
  // publishes a new text whenever an element changed behind it; the chain
  // is freed when the payload itself changes (its own setters, container
  // operations, Unshare by its sole holder).
  struct TextNode {
    GStr text;
    TextNode* older;
  };

  // Whether no text was published and neither escaped flag nor span set:
  // the contents may be replaced in place.
  bool Unmarked() const {
    return !_text.load(std::memory_order_relaxed) && _escaped == 0 && _start.load(std::memory_order_relaxed) == -1 &&
           _end.load(std::memory_order_relaxed) == -1 && _lines.load(std::memory_order_relaxed) == 0;
  }
  // The text of the current contents, built afresh.
  GStr MakeText() const;
  // Returns the stored text when it equals text, else stores text.
  const GStr& Publish(GStr text) const;
  void FreeTexts();
  // Frees the published texts, if any; only the sole holder calls it (before
  // it changes the contents, or as the payload ends).
  void DropTexts() {
    if (_text.load(std::memory_order_relaxed)) FreeTexts();
  }

  int _type = ZEN_UNDEF;
  mutable std::atomic<TextNode*> _text{nullptr};
  signed char _precision = 0;
  unsigned char _escaped = 0;
  std::atomic<int16_t> _start{-1};
  std::atomic<int16_t> _end{-1};
  std::atomic<int16_t> _lines{0};
  union Data {
    bool boolean;
    double number;
    GDateTime* datetime;
    ZenList* list;
    ZenObj* object;
    ZenHash* hash;
    ZenRegexp* regexp;
  } _data{};
  // The text of a string, the bytes of a binary, the kept text of a
  // datetime made by NewTimestampText.
  GStr _bytes;
};

// A value handle: an optional name (absent and empty are different), an
// optional attached error, which is never copied to another handle, and a
// counted reference to its payload; no payload counts as undef. A payload is
// changed in place only while this handle is its only holder.
class ZenItem : public RefBase_TS {
 public:
  // Constructors are out of line: GErrMsg is complete only there.
  ZenItem();
  explicit ZenItem(ZenItemData* data);
  ZenItem(const GStr& name, ZenItemData* data);
  ~ZenItem() override;

  static refptr<ZenItem> String(const GStr& text);
  static refptr<ZenItem> Number(double value, int precision = ZenItemData::kDefaultPrecision);
  static refptr<ZenItem> Bool(bool value);
  static refptr<ZenItem> List();

  // A new handle with the same name and span sharing this payload (the
  // error stays).
  refptr<ZenItem> Copy() const;

  // The name, "" when there is none.
  const GStr& GetName() const { return _name; }
  bool HasName() const { return named_; }
  // Empty removes the name; otherwise it is stored lower-cased.
  void SetName(const GStr& name);
  void SetNameIfAny(const GStr& name) { SetName(name); }
  // Null removes the name; otherwise it is stored as given (an empty text
  // is kept as an empty name).
  void SetNameStr(const GStr* name);
  // Takes other's name and payload; other keeps neither (when both hold the
  // same payload, other keeps its reference).
  void MoveFrom(ZenItem& other);
  // The payload becomes a deep copy of other's (undef when other has none);
  // the name stays.
  void CopyFrom(const ZenItem& other);
  // Takes other's name and shares its payload (copied on write).
  void ShareData(const ZenItem& other);

  ZenItemData* GetData() const { return _data.get(); }
  void SetData(ZenItemData* data) {
    _data = data;
    own_span_ = false;
  }
  // Replaces the reference by a copy when the payload is shared.
  void Unshare();
  GErrMsg* GetError() const { return _error.get(); }
  void SetError(GErrMsg* error);
  // Attaches S004 ("Expression error") with the text as "errmsg".
  void SetErrorText(const GStr& text);
  int Type() const { return _data ? _data->Type() : ZEN_UNDEF; }
  // The name of the type code; -1 asks for this handle's own type.
  const char* TypeName(int type = -1) const { return ZenTypeName(type < 0 ? Type() : type); }

  // The payload's text, "" without payload.
  GStr GetCStr() const;
  // The compiled pattern of a regexp value, else null.
  ZenRegexp* GetRegexp() const { return _data ? _data->GetRegexp() : nullptr; }
  // The bytes and length of a binary value; null and 0 for another type.
  const char* GetBinaryData() const { return Type() == ZEN_BINARY ? _data->AsString().c_str() : nullptr; }
  long GetBinaryLength() const { return Type() == ZEN_BINARY ? static_cast<long>(_data->AsString().GetLength()) : 0; }
  // The datetime of a datetime value and the text of a string value; null
  // for another type or without payload.
  const GDateTime* GetDateTimePtr() const { return _data ? _data->GetDateTime() : nullptr; }
  const GStr* GetStringPtr() const { return Type() == ZEN_STRING ? &_data->AsString() : nullptr; }
  // The payload's number truncated to 32 bits (saturating), 0 without payload.
  int AsNumber() const;
  double AsDouble() const { return _data ? _data->AsNumber() : 0; }
  bool AsBool() const { return _data && _data->AsBool(); }
  // The element count of a list payload; -1 without a payload or for any
  // other type.
  int GetCountOrNone() const { return _data ? _data->ListCount() : -1; }
  bool Equals(const ZenItem& other) const;

  // List access through the payload; without payload nothing happens.
  ZenList* GetList() const { return _data ? _data->GetList() : nullptr; }
  refptr<ZenItem> GetListItem(int index) const { return _data ? _data->GetListItem(index) : nullptr; }
  refptr<ZenItem> GetNamedItem(const GStr& name) const;
  void ListAdd(const ZenItem& item, const GStr& name, bool append);
  // Sets a hash entry; without payload nothing happens.
  void HashSet(ZenItem* item, const GStr& key);
  // Writes the source span: into the payload while this handle alone holds
  // it, else onto the handle, so that a payload shared with a stored value
  // (which any number of threads may read) is never written and keeps its
  // hash. Nothing without payload.
  void SetAttributes(int start, int end, int lines);
  // The source span: the handle's own while it keeps the payload it was
  // written for, else the payload's (-1, -1, 0 without payload).
  int GetStart() const;
  int GetEnd() const;
  int GetLines() const;

  // Typed setters. Each removes the name first, then changes a payload held
  // by this handle alone in place, or gives the handle a new payload.
  void SetBool(bool value);
  void SetNumber(double value, int precision = ZenItemData::kDefaultPrecision);
  void SetString(const char* text, long length = -1, bool unescape = false);
  void SetStringBuffer(const GDataBuffer& buffer);
  void SetBinary(const void* bytes, long length);
  // A binary of the bytes, taken over without a copy (for large results).
  void AdoptBinary(GStr bytes);
  void SetBinaryBuffer(const GDataBuffer& buffer);
  void AdoptDateTime(std::unique_ptr<GDateTime> datetime);
  // A datetime value holding a copy of datetime.
  void SetDateTime(const GDateTime& datetime);
  // A datetime read from free-form text (unset when it cannot be read).
  void SetDateTimeText(const char* text);
  void SetObject(ZenObj* object);
  void SetList();
  void SetHash();
  void SetRegexp(const GStr& pattern, const GStr& flags);
  // As ZenItemData's: S050 raised, or put into failure when given.
  void SetRegexpText(const char* text, long length, bool split, refptr<GErrMsg>* failure = nullptr);
  // Undef.
  void Clear();
  // No name and no payload (Clear keeps an undef payload of its own).
  void Reset();
  // An identifier payload; the handle's name becomes name (lower-cased).
  void SetIdentifier(const GStr& name);
  // A non-empty text as a string; otherwise no name and no payload.
  void SetStringOrUndef(const char* text);
  // A database timestamp of the given column kind (date, time or both) with
  // digits fraction digits (6 with a zero fraction becomes 0).
  void SetSqlValue(const TimestampRecord& timestamp, int kind, int digits);
  // The datetime SetSqlValue gives the value.
  static GDateTime SqlDateTime(const TimestampRecord& timestamp, int kind, int digits);

  // Converts the value in place to the type; an impossible target attaches
  // S004 "Cannot cast to <type>" and leaves the value unchanged. The
  // payload's source span survives the conversion.
  void CastTo(int type);
  // Replaces the value by a new string payload holding its escaped text
  // (mode 0 and unknown modes: the text as it is), marked escaped; other
  // holders of the old payload keep it unchanged. Escaped bytes that hold a
  // NUL byte (those of a binary value) become a binary payload, whole: a
  // string would end at the NUL byte and lose the rest without a word.
  void Escape(int mode);

  // The stream form: "!" for a handle without payload, else "Z", the type
  // code, "~name<NUL>" or ".", and the payload's form.
  static std::ostream& Serialize(std::ostream& stream, const ZenItem& item);
  // Reads one value into item; on "." item keeps its old name. Malformed,
  // truncated, too deep or oversized input raises C005 (through the
  // engine's ThrowFileError) and leaves item as it was.
  static std::istream& Deserialize(std::istream& stream, ZenItem& item);

 private:
  // Removes the name and makes the payload one this handle alone holds
  // (a new undef payload when it is missing or shared).
  ZenItemData& OwnFresh();

  // Points the handle at another payload; a span of the handle's own
  // belonged to the old one.
  void Repoint(refptr<ZenItemData> data) {
    _data = std::move(data);
    own_span_ = false;
  }

  GStr _name;
  bool named_ = false;
  refptr<GErrMsg> _error;
  refptr<ZenItemData> _data;
  // The span written while the payload was shared.
  bool own_span_ = false;
  int16_t start_ = -1;
  int16_t end_ = -1;
  int16_t lines_ = 0;
};
