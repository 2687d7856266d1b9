// Text utilities shared by the engine and the service: printf-style GStr
// construction, heap copies of C texts, byte-size texts, hex dumps and
// hexadecimal texts, the comparison of secrets, sort
// links of the administration tables, the bracket and identifier scanners of
// the page language, byte search, line counting and reading, and the
// self-check hash of engine records. The escape family is declared in
// strutil_escape.h, included here.
//
// All work on 8-bit texts; character classes are plain ASCII and case goes
// through the Windows-1252 table, never through the C library's locale.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string_view>

#include "common/base/gstr.h"
#include "common/base/strutil_escape.h"

// A text as trace and log lines show it: "(null)" when it is empty.
inline const char* TraceText(const GStr& text) { return text.IsEmpty() ? "(null)" : text.c_str(); }

// The text printf would produce from format and the arguments; a null format
// gives an empty text.
GStr StrFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A NUL-terminated copy of text from the C heap, or null for a null text.
// With trim, leading blanks, tabs, line feeds and carriage returns are
// skipped first and trailing ones removed from the copy. A negative length
// copies the rest of the text; otherwise at most length bytes are copied,
// stopping early at a NUL. The caller owns the copy and frees it with
// SafeFree. Null is also returned when memory runs out.
char* StrDupTrim(const char* text, bool trim = false, long length = -1);

// Frees a text made by StrDupTrim (when not null) and nulls the pointer.
void SafeFree(char*& pointer);

// A byte count as a short text: "1023", "1.50k", "12.3k", "512k", "1.00M",
// ..., "2.00G" (two, one or no decimals as the number grows).
GStr FormatSize(double bytes);

// A hex dump, 8 bytes per line: four blanks, the offset ("%04X: "), "%02X "
// per byte, a tab, the bytes as characters ("." for bytes that are not
// printable ASCII) and a line feed. The offset and hexadecimal part of a last
// partial line is padded to 30 columns.
GStr HexDump(const void* bytes, size_t length);

// The bytes as hexadecimal digits, two a byte, high half first: lower-case,
// or upper-case with upper_case.
GStr HexText(const void* bytes, size_t length, bool upper_case = false);


// The header link of a sortable column in the administration tables. key is
// the current sort key (up to four letters, the first naming the primary
// column, its case giving the direction; null counts as empty); extra is
// appended to the query (null counts as empty). Another column becomes the
// primary one; the current column reverses its direction (shown in bold).
GStr MakeSortLink(const char* label, char column, const char* key, const char* extra);

// For a text starting with an opening character (" ' ( < [ {), the index of
// its matching closing character; 0 when the text ends first; -1 when the
// first character opens nothing. A backslash escapes the next byte; brackets
// (not quotes) skip nested groups of their own kind (not "<") and quoted
// strings; inside "<" and "{" a "//" comment runs to the end of the line, and
// the closing character still ends the match there. Nesting depth is limited
// only by memory. A null text gives -1.
int MatchBracket(const char* text);

// The length of the identifier at the start of text (A-Z a-z _ start one;
// those and 0-9 continue it).
// scope: a scope prefix "name::" or "::" (or dots only, "..::") before the
// identifier is included; when the name before "::" has a character that is
// not an identifier character, the identifier characters before it are the
// result. A prefix can only hold dots and identifier characters: a "::" after
// any other character is not looked for.
// start: the identifier must begin with a start character (else the length
// of the scope prefix, or 0, is returned).
// rest: when a "." follows the identifier, the whole rest of text is included.
// A null text gives 0.
int IdentifierLength(const char* text, bool scope, bool start, bool rest);

// The length of the variable reference at the start of text: an optional
// parenthesised group, a scoped identifier, then any number of ".name" parts,
// ended by a "(" or "[" group (which is included) or anything else. A null
// text gives 0.
int VarRefLength(const char* text);

// The first occurrence of needle's bytes in haystack, or null. A haystack
// length of 0 or less, or a null haystack or needle, gives null; a negative
// needle length means needle is a C text; an empty needle gives haystack.
// Allocates nothing.
const char* MemFind(const char* haystack, const char* needle, long haystack_length, long needle_length);

// The number of line feeds among the first n bytes of text (a NUL ends the
// count; 0 for a null text).
size_t CountLines(const char* text, size_t n);

// The text up to its first line feed or carriage return (the whole text
// when it has none).
GStr FirstLine(const GStr& text);

// The length of text after its last line feed (the whole length when there
// is none; 0 for a null text).
size_t LastLineLength(const char* text);

// The 16-bit self-check hash that engine records keep beside their backup
// copies: h = length * 6151, then h = h * 53 + byte for each (unsigned)
// byte, modulo 65536. A null pointer gives 0xDEAD. Not the hash of the hash
// maps, which is a different function.
uint16_t HashBytes(const void* bytes, size_t length);

// HashBytes of a text's bytes. A text is never null, so the empty text
// hashes as 0.
uint16_t TextHash(const GStr& text);

// Reads the next line of stream into line (emptied first), up to the
// delimiter, which is consumed and not stored. An empty line clears the
// stream's fail state, so that it does not stop the reader; end of file and
// I/O errors stay set.
void ReadLine(std::istream& stream, GStr& line, char delimiter = '\n');
