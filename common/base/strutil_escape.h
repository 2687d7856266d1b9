// Text utilities, escape family: the escape and unescape rules for HTML, C,
// RTF, SQL LIKE patterns, quoted strings and log lines, and the slash
// conversions of paths. strutil.h includes this header, so either one gives
// the family.
//
// All work on 8-bit texts. The GStr forms change the given string in place
// and leave it untouched (still sharing its block) when nothing needs
// escaping; the C-text forms work in place, allocate nothing and ignore a
// null text.
#pragma once

#include <cstddef>
#include <string_view>

#include "common/base/gstr.h"

// Escapes ' " & < > as character references, bytes 1-31 as "&#1;".."&#31;"
// and, under a single-byte ANSI code page, the euro sign 0x80 as "&#8364;";
// under UTF-8 every multi-byte character passes whole. A text with none of
// them is returned as it is, without copying.
GStr HtmlEscape(const GStr& text);

// HtmlEscape for text shown as it is laid out (in a <pre> block, as page
// content): tab, line feed and carriage return stay.
GStr HtmlEscapeText(const GStr& text);

// HtmlEscape for text that goes inside an element, never into an attribute
// value: the quotes stay as they are (line feeds and the other control bytes
// are references, so that the text cannot add a line to a log).
GStr HtmlEscapeElementText(const GStr& text);

// Puts the escape character before every byte of text that occurs in set (a
// C text). The escaped byte is not examined again.
void EscapeChars(GStr& text, const char* set, char escape);

// Puts a backslash before every backslash, double quote and single quote.
void EscapeQuotes(GStr& text);

// Removes a backslash that stands before a backslash, double quote or single
// quote; the byte after it is kept and not examined again. Other backslashes
// stay.
void StripSlashes(GStr& text);

// Escapes text for a C string: letters, digits and "_" stay; line feed,
// carriage return, tab, bell and form feed become \n \r \t \a \f; every other
// byte gets a backslash put before it.
void EscapeC(GStr& text);

// Undoes C escapes in the C text in place: a backslash is removed and the
// byte after it kept, except that n r t a f become line feed, carriage
// return, tab, bell and form feed. A backslash at the very end is dropped.
void UnescapeC(char* text);

// Escapes text for RTF: tab, line feed and form feed become control words,
// "-" "\_", \ { } and 0x7F hexadecimal escapes, 0xA0 "\~", 0xAD "\-", every
// other byte below 32 or from 128 up "\'xx" (lower-case hexadecimal). Under a
// UTF-8 ANSI code page each well-formed multi-byte character is one
// character: U+00A0 "\~", U+00AD "\-", any other "\uN?" (N the UTF-16 unit
// as a signed number, two for a character beyond U+FFFF).
void RtfEscape(GStr& text);

// Markup as plain text, on one line: the tags ("<" followed by a letter,
// "/", "!" or "?", up to the next ">") removed, the character references
// undone, each line break with the blanks and tabs around it read as one
// blank, and the blanks at either end dropped. The references read are
// "&amp;" "&lt;" "&gt;" "&quot;" "&apos;" and the numeric "&#N;" and
// "&#xH;" of a value from 1 up, each written as the ANSI code page writes
// its character: under UTF-8 any Unicode character (no surrogate, nothing
// past U+10FFFF) as its UTF-8 bytes, except that 128 to 159 are read as
// HTML reads them, as the Windows-1252 characters of those bytes ("&#128;"
// the euro sign); under a single-byte code page a value below 256 as that
// byte and "&#8364;" as 0x80. So a peer's "Caf&#233;" is "Café" in either,
// and whatever HtmlEscape wrote comes back as it was. Other references
// (among them "&#0;" and, under UTF-8, the five of 128 to 159 that
// Windows-1252 leaves undefined) and a lone "<" stay as written.
GStr MarkupToPlainLine(std::string_view markup);

// The character references named alike in XML and HTML, and the byte each
// stands for: the markup readers (MarkupToPlainLine, the XML parser) undo
// them by this table.
struct NamedReference {
  std::string_view name;
  char byte;
};
inline constexpr NamedReference kNamedReferences[] = {
    {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''},
};

// The euro sign's numeric reference, which HtmlEscape writes for the
// Windows-1252 byte 0x80, and that byte.
inline constexpr long kEuroReference = 8364;
inline constexpr char kEuroByte1252 = static_cast<char>(0x80);

// Escapes the LIKE wildcards: "%" "[%]", "[" "[[]", "_" "[_]".
void SqlLikeEscape(GStr& text);

// Doubles every occurrence of c (quote doubling for SQL literals).
void DoubleChar(GStr& text, char c);

// Replaces every backslash of the C text with a slash, or the reverse.
void BackslashesToSlashes(char* text);
void SlashesToBackslashes(char* text);

// The length to which a text of the ANSI code page is cut to keep at most
// max_bytes (no more than its length): under UTF-8 a character that the
// cut would split is left out whole.
size_t CharacterCut(std::string_view text, size_t max_bytes);

// Text from outside (a client's query or parameter, a device's payload, a
// name a server or another user chose) as a log line may carry it: every
// control byte (CR and LF among them) and DEL written as "\xNN", under
// UTF-8 a C1 control character (U+0080 to U+009F) too, as "\xC2\xNN", so
// that it cannot end the line, forge another or steer a terminal. A text
// longer than max_bytes is cut to its first max_bytes bytes (under UTF-8
// without the character the cut would split), followed by "…".
GStr PrintableLogText(std::string_view text, size_t max_bytes = std::string_view::npos);

// PrintableLogText's form of text in at most max_bytes bytes in all: when
// that form is longer, as many of its first characters (an escape "\xNN"
// whole) as leave room for the "…" that follows them.
GStr PrintableLogTextWithin(std::string_view text, size_t max_bytes);

// Text from outside shown on lines of its own under a log line (a peer's
// answer): each of its lines (ending in LF or CR LF) as PrintableLogText
// shows it (a CR elsewhere as "\x0D", a NUL as "\x00"), each beginning with
// a tab, so that none reads as a line of the log, and the lines joined by
// LF.
GStr PrintableLogLines(std::string_view text);
