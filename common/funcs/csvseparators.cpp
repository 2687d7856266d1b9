// The separators of CSV text as characters of the ANSI code page.
#include "common/funcs/csvseparators.h"

#include <algorithm>
#include <cstring>

#include "platform/codepage.h"

namespace {

bool CsvAnsiIsUtf8() { return codepage::AnsiCodePage() == codepage::kUtf8; }

}  // namespace

size_t CsvCharacterLength(std::string_view text, size_t i) {
  if (!CsvAnsiIsUtf8()) return 1;
  const size_t length = codepage::Utf8CharacterLength(text, i);
  // A stray byte has no character length (0); returning 1 instead lets the scanning loops advance.
  return length ? length : 1;
}

CsvSeparatorSet::CsvSeparatorSet(std::string_view text, size_t max_characters) {
  const bool utf8 = CsvAnsiIsUtf8();
  // Repeated characters use up the limit too: ",,;" with a limit of 2 yields the single candidate
  // ",".
  for (size_t i = 0, characters = 0; i < text.size() && characters < max_characters; ++characters) {
    const size_t length = CsvCharacterLength(text, i);
    const auto lead = static_cast<unsigned char>(text[i]);
    if (length == 1) {
      if (!single_byte_[lead]) ++count_;
      single_byte_[lead] = true;
      whole_characters_ = whole_characters_ || (utf8 && lead >= 0x80);
    } else {
      multi_byte_.push_back(codepage::Utf8CharacterAt(text, i, length));
      whole_characters_ = true;
    }
    i += length;
  }
  // Sorted order serves both std::unique here and the binary search in MatchCharacterAt; the count
  // is added only after duplicates are gone.
  std::sort(multi_byte_.begin(), multi_byte_.end());
  multi_byte_.erase(std::unique(multi_byte_.begin(), multi_byte_.end()), multi_byte_.end());
  count_ += multi_byte_.size();
  MarkStops();
}

// Reached only while whole_characters_ is set, which needs UTF-8, so the bytes are decoded without
// asking for the code page again.
size_t CsvSeparatorSet::MatchCharacterAt(const char* p, const char* end) const {
  const auto lead = static_cast<unsigned char>(*p);
  const std::string_view rest(p, static_cast<size_t>(end - p));
  const size_t length = codepage::Utf8CharacterLength(rest, 0);
  if (!length) return single_byte_[lead] ? 1 : 0;
  const char32_t c = codepage::Utf8CharacterAt(rest, 0, length);
  return std::binary_search(multi_byte_.begin(), multi_byte_.end(), c) ? length : 0;
}

void CsvSeparatorSet::KeepOnly(const char* p, size_t length) {
  const auto lead = static_cast<unsigned char>(*p);
  std::memset(single_byte_, 0, sizeof single_byte_);
  if (length == 1) {
    single_byte_[lead] = true;
    multi_byte_.clear();
    // Keeping an ASCII candidate returns matching to plain byte lookups; under a single-byte code
    // page the flag is already false and stays so.
    whole_characters_ = whole_characters_ && lead >= 0x80;
  } else {
    multi_byte_.assign(1, codepage::Utf8CharacterAt(std::string_view(p, length), 0, length));
  }
  count_ = 1;
  MarkStops();
}

void CsvSeparatorSet::MarkStops() {
  std::memcpy(stop_, single_byte_, sizeof stop_);
  stop_[static_cast<unsigned char>('\r')] = true;
  stop_[static_cast<unsigned char>('\n')] = true;
  // A lead byte alone cannot tell whether its character is a candidate, so FindStop halts at each
  // and lets MatchAt decide.
  if (whole_characters_) std::fill(stop_ + 0x80, stop_ + 0x100, true);
}
