// The separators of CSV text as characters of the ANSI code page: the
// candidates csv_decode chooses among, and the characters of the separator
// whose occurrence makes csv_encode quote a field. Under UTF-8 a separator
// character is whole, matched only where a character of the text starts with
// the same bytes, never on the bytes inside another character; under a
// single-byte code page every byte is a character.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

// The length in bytes of the character of the ANSI code page that starts at
// text[i] (i below the size): under UTF-8 that of a well-formed multi-byte
// character, else 1 (an ASCII byte, or a stray byte standing alone, as the
// UTF-8 decoder reads them).
size_t CsvCharacterLength(std::string_view text, size_t i);

// A set of separator characters. Scanning starts at the start of a
// character and steps over whole characters, so that a candidate of one
// byte beyond ASCII (under UTF-8 a stray byte) never matches inside a
// multi-byte character; an ASCII candidate never could, and a multi-byte
// one starts with a lead byte, which no character holds inside.
class CsvSeparatorSet {
 public:
  // The set of the first max_characters characters of text.
  CsvSeparatorSet(std::string_view text, size_t max_characters);

  // The number of distinct candidates.
  size_t Count() const { return count_; }

  // The length of the candidate that starts at p (0 when none does); p is
  // below end and at the start of a character.
  size_t MatchAt(const char* p, const char* end) const {
    const auto lead = static_cast<unsigned char>(*p);
    if (!whole_characters_ || lead < 0x80) return single_byte_[lead] ? 1 : 0;
    return MatchCharacterAt(p, end);
  }

  // The first position from p on that holds a carriage return, a line feed
  // or a candidate; end when none does.
  const char* FindStop(const char* p, const char* end) const {
    for (;;) {
      while (p < end && !stop_[static_cast<unsigned char>(*p)]) ++p;
      if (p == end || !whole_characters_ || static_cast<unsigned char>(*p) < 0x80) return p;
      if (MatchAt(p, end)) return p;
      p += CsvCharacterLength(std::string_view(p, static_cast<size_t>(end - p)), 0);
    }
  }

  // Makes the candidate of length bytes at p the only one.
  void KeepOnly(const char* p, size_t length);

 private:
  // MatchAt for a byte beyond ASCII while characters are read whole.
  size_t MatchCharacterAt(const char* p, const char* end) const;

  // Marks the bytes FindStop stops at: carriage return, line feed, the
  // one-byte candidates, and every byte beyond ASCII while characters are
  // read whole.
  void MarkStops();

  bool single_byte_[256] = {};
  std::vector<char32_t> multi_byte_;
  bool stop_[256] = {};
  // Under UTF-8 with a candidate beyond ASCII: a byte beyond ASCII is read
  // with the character it starts.
  bool whole_characters_ = false;
  size_t count_ = 0;
};
