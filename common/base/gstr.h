// GStr: the string type of the whole system.
//
// A byte string (any bytes, NUL included) held in one shared, reference-
// counted heap block: copying a GStr shares the block with one atomic
// increment, and the first change to a shared string copies it (copy on
// write). An empty string holds no block at all. Case-blind operations use
// the Windows-1252 table of platform/codepage. The service throws GStr by
// value as its simple error.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string_view>

class GStr {
 public:
  GStr() noexcept = default;
  GStr(const char* text);  // NOLINT: implicit, as string literals are used everywhere
  GStr(const char* bytes, size_t length);
  explicit GStr(std::string_view text);
  GStr(const GStr& other) noexcept;
  GStr(GStr&& other) noexcept;
  ~GStr() {
    if (block_) Release(block_);
  }

  GStr& operator=(const GStr& other) noexcept;
  GStr& operator=(GStr&& other) noexcept;
  GStr& operator=(const char* text);
  GStr& operator=(std::string_view text);

  // Sizes and raw access. c_str() is NUL-terminated and valid until the next
  // change of this string; it is "" for an empty string.
  size_t GetLength() const noexcept { return block_ ? block_->length : 0; }
  bool IsEmpty() const noexcept { return GetLength() == 0; }
  const char* c_str() const noexcept { return block_ ? block_->Data() : ""; }
  std::string_view view() const noexcept { return {c_str(), GetLength()}; }
  char operator[](size_t index) const noexcept { return c_str()[index]; }
  char GetAt(size_t index) const noexcept { return c_str()[index]; }

  // Changes. Each one unshares the block first.
  void Empty() noexcept {
    if (!block_) return;
    Release(block_);
    block_ = nullptr;
  }
  GStr& Append(const char* bytes, size_t length);
  GStr& operator+=(const GStr& other) { return Append(other.c_str(), other.GetLength()); }
  GStr& operator+=(const char* text);
  GStr& operator+=(std::string_view text) { return Append(text.data(), text.size()); }
  GStr& operator+=(char c) { return Append(&c, 1); }
  void SetAt(size_t index, char c);
  // Makes the string exactly length bytes long (a negative length counts as
  // 0): a longer string is cut, a shorter one padded with blanks.
  void Truncate(long length);
  // Replaces count bytes at position with replacement. A position beyond the
  // end changes nothing; a range reaching past the end is replaced up to the
  // end.
  void Splice(size_t position, size_t count, std::string_view replacement);
  GStr& MakeLower();
  GStr& MakeUpper();

  // printf-style formatting: Format replaces the contents, AppendFormat adds.
  GStr& Format(const char* format, ...) __attribute__((format(printf, 2, 3)));
  GStr& AppendFormat(const char* format, ...) __attribute__((format(printf, 2, 3)));
  GStr& FormatV(const char* format, va_list args);
  GStr& AppendFormatV(const char* format, va_list args);
  // A new string from a format, for expressions.
  static GStr Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

  // Direct writing: GetBuffer gives room for at least min_length bytes (plus
  // a NUL) holding the current contents; ReleaseBuffer sets the length (or,
  // for SIZE_MAX, the length up to the first NUL).
  char* GetBuffer(size_t min_length);
  void ReleaseBuffer(size_t length = static_cast<size_t>(-1));
  // Gives back the room beyond the length that appends left, for a string
  // that is built and then kept; a shared block is left as it is.
  void ShrinkToFit() noexcept;

  // A copy without white space (blank, \t \n \v \f \r) at the left end
  // (mode 0), the right end (mode 1) or both ends (mode 2).
  GStr Trimmed(int mode) const;

  // Pieces; positions past the end are clamped.
  GStr Left(size_t count) const;
  GStr Mid(size_t first, size_t count = static_cast<size_t>(-1)) const;
  GStr Right(size_t count) const;
  // Position of the first match at or after start, or -1.
  long Find(char c, size_t start = 0) const noexcept;
  long Find(std::string_view text, size_t start = 0) const noexcept;
  // Position of the first occurrence of a C text; -1 also for a null text.
  long Find(const char* text) const noexcept;
  // Position of the first occurrence of text at or after start; -1 when
  // absent, for a null text, a negative start or one beyond the length.
  long FindFrom(const char* text, long start) const noexcept;
  // Position of the first byte at or after start that is one of the bytes
  // of set; -1 when none, for a null set or a start beyond the length.
  long FindInTail(const char* set, long start) const noexcept;
  // Position of the last occurrence of c, or -1.
  long ReverseFind(char c) const noexcept;

  // Comparisons: byte order, or without regard to case (codepage::CompareNoCase,
  // which folds as MakeLower does; EqualsNoCase as charclass::EqualsNoCase,
  // which tells names of different lengths apart before it compares).
  int Compare(std::string_view other) const noexcept;
  int CompareNoCase(std::string_view other) const noexcept;
  bool EqualsNoCase(std::string_view other) const noexcept;

  friend bool operator==(const GStr& a, const GStr& b) noexcept {
    return a.block_ == b.block_ || a.view() == b.view();
  }
  friend bool operator==(const GStr& a, const char* b) noexcept { return a.view() == std::string_view(b); }
  friend bool operator==(const GStr& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator<(const GStr& a, const GStr& b) noexcept { return a.view() < b.view(); }

  friend GStr operator+(const GStr& a, const GStr& b);
  friend GStr operator+(const GStr& a, const char* b);
  friend GStr operator+(const char* a, const GStr& b);
  friend GStr operator+(const GStr& a, char b);

  // True when this string and other share one block (for tests of sharing).
  bool SharesBufferWith(const GStr& other) const noexcept { return block_ && block_ == other.block_; }

 private:
  // The shared heap block: header followed by capacity + 1 bytes.
  struct Block {
    int refs;  // changed only with atomic builtins
    size_t length;
    size_t capacity;
    char* Data() noexcept { return reinterpret_cast<char*>(this + 1); }
    const char* Data() const noexcept { return reinterpret_cast<const char*>(this + 1); }
  };

  static Block* Allocate(size_t capacity);
  static void Release(Block* block) noexcept;
  // Makes block_ unshared with room for at least capacity bytes, keeping the contents.
  char* Reserve(size_t capacity);
  void Assign(const char* bytes, size_t length);
  // Replaces every byte by map(byte).
  GStr& MapBytes(unsigned char (*map)(unsigned char));
  // The same for a case map, leaving the well-formed multi-byte characters
  // of UTF-8 page texts whole.
  GStr& MapCase(unsigned char (*map)(unsigned char));

  Block* block_ = nullptr;
};
