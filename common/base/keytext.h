// The RSA key text block: the text form in which the engine stores RSA key
// blobs, optionally protected by a pass phrase.
//
//   === Start of RSA Key ===
//   _length=<bytes of the key blob>
//   _enigma=<Base64 of the protection salt>     (protected keys only)
//   <Base64 of the key blob, CRLF after every 72 characters>
//   ===  End of RSA Key  ===
#pragma once

#include <string_view>

#include "common/base/gstr.h"

inline constexpr char kKeyTextStart[] = "=== Start of RSA Key ===";
inline constexpr char kKeyTextEnd[] = "===  End of RSA Key  ===";

// What a key text holds, as read line by line: lines are split at line
// feeds and lose their trailing blanks, tabs and carriage returns; lines
// outside a block are ignored. Inside one, a line beginning with "_" is a
// setting split at its first "=" ("_length", "_enigma"; others ignored);
// every other line, the end line included, is added to data with a line
// feed. Another start line after an end line opens a further block that
// adds to the same settings and data.
struct KeyTextBlock {
  long length = 0;    // "_length", saturated at kMaxLength
  GStr enigma;        // "_enigma" as written
  GStr data;          // the data lines
  bool open = false;  // the last block has no end line

  static constexpr long kMaxLength = 0x7FFFFFFF;
};

KeyTextBlock ReadKeyText(std::string_view text);
