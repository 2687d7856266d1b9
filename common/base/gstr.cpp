// GStr: shared heap blocks with copy on write.
#include "common/base/gstr.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/charclass.h"
#include "platform/codepage.h"

namespace {

// Implements a byte string whose copies share one reference-counted heap block until one of them
// changes. In-place edits get their room from Reserve, which returns a block that this string
// alone owns; the caller then writes the bytes, the closing NUL and the length. That block may be
// new or moved, so pointers taken earlier go stale, and paths whose input may lie inside the
// string copy it first or build a separate result. Searches and comparisons work on the bytes
// without touching the count.
constexpr size_t kNpos = static_cast<size_t>(-1);

// Room to grow by half again, so repeated appends stay linear.
size_t GrowCapacity(size_t current, size_t needed) {
  const size_t grown = current + current / 2;
  // The floor of 15 spares short strings a reallocation for their first few appends: from 0, a
  // need of 3 gives 15; from 100, a need of 101 gives 150 and a need of 400 gives 400.
  return std::max<size_t>({needed, grown, 15});
}

}  // namespace

GStr::Block* GStr::Allocate(size_t capacity) {
  void* memory = std::malloc(sizeof(Block) + capacity + 1);
  if (!memory) throw std::bad_alloc();
  Block* block = static_cast<Block*>(memory);
  block->refs = 1;
  block->length = 0;
  block->capacity = capacity;
  block->Data()[0] = '\0';
  return block;
}

void GStr::Release(Block* block) noexcept {
  // The holder that drops the last reference frees the block; acquire-release ordering makes the
  // other holders' earlier accesses finish before that.
  if (block && __atomic_sub_fetch(&block->refs, 1, __ATOMIC_ACQ_REL) == 0) std::free(block);
}

char* GStr::Reserve(size_t capacity) {
  const bool shared = block_ && __atomic_load_n(&block_->refs, __ATOMIC_ACQUIRE) > 1;
  if (block_ && !shared) {
    if (block_->capacity >= capacity) return block_->Data();
    // A block of our own grows in place where the allocator can; a large one
    // is remapped rather than copied.
    const size_t grown = GrowCapacity(block_->capacity, capacity);
    // Realloc carries the header along, so the count of 1 and the length survive a move. On
    // failure the old block is untouched and block_ still owns it.
    void* memory = std::realloc(block_, sizeof(Block) + grown + 1);
    if (!memory) throw std::bad_alloc();
    block_ = static_cast<Block*>(memory);
    block_->capacity = grown;
    return block_->Data();
  }
  const size_t length = GetLength();
  // The copy of a shared block must hold the whole old text even when less is asked for: Truncate
  // to 4 on a shared text of 10 asks for 4 and gets 10. It has no spare room for growth, unlike a
  // first block, which starts at 15 or more.
  Block* fresh = Allocate(shared ? std::max(capacity, length) : GrowCapacity(0, capacity));
  if (length) std::memcpy(fresh->Data(), block_->Data(), length + 1);
  fresh->length = length;
  // This comes after the copy because the other holders may have let go meanwhile, and then it
  // frees the block the bytes came from.
  Release(block_);
  block_ = fresh;
  return fresh->Data();
}

void GStr::Assign(const char* bytes, size_t length) {
  if (length == 0) {
    Empty();
    return;
  }
  // Writing in place would make memcpy overlap, and Empty could free the very bytes to be read, so
  // the piece gets its own block before the old one is released.
  if (block_ && bytes >= block_->Data() && bytes <= block_->Data() + block_->length) {
    *this = GStr(bytes, length);  // assigning a piece of ourselves
    return;
  }
  // Dropping a block that can't be reused keeps Reserve from copying old text that is about to be
  // overwritten.
  if (block_ && (__atomic_load_n(&block_->refs, __ATOMIC_ACQUIRE) > 1 || block_->capacity < length)) Empty();
  char* data = Reserve(length);
  std::memcpy(data, bytes, length);
  data[length] = '\0';
  block_->length = length;
}

