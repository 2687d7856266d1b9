// The stream form of script values, in which cache-stream records, variable
// lists and binary blobs embed them: ZenItem::Serialize and ZenItemData::Write
// write it, ZenItem::Deserialize and ZenItemData::Parse read it back.
//
// The reader takes hostile input (blob_decode reads script data): declared
// lengths only grow the buffer as the bytes actually arrive, nesting is
// capped, and any malformed or truncated input raises C005 before the target
// handle is touched.
#include <algorithm>
#include <cstring>
#include <iomanip>
#include <istream>
#include <ostream>
#include <string>
#include <utility>

#include "common/base/datetime.h"
#include "common/base/exceptions.h"
#include "common/base/zendata.h"
#include "common/base/zenhash.h"
#include "common/base/zenregexp.h"

namespace {

// The first read of a counted body; later reads double the bytes held, so
// a declared length never allocates far ahead of the input.
constexpr size_t kFirstChunk = 64 * 1024;

// Writes a text up to its first NUL, then the NUL that ends it in the stream.
void WriteText(std::ostream& stream, const GStr& text) {
  stream.write(text.c_str(), static_cast<std::streamsize>(std::strlen(text.c_str())));
  stream.put('\0');
}

void WriteCounted(std::ostream& stream, const GStr& bytes) {
  stream << bytes.GetLength() << '=';
  stream.write(bytes.c_str(), static_cast<std::streamsize>(bytes.GetLength()));
}

}  // namespace

// Reads values from one stream, keeping the nesting depth.
class ZenStreamReader {
 public:
  explicit ZenStreamReader(std::istream& stream) : stream_(stream) {}

  // One value ("!" or "Z..."): a handle without payload for "!", else one
  // holding the payload, named as read (case kept) when a name was written.
  refptr<ZenItem> ReadValue();
  // The header and body of a payload whose type is set.
  void ReadPayload(ZenItemData& data);

 private:
  [[noreturn]] void Fail(const GStr& detail) { ThrowDataFileError(detail); }
  void CheckRead(const char* what) {
    if (!stream_) Fail(GStr::Printf("ZenItemData: Unexpected end of data in %s", what));
  }
  // A marker character after optional white space.
  char ReadMarker(const char* what) {
    char c = 0;
    stream_ >> c;
    CheckRead(what);
    return c;
  }
  template <class T>
  T ReadNumber(const char* what) {
    T value{};
    stream_ >> value;
    if (!stream_) Fail(GStr::Printf("ZenItemData: Bad %s", what));
    return value;
  }
  // The bytes up to the next NUL, which is consumed.
  GStr ReadText(const char* what);
  // Exactly n bytes.
  GStr ReadCounted(const char* what);
  void ReadList(ZenItemData& data);
  void ReadHash(ZenItemData& data);

  std::istream& stream_;
  int depth_ = 0;
};

GStr ZenStreamReader::ReadText(const char* what) {
  std::string text;
  std::getline(stream_, text, '\0');
  if (stream_.eof()) stream_.setstate(std::ios::failbit);
  CheckRead(what);
  return GStr(text);
}

GStr ZenStreamReader::ReadCounted(const char* what) {
  const long length = ReadNumber<long>(what);
  ReadMarker(what);  // the "=", not checked
  if (length < 0) Fail(GStr::Printf("ZenItemData: Bad length %ld in %s", length, what));
  const size_t wanted = static_cast<size_t>(length);
  GStr bytes;
  size_t have = 0;
  while (have < wanted) {
    const size_t step = std::min(wanted - have, std::max(kFirstChunk, have));
    char* buffer = bytes.GetBuffer(have + step);
    stream_.read(buffer + have, static_cast<std::streamsize>(step));
    have += static_cast<size_t>(stream_.gcount());
    bytes.ReleaseBuffer(have);
    if (!stream_) Fail(GStr::Printf("ZenItemData: Length %ld exceeds the data in %s", length, what));
  }
  return bytes;
}

refptr<ZenItem> ZenStreamReader::ReadValue() {
  refptr<ZenItem> item = new ZenItem;
  const char first = ReadMarker("value");
  if (first == '!') return item;
  if (first != 'Z') Fail(GStr::Printf("ZenItem: Expected 'Z' got '%c'", first));
  const int type = ReadNumber<int>("type code");
  if (type < ZEN_UNDEF || type > ZEN_REGEXP) Fail(GStr::Printf("ZenItem: Unknown type code %d", type));
  if (ReadMarker("name") == '~') {
    const GStr name = ReadText("name");
    item->SetNameStr(&name);
  }
  refptr<ZenItemData> data = new ZenItemData;
  data->_type = type;
  ReadPayload(*data);
  item->SetData(data.get());
  return item;
}

void ZenStreamReader::ReadList(ZenItemData& data) {
  auto list = std::make_unique<ZenList>();
  while (ReadMarker("list") == ':') {
    refptr<ZenItem> element = ReadValue();
    list->Add(*element, element->GetName());
  }
  data._data.list = list.release();
  data._type = ZEN_LIST;
}

void ZenStreamReader::ReadHash(ZenItemData& data) {
  auto hash = std::make_unique<ZenHash>();
  while (ReadMarker("hash") == ':') {
    const GStr key = ReadText("hash key");
    refptr<ZenItem> value = ReadValue();
    hash->Set(new GVarNode(key, value.get()));
  }
  data._data.hash = hash.release();
  data._type = ZEN_HASH;
}

