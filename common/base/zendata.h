// Script values: ZenItemData, the typed payload shared between handles and
// copied on write, and ZenItem, the handle with a name, an optional attached
// error and a counted reference to its payload.
//
// This file holds the types the rest of the foundation uses so far (undef,
// bool, number, string and list); the other payload types join it with the
// value operations of the page language.
#pragma once

#include <vector>

#include "common/base/gstr.h"
#include "common/base/refptr.h"

class GErrMsg;
class ZenItem;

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

// An ordered list of named handles; names are stored lower-cased and found
// without regard to case.
class ZenList {
 public:
  int Count() const { return static_cast<int>(items_.size()); }
  const refptr<ZenItem>& At(int index) const { return items_[static_cast<size_t>(index)]; }
  // Index of the first item whose name equals name without regard to case, or -1.
  int FindName(const GStr& name) const;
  void Add(const refptr<ZenItem>& item) { items_.push_back(item); }
  void SetAt(int index, const refptr<ZenItem>& item) { items_[static_cast<size_t>(index)] = item; }

 private:
  std::vector<refptr<ZenItem>> items_;
};

// The typed payload of a value.
class ZenItemData : public RefBase_TS {
 public:
  static constexpr int kDefaultPrecision = 9;

  ZenItemData() = default;
  ZenItemData(const ZenItemData& other);  // deep copy; source attributes reset
  ~ZenItemData() override;

  static ZenItemData* NewBool(bool value);
  static ZenItemData* NewNumber(double value, int precision = kDefaultPrecision);
  static ZenItemData* NewString(const char* text, long length = -1);
  static ZenItemData* NewList();

  int Type() const { return _type; }
  int Precision() const { return _precision; }
  bool Escaped() const { return _escaped != 0; }
  void SetEscaped(bool escaped) { _escaped = escaped ? 1 : 0; }

  void Clear();
  void SetBool(bool value);
  // A negative precision becomes 9, one above 16 becomes 16.
  void SetNumber(double value, int precision = kDefaultPrecision);
  // At most length bytes of text (-1: up to its NUL); null text is "".
  void SetString(const char* text, long length = -1);
  void SetList();

  // This payload when it has at most one owner, else a new copy of it.
  ZenItemData* Unshare();

  double AsNumber() const;
  // The value as text; the returned string is owned by the payload.
  const GStr& AsString();
  bool AsBool() const;
  bool Equals(const ZenItemData& other) const;

  ZenList* GetList() { return _type == ZEN_LIST ? &_list : nullptr; }
  int ListCount() const { return _type == ZEN_LIST ? _list.Count() : -1; }
  refptr<ZenItem> GetListItem(int index) const;
  // The first list item with that name (without regard to case), or null.
  refptr<ZenItem> GetItem(const GStr& name) const;
  // Appends item under name, or replaces the item of that name unless append.
  void ListAdd(const ZenItem& item, const GStr& name, bool append);

 private:
  int _type = ZEN_UNDEF;
  GStr _text;  // text last produced by AsString
  signed char _precision = 0;
  unsigned char _escaped = 0;
  bool _bool = false;
  double _number = 0;
  GStr _string;
  ZenList _list;
};

// A value handle.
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

  // A new handle with the same name sharing this payload (the error stays).
  refptr<ZenItem> Copy() const;

  const GStr& GetName() const { return _name; }
  // Stores the name lower-cased.
  void SetName(const GStr& name);
  ZenItemData* GetData() const { return _data.get(); }
  void SetData(ZenItemData* data) { _data = data; }
  GErrMsg* GetError() const { return _error.get(); }
  void SetError(GErrMsg* error);
  int Type() const { return _data ? _data->Type() : ZEN_UNDEF; }

  // The payload's text, "" without payload.
  GStr GetCStr() const;
  // The payload's number truncated to 32 bits (saturating), 0 without payload.
  int AsNumber() const;
  double AsDouble() const { return _data ? _data->AsNumber() : 0; }
  bool AsBool() const { return _data && _data->AsBool(); }
  bool Equals(const ZenItem& other) const;

  // List access through the payload; without payload nothing happens.
  refptr<ZenItem> GetNamedItem(const GStr& name) const;
  void ListAdd(const ZenItem& item, const GStr& name, bool append);

 private:
  GStr _name;
  refptr<GErrMsg> _error;
  refptr<ZenItemData> _data;
};