GStr::GStr(const char* text) : GStr(text, text ? std::strlen(text) : 0) {}

GStr::GStr(const char* bytes, size_t length) {
  if (length == 0) return;
  block_ = Allocate(length);
  std::memcpy(block_->Data(), bytes, length);
  block_->Data()[length] = '\0';
  block_->length = length;
}

GStr::GStr(std::string_view text) : GStr(text.data(), text.size()) {}

GStr::GStr(const GStr& other) noexcept : block_(other.block_) {
  // Relaxed is enough: other holds a reference itself, so the count can't reach zero meanwhile.
  if (block_) __atomic_add_fetch(&block_->refs, 1, __ATOMIC_RELAXED);
}

GStr::GStr(GStr&& other) noexcept : block_(other.block_) { other.block_ = nullptr; }

GStr& GStr::operator=(const GStr& other) noexcept {
  if (block_ != other.block_) {
    if (other.block_) __atomic_add_fetch(&other.block_->refs, 1, __ATOMIC_RELAXED);
    Release(block_);
    block_ = other.block_;
  }
  return *this;
}

GStr& GStr::operator=(GStr&& other) noexcept {
  if (this != &other) {
    Release(block_);
    block_ = other.block_;
    other.block_ = nullptr;
  }
  return *this;
}

GStr& GStr::operator=(const char* text) {
  Assign(text, text ? std::strlen(text) : 0);
  return *this;
}

GStr& GStr::operator=(std::string_view text) {
  Assign(text.data(), text.size());
  return *this;
}

GStr& GStr::Append(const char* bytes, size_t length) {
  if (length == 0) return *this;
  // Reserve may move or free the block that bytes points into. The copy has a block of its own, so
  // the nested call takes the ordinary path.
  if (block_ && bytes >= block_->Data() && bytes <= block_->Data() + block_->length) {
    const GStr copy(bytes, length);  // appending a piece of ourselves
    return Append(copy.c_str(), length);
  }
  const size_t old = GetLength();
  char* data = Reserve(old + length);
  std::memcpy(data + old, bytes, length);
  data[old + length] = '\0';
  block_->length = old + length;
  return *this;
}

GStr& GStr::operator+=(const char* text) { return Append(text, text ? std::strlen(text) : 0); }

void GStr::SetAt(size_t index, char c) {
  if (index >= GetLength()) return;
  Reserve(GetLength())[index] = c;
}

void GStr::Truncate(long length) {
  const size_t n = length < 0 ? 0 : static_cast<size_t>(length);
  const size_t old = GetLength();
  if (n == old) return;
  if (n == 0) {
    Empty();
    return;
  }
  char* data = Reserve(n);
  // Reserve leaves the length as it was, so the blanks start at the old end: "abc" set to 5
  // becomes "abc" and two blanks.
  if (n > old) std::memset(data + old, ' ', n - old);
  data[n] = '\0';
  block_->length = n;
}

void GStr::Splice(size_t position, size_t count, std::string_view replacement) {
  const size_t n = GetLength();
  if (position > n) return;
  count = std::min(count, n - position);
  GStr result;
  // Replacing 3 bytes at 2 of "abcdef" by "XY" reserves 6 - 3 + 2 = 5 bytes and builds "abXYf".
  // This string stays unchanged until the final move, so replacement may point into it.
  result.Reserve(n - count + replacement.size());
  result.Append(c_str(), position);
  result.Append(replacement.data(), replacement.size());
  result.Append(c_str() + position + count, n - position - count);
  *this = std::move(result);
}

GStr GStr::Trimmed(int mode) const {
  const char* data = c_str();
  size_t first = 0;
  size_t last = GetLength();
  if (mode != 1) {
    while (first < last && charclass::IsSpace(data[first])) ++first;
  }
  if (mode != 0) {
    while (last > first && charclass::IsSpace(data[last - 1])) --last;
  }
  return Mid(first, last - first);
}