void ZenStreamReader::ReadPayload(ZenItemData& data) {
  // The payload stays undef until its body is complete, so that a failure
  // part way leaves nothing for its destructor to free.
  const int type = data._type;
  data._type = ZEN_UNDEF;
  const int precision = ReadNumber<int>("precision");
  ReadMarker("header");
  const int16_t start = ReadNumber<int16_t>("start");
  ReadMarker("header");
  const int16_t end = ReadNumber<int16_t>("end");
  const char colon = ReadMarker("header");
  if (colon != ':') Fail(GStr::Printf("ZenItemData: Expected ':' got '%c'", colon));
  if (precision < -1 || precision > ZenItemData::kMaxPrecision) {
    Fail(GStr::Printf("ZenItemData: Bad precision %d", precision));
  }
  switch (type) {
    case ZEN_BOOL: data.SetBool(ReadMarker("bool") == 'T'); break;
    case ZEN_NUMBER: {
      const double value = ReadNumber<double>("number");
      ReadMarker("number");  // the "#", not checked
      data.SetNumber(value, precision);
      break;
    }
    case ZEN_STRING: {
      const GStr text = ReadCounted("string");
      data.SetString(text.c_str(), static_cast<long>(text.GetLength()));
      break;
    }
    case ZEN_BINARY: {
      const GStr bytes = ReadCounted("binary");
      data.SetBinary(bytes.c_str(), static_cast<long>(bytes.GetLength()));
      break;
    }
    case ZEN_DATETIME: {
      GDateTime datetime;
      datetime.Parse(ReadText("datetime").c_str());
      data.SetDateTime(datetime);
      break;
    }
    case ZEN_OBJECT:
      ReadText("object");  // the object itself is not stored
      data._data.object = nullptr;
      data._type = ZEN_OBJECT;
      break;
    case ZEN_REGEXP: {
      const GStr pattern = ReadText("regexp");
      const GStr flags = ReadText("regexp");
      data.SetRegexp(pattern, flags);
      break;
    }
    case ZEN_LIST:
    case ZEN_HASH:
      if (++depth_ > kMaxValueDepth) {
        Fail(GStr::Printf("ZenItemData: Values nested deeper than %d", kMaxValueDepth));
      }
      if (type == ZEN_LIST) {
        ReadList(data);
      } else {
        ReadHash(data);
      }
      --depth_;
      break;
    default: data._type = type; break;  // undef and identifier have no body
  }
  data._precision = static_cast<signed char>(type == ZEN_NUMBER ? data._precision : precision);
  data.SetAttributes(start, end, 0);
}

std::ostream& ZenItemData::Write(std::ostream& stream, const ZenItemData& data) {
  stream << static_cast<int>(data._precision) << ',' << data.GetStart() << ',' << data.GetEnd() << ':';
  switch (data._type) {
    case ZEN_BOOL: stream << (data._data.boolean ? 'T' : 'F'); break;
    case ZEN_NUMBER: stream << std::fixed << std::setprecision(data._precision) << data._data.number << '#'; break;
    case ZEN_STRING:
    case ZEN_BINARY: WriteCounted(stream, data._bytes); break;
    case ZEN_DATETIME: WriteText(stream, data.GetDateTime()->Format(nullptr, -1)); break;
    case ZEN_OBJECT: WriteText(stream, "undef"); break;
    case ZEN_REGEXP:
      WriteText(stream, data._data.regexp->GetPattern());
      WriteText(stream, data._data.regexp->GetFlags());
      break;
    case ZEN_LIST: {
      const ZenList& list = *data._data.list;
      for (int i = 0; i < list.Count(); ++i) {
        stream << ':';
        ZenItem::Serialize(stream, *list.At(i));
      }
      stream << '.';
      break;
    }
    case ZEN_HASH: {
      ZenHash::Walker walk(*data._data.hash);
      for (const GVarNode* node = walk.Next(); node; node = walk.Next()) {
        stream << ':';
        WriteText(stream, node->GetName());
        if (const ZenItem* value = node->GetItem()) {
          ZenItem::Serialize(stream, *value);
        } else {
          stream << '!';
        }
      }
      stream << '.';
      break;
    }
    default: break;
  }
  return stream;
}

std::istream& ZenItemData::Parse(std::istream& stream, ZenItemData& data) {
  ZenStreamReader(stream).ReadPayload(data);
  return stream;
}

std::ostream& ZenItem::Serialize(std::ostream& stream, const ZenItem& item) {
  if (!item._data) return stream << '!';
  stream << 'Z' << item._data->Type();
  if (item.named_) {
    stream << '~';
    WriteText(stream, item._name);
  } else {
    stream << '.';
  }
  return ZenItemData::Write(stream, *item._data);
}

std::istream& ZenItem::Deserialize(std::istream& stream, ZenItem& item) {
  refptr<ZenItem> value = ZenStreamReader(stream).ReadValue();
  if (!value->_data || value->named_) {
    item._name = std::move(value->_name);
    item.named_ = value->named_;
  }
  item._data = std::move(value->_data);
  return stream;
}
