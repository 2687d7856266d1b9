// The cache stream's field conventions and the base record every kind of
// cached object begins its own record with.
#include "common/cache/cstream.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "common/base/exceptions.h"
#include "common/base/strutil.h"
#include "common/cache/cacheobj.h"
#include "platform/lettercase.h"

namespace {

// The cacheability letters, indexed by the code.
constexpr const char kCacheableLetters[] = "FTM";

// Declared bytes are taken in pieces of this size.
constexpr size_t kSizedPiece = 65536;

// The slot of a stream that holds its record version (0: not set).
int RecordVersionSlot() {
  // xalloc gives a new index on each call, so the result is kept in a static: setter and getter
  // must share one slot. The static is initialised once, even when threads race to the first use.
  static const int slot = std::ios_base::xalloc();
  return slot;
}

}  // namespace

void WriteTextField(std::ostream& out, std::string_view text) {
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.put('\0');
}

void ReadTextField(std::istream& in, GStr& text) {
  // A stream that has merely reached its end is not good either, so it gets failbit here and
  // fail() then reports the missing field.
  if (!in.good()) {
    text.Empty();
    in.setstate(std::ios::failbit);
    return;
  }
  ReadLine(in, text, '\0');
  // The end of the data before the NUL: the field is cut short.
  if (in.eof()) in.setstate(std::ios::failbit);
}

void WriteDecimal(std::ostream& out, int64_t value) {
  // The longest value, -9223372036854775808, takes 20 characters and a NUL.
  char digits[24];
  const int length = std::snprintf(digits, sizeof digits, "%lld", static_cast<long long>(value));
  out.write(digits, length);
}

int64_t ReadDecimal64(std::istream& in) {
  long long value = 0;
  in >> value;
  return static_cast<int64_t>(value);
}

int32_t ReadDecimal32(std::istream& in) {
  int value = 0;
  in >> value;
  return static_cast<int32_t>(value);
}

void SetRecordVersion(std::ios_base& stream, int version) { stream.iword(RecordVersionSlot()) = version; }

int GetRecordVersion(std::ios_base& stream) {
  // A slot never set reads 0, so such a stream falls back to the newest version, as does a
  // negative value.
  const long version = stream.iword(RecordVersionSlot());
  return version > 0 ? static_cast<int>(version) : kNewestDataFileVersion;
}

bool ReadTag(std::istream& in, GStr& tag) {
  // Room for 129 characters and the NUL get() adds: one character over the limit is enough to tell
  // a tag of 128 bytes from a longer one.
  char text[kMaxTagLength + 2];
  in.get(text, sizeof text, ':');
  tag = GStr(text, static_cast<size_t>(in.gcount()));
  // get() fails the stream when it stores nothing; an empty tag is a tag.
  if (tag.IsEmpty() && !in.eof()) in.clear();
  // get() leaves the ":" in the stream, so it is still there to peek at. A tag that runs into the
  // end of the data sets eofbit and is refused by good().
  if (tag.GetLength() > kMaxTagLength || !in.good() || in.peek() != ':') return false;
  in.ignore(1);
  return true;
}

void WriteMarker(std::ostream& out, char marker) { out.put(marker); }

int ReadMarker(std::istream& in) {
  char marker = 0;
  if (!in.get(marker)) return kNoMarker;
  // Without the unsigned step, byte 255 could come back as -1 and be taken for kNoMarker.
  return static_cast<unsigned char>(marker);
}

GStr MarkerText(int marker) {
  if (marker == kNoMarker) return GStr();
  const char byte = static_cast<char>(marker);
  return GStr(&byte, 1);
}

void ReadSizedBytes(std::istream& in, int64_t size, const char* reader, GStr& bytes) {
  bytes.Empty();
  if (size < 0 || size > kMaxDeclaredSize) {
    ThrowDataFileError(GStr::Printf("%s: Invalid length %lld", reader, static_cast<long long>(size)));
  }
  const auto piece = std::make_unique<char[]>(kSizedPiece);
  int64_t remaining = size;
  while (remaining > 0) {
    // A size of 100000 is read as 65536 and then 34464 bytes.
    const std::streamsize want = static_cast<std::streamsize>(std::min<int64_t>(remaining, kSizedPiece));
    in.read(piece.get(), want);
    const std::streamsize got = in.gcount();
    bytes.Append(piece.get(), static_cast<size_t>(got));
    remaining -= got;
    // remaining is already reduced by the short piece, so with 40 of 100 bytes present the detail
    // says 40 of 100.
    if (got < want) {
      ThrowDataFileError(GStr::Printf("%s: Data ends after %lld of %lld bytes", reader,
                                      static_cast<long long>(size - remaining), static_cast<long long>(size)));
    }
  }
}

// Read takes the fields in exactly this order, so a change here needs the same change there. The
// ":" ends the decimal, which has no terminator of its own.
void GCacheObj::Write(std::ostream& out) {
  WriteTextField(out, _name.view());
  WriteDecimal(out, GetUpdated());
  WriteMarker(out, ':');
  const int32_t cacheable = GetCacheable();
  // The range test keeps the index inside the letters; a code outside it is stored as T, which
  // Read turns into kCacheable.
  WriteMarker(out, cacheable >= kNotCacheable && cacheable <= kManual ? kCacheableLetters[cacheable] : 'T');
  WriteTextField(out, _guid.view());
  WriteTextField(out, GetExpiresText().view());
}

void GCacheObj::Read(std::istream& in) {
  ReadTextField(in, _name);
  // The key is not part of the record; it is derived again from the name.
  _key = GStr(lettercase::FoldedName(_name.view()));
  const int64_t updated = ReadDecimal64(in);
  _updated.store(updated, std::memory_order_relaxed);
  if (ReadMarker(in) != ':') {
    // The name is cut to 128 characters because in a damaged record it may run on to some distant
    // NUL.
    ThrowDataFileError(GStr::Printf("GCacheObj::Read: Unable to read the CacheObject '%.128s'", _name.c_str()));
  }
  _mtime.store(updated, std::memory_order_relaxed);
  const int letter = ReadMarker(in);
  SetCacheable(letter == 'F' ? kNotCacheable : letter == 'M' ? kManual : kCacheable);
  GStr field;
  ReadTextField(in, field);
  // An empty field leaves _guid as it was.
  if (!field.IsEmpty()) _guid = field;
  ReadTextField(in, field);
  if (!field.IsEmpty()) {
    auto expires = std::make_unique<GDateTime>();
    expires->Parse(field.c_str());
    // Parsing is done before the lock is taken, so the lock covers only the exchange of the
    // pointer.
    std::lock_guard<std::mutex> hold(texts_lock_);
    _expires = std::move(expires);
    has_expires_.store(true, std::memory_order_release);
  }
  MarkCurrent();
  // Set after MarkCurrent, so an object read from a stream leaves here marked expired.
  _expired.store(true, std::memory_order_relaxed);
}

// Data that ends inside the guid or expiry text throws nothing in Read but leaves the stream
// failed, so the caller has to check the stream too.
refptr<GCacheObj> GCacheObj::CreateFromStream(std::istream& in) {
  refptr<GCacheObj> obj = new GCacheObj(nullptr, nullptr);
  obj->Read(in);
  return obj;
}