GStr& GStr::MapBytes(unsigned char (*map)(unsigned char)) {
  const size_t n = GetLength();
  // A text that the map leaves as it is stays shared.
  size_t first = 0;
  while (first < n && map(static_cast<unsigned char>(c_str()[first])) == static_cast<unsigned char>(c_str()[first])) {
    ++first;
  }
  if (first == n) return *this;
  char* data = Reserve(n);
  // The bytes before first are known to map to themselves, so the rewrite starts there.
  for (size_t i = first; i < n; ++i) data[i] = static_cast<char>(map(static_cast<unsigned char>(data[i])));
  return *this;
}

// Under UTF-8 page texts the bytes of a well-formed multi-byte character
// stay as they are: the Windows-1252 table would turn the lead byte of "ü"
// into that of a three-byte character. Every other byte, ASCII and the
// stray bytes of a text in another code page, maps by the table.
GStr& GStr::MapCase(unsigned char (*map)(unsigned char)) {
  if (codepage::AnsiCodePage() != codepage::kUtf8) return MapBytes(map);
  const size_t n = GetLength();
  // A text that the map leaves as it is stays shared: the bytes are made
  // unshared at the first one that changes.
  char* data = nullptr;
  for (size_t i = 0; i < n;) {
    // The view is rebuilt on each pass since Reserve may have moved the text to another block; the
    // length stays the same, so i and n still hold.
    const std::string_view text(data ? data : c_str(), n);
    const size_t length = codepage::Utf8CharacterLength(text, i);
    if (length > 0) {
      i += length;
      continue;
    }
    const auto byte = static_cast<unsigned char>(text[i]);
    const unsigned char mapped = map(byte);
    if (mapped != byte) {
      if (!data) data = Reserve(n);
      data[i] = static_cast<char>(mapped);
    }
    ++i;
  }
  return *this;
}

GStr& GStr::MakeLower() { return MapCase(codepage::ToLower1252); }

GStr& GStr::MakeUpper() { return MapCase(codepage::ToUpper1252); }

GStr& GStr::Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  FormatV(format, args);
  va_end(args);
  return *this;
}

GStr& GStr::AppendFormat(const char* format, ...) {
  va_list args;
  va_start(args, format);
  AppendFormatV(format, args);
  va_end(args);
  return *this;
}

GStr GStr::Printf(const char* format, ...) {
  GStr result;
  va_list args;
  va_start(args, format);
  result.AppendFormatV(format, args);
  va_end(args);
  return result;
}

GStr& GStr::FormatV(const char* format, va_list args) {
  // Arguments may point into this string: format into a fresh one.
  GStr result;
  result.AppendFormatV(format, args);
  *this = std::move(result);
  return *this;
}

GStr& GStr::AppendFormatV(const char* format, va_list args) {
  char local[256];
  va_list copy;
  // vsnprintf uses up its va_list, and a long text needs a second pass, so the measuring pass
  // takes the copy.
  va_copy(copy, args);
  const int needed = std::vsnprintf(local, sizeof local, format, copy);
  va_end(copy);
  // Covers a formatting error, reported as a negative count, and an empty result: AppendFormatV
  // then changes nothing, while FormatV leaves the string empty.
  if (needed <= 0) return *this;
  const size_t n = static_cast<size_t>(needed);
  // A result of 255 bytes fits with its NUL; one of 256 was cut and is formatted again on the
  // heap. Either way the text is complete before Append changes this string, so arguments may
  // point into it.
  if (n < sizeof local) return Append(local, n);
  GStr formatted;
  char* data = formatted.GetBuffer(n);
  std::vsnprintf(data, n + 1, format, args);
  formatted.ReleaseBuffer(n);
  return Append(formatted.c_str(), n);
}

char* GStr::GetBuffer(size_t min_length) { return Reserve(std::max(min_length, GetLength())); }

