// Script values: payload conversions, list access and the handle.
#include "common/base/zendata.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "common/base/errmsg.h"
#include "common/base/gassert.h"
#include "platform/saturate.h"

namespace {

constexpr const char* kTypeNames[] = {"undef",  "bool",   "number", "string", "datetime", "identifier",
                                      "list",   "binary", "object", "hash",   "regexp"};

// Rounds half away from zero at precision decimals and prints with "%.*lf".
GStr NumberText(double x, int precision) {
  const double sign = x >= 0 ? 1.0 : -1.0;  // a NaN counts as negative
  const double scale = std::pow(10.0, precision);
  const double rounded = sign * std::floor(std::fabs(x) * scale + 0.5) / scale;
  return GStr::Printf("%.*lf", precision, rounded);
}

// The C library's atof with "," read as the decimal point.
double TextNumber(const GStr& text) {
  GStr copy(text);
  for (long pos = copy.Find(','); pos >= 0; pos = copy.Find(',', static_cast<size_t>(pos) + 1)) {
    copy.SetAt(static_cast<size_t>(pos), '.');
  }
  return std::strtod(copy.c_str(), nullptr);
}

}  // namespace

const char* ZenTypeName(int type) { return type >= 0 && type <= ZEN_REGEXP ? kTypeNames[type] : ""; }

int ZenList::FindName(const GStr& name) const {
  for (int i = 0; i < Count(); ++i) {
    if (items_[static_cast<size_t>(i)]->GetName().EqualsNoCase(name.view())) return i;
  }
  return -1;
}

ZenItemData::ZenItemData(const ZenItemData& other)
    : RefBase_TS(),
      _type(other._type),
      _precision(other._precision),
      _escaped(other._escaped),
      _bool(other._bool),
      _number(other._number),
      _string(other._string) {
  for (int i = 0; i < other._list.Count(); ++i) _list.Add(other._list.At(i)->Copy());
}

ZenItemData::~ZenItemData() = default;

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

ZenItemData* ZenItemData::NewString(const char* text, long length) {
  auto* data = new ZenItemData;
  data->SetString(text, length);
  return data;
}

ZenItemData* ZenItemData::NewList() {
  auto* data = new ZenItemData;
  data->SetList();
  return data;
}

void ZenItemData::Clear() {
  _type = ZEN_UNDEF;
  _precision = 0;
  _escaped = 0;
  _bool = false;
  _number = 0;
  _string.Empty();
  _list = ZenList();
}

void ZenItemData::SetBool(bool value) {
  Clear();
  _type = ZEN_BOOL;
  _bool = value;
}

void ZenItemData::SetNumber(double value, int precision) {
  Clear();
  _type = ZEN_NUMBER;
  _number = value;
  _precision = static_cast<signed char>(precision < 0 ? kDefaultPrecision : (precision > 16 ? 16 : precision));
}

void ZenItemData::SetString(const char* text, long length) {
  Clear();
  _type = ZEN_STRING;
  if (!text) return;
  const size_t n = length < 0 ? std::strlen(text) : ::strnlen(text, static_cast<size_t>(length));
  _string = GStr(text, n);
}

void ZenItemData::SetList() {
  Clear();
  _type = ZEN_LIST;
}

ZenItemData* ZenItemData::Unshare() { return RefCount() <= 1 ? this : new ZenItemData(*this); }

double ZenItemData::AsNumber() const {
  switch (_type) {
    case ZEN_BOOL: return _bool ? 1 : 0;
    case ZEN_NUMBER: return _number;
    case ZEN_STRING: return TextNumber(_string);
    case ZEN_LIST: return _list.Count();
    default: return 0;
  }
}

const GStr& ZenItemData::AsString() {
  GStr text;
  switch (_type) {
    case ZEN_BOOL: text = _bool ? "true" : "false"; break;
    case ZEN_NUMBER: text = NumberText(_number, _precision); break;
    case ZEN_STRING: text = _string; break;
    case ZEN_LIST:
      text = "(";
      for (int i = 0; i < _list.Count(); ++i) {
        const ZenItem& item = *_list.At(i);
        if (i) text += ", ";
        if (!item.GetName().IsEmpty()) text += item.GetName() + " => ";
        text.AppendFormat("(%s)", ZenTypeName(item.Type()));
        text += item.GetCStr();
      }
      text += ")";
      break;
    default: break;
  }
  if (!(text == _text)) _text = text;
  return _text;
}

bool ZenItemData::AsBool() const {
  switch (_type) {
    case ZEN_BOOL: return _bool;
    case ZEN_NUMBER: return !(_number == 0);
    case ZEN_STRING: return !_string.IsEmpty();
    case ZEN_LIST: return _list.Count() > 0;
    default: return false;
  }
}

bool ZenItemData::Equals(const ZenItemData& other) const {
  if (_type != other._type) return false;
  switch (_type) {
    case ZEN_BOOL: return _bool == other._bool;
    case ZEN_NUMBER: return _number == other._number;
    case ZEN_STRING: return _string == other._string;
    case ZEN_LIST:
      if (_list.Count() != other._list.Count()) return false;
      for (int i = 0; i < _list.Count(); ++i) {
        if (!_list.At(i)->Equals(*other._list.At(i))) return false;
      }
      return true;
    default: return true;
  }
}

refptr<ZenItem> ZenItemData::GetListItem(int index) const {
  if (_type != ZEN_LIST || index < 0 || index >= _list.Count()) return nullptr;
  return _list.At(index);
}

refptr<ZenItem> ZenItemData::GetItem(const GStr& name) const {
  if (_type != ZEN_LIST) return nullptr;
  const int index = _list.FindName(name);
  return index < 0 ? nullptr : _list.At(index);
}

void ZenItemData::ListAdd(const ZenItem& item, const GStr& name, bool append) {
  GASSERT_AT(_type == ZEN_LIST, "zendata", 1086);
  refptr<ZenItem> entry = new ZenItem(item.GetData());
  entry->SetName(name);
  const int existing = append || name.IsEmpty() ? -1 : _list.FindName(name);
  if (existing >= 0) {
    _list.SetAt(existing, entry);
  } else {
    _list.Add(entry);
  }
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

refptr<ZenItem> ZenItem::Copy() const {
  refptr<ZenItem> copy = new ZenItem(_data.get());
  copy->_name = _name;
  return copy;
}

void ZenItem::SetName(const GStr& name) {
  _name = name;
  _name.MakeLower();
}

void ZenItem::SetError(GErrMsg* error) { _error = error; }

GStr ZenItem::GetCStr() const { return _data ? _data->AsString() : GStr(); }

int ZenItem::AsNumber() const { return _data ? platform::SaturateToInt32(_data->AsNumber()) : 0; }

bool ZenItem::Equals(const ZenItem& other) const {
  if (!_data || !other._data) return !_data && !other._data;
  return _data->Equals(*other._data);
}

refptr<ZenItem> ZenItem::GetNamedItem(const GStr& name) const { return _data ? _data->GetItem(name) : nullptr; }

void ZenItem::ListAdd(const ZenItem& item, const GStr& name, bool append) {
  if (!_data) return;
  if (_data->RefCount() > 1) _data = _data->Unshare();
  _data->ListAdd(item, name, append);
}