void GStr::ShrinkToFit() noexcept {
  if (!block_ || block_->capacity == block_->length || __atomic_load_n(&block_->refs, __ATOMIC_ACQUIRE) > 1) return;
  // A failed shrink keeps the larger block, which is as good.
  if (void* memory = std::realloc(block_, sizeof(Block) + block_->length + 1)) {
    block_ = static_cast<Block*>(memory);
    block_->capacity = block_->length;
  }
}

// Writes without unsharing the block, so it belongs after GetBuffer and before the string is next
// copied.
void GStr::ReleaseBuffer(size_t length) {
  if (!block_) return;
  char* data = block_->Data();
  if (length == kNpos) length = ::strnlen(data, block_->capacity);
  length = std::min(length, block_->capacity);
  data[length] = '\0';
  block_->length = length;
  if (length == 0) Empty();
}

GStr GStr::Left(size_t count) const { return Mid(0, count); }

GStr GStr::Mid(size_t first, size_t count) const {
  const size_t n = GetLength();
  if (first >= n) return GStr();
  // Here first is below n, so the subtraction can't wrap, and the default count of SIZE_MAX
  // becomes the rest of the string.
  count = std::min(count, n - first);
  if (first == 0 && count == n) return *this;
  return GStr(c_str() + first, count);
}

GStr GStr::Right(size_t count) const {
  const size_t n = GetLength();
  return count >= n ? *this : GStr(c_str() + n - count, count);
}

long GStr::Find(char c, size_t start) const noexcept {
  const size_t pos = view().find(c, start);
  return pos == std::string_view::npos ? -1 : static_cast<long>(pos);
}

long GStr::Find(std::string_view text, size_t start) const noexcept {
  const size_t pos = view().find(text, start);
  return pos == std::string_view::npos ? -1 : static_cast<long>(pos);
}

long GStr::Find(const char* text) const noexcept { return text ? Find(std::string_view(text)) : -1; }

long GStr::FindFrom(const char* text, long start) const noexcept {
  // A start equal to the length is allowed: an empty text is found there, a longer one gives -1.
  if (!text || start < 0 || static_cast<size_t>(start) > GetLength()) return -1;
  return Find(std::string_view(text), static_cast<size_t>(start));
}

long GStr::FindInTail(const char* set, long start) const noexcept {
  if (!set || start < 0 || static_cast<size_t>(start) > GetLength()) return -1;
  const size_t pos = view().find_first_of(set, static_cast<size_t>(start));
  return pos == std::string_view::npos ? -1 : static_cast<long>(pos);
}

long GStr::ReverseFind(char c) const noexcept {
  const size_t pos = view().rfind(c);
  return pos == std::string_view::npos ? -1 : static_cast<long>(pos);
}

int GStr::Compare(std::string_view other) const noexcept {
  const int r = view().compare(other);
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

int GStr::CompareNoCase(std::string_view other) const noexcept {
  return codepage::CompareNoCase(c_str(), GetLength(), other.data(), other.size());
}

bool GStr::EqualsNoCase(std::string_view other) const noexcept { return charclass::EqualsNoCase(view(), other); }

GStr operator+(const GStr& a, const GStr& b) {
  GStr result;
  // Reserve(0) would allocate a block for an empty result.
  if (a.GetLength() + b.GetLength() > 0) result.Reserve(a.GetLength() + b.GetLength());
  result.Append(a.c_str(), a.GetLength());
  // Append returns a reference, so the return value is a copy that shares the block of result,
  // without copying bytes.
  return result.Append(b.c_str(), b.GetLength());
}

GStr operator+(const GStr& a, const char* b) {
  GStr result(a);
  return result += b;
}

GStr operator+(const char* a, const GStr& b) {
  GStr result(a);
  return result += b;
}

GStr operator+(const GStr& a, char b) {
  GStr result(a);
  return result += b;
}
