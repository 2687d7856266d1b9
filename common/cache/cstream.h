// The cache stream: the byte format in which every kind of cached object
// writes itself and reads itself back (GCacheObj::Write and Read), and of
// which an application data file is a sequence of records.
//
// Conventions every record follows:
// - the stream never skips white space: every byte counts;
// - a text field is the text's bytes and one NUL (an absent text: the NUL
//   alone); reading takes everything up to the next NUL and consumes it;
// - an integer is written in decimal without padding and read by the
//   stream's decimal extraction (an optional sign and digits);
// - a marker is one byte, written and read as a character;
// - binary content is its length in decimal, a marker and the bytes.
//
// A malformed record raises C005 ("Invalid application data") naming the
// engine's data file, with a detail text saying what was wrong.
#pragma once

#include <cstdint>
#include <istream>
#include <ostream>
#include <string_view>

#include "common/base/gstr.h"

// What ReadMarker returns when there is no byte to read.
inline constexpr int kNoMarker = -1;

// The largest size a record may declare for its bytes (2^31 - 1).
inline constexpr int64_t kMaxDeclaredSize = 0x7FFFFFFF;

// The newest format version of application data files; a stream read
// without a version set reads records of this version.
inline constexpr int kNewestDataFileVersion = 34;

// Tags (of records, of a page's parts) longer than this are not read to
// their end.
inline constexpr size_t kMaxTagLength = 128;

// The format version of the application data file a stream reads (the
// records of older versions lack some fields). It travels with the stream,
// so that every reader of a nested record sees it.
void SetRecordVersion(std::ios_base& stream, int version);
int GetRecordVersion(std::ios_base& stream);

// Reads a tag up to ":", which is consumed; true when the ":" came within
// kMaxTagLength bytes. Otherwise tag holds what was read, at most
// kMaxTagLength + 1 bytes (a longer tag is not read to its end), and the
// stream stops there or at its end.
bool ReadTag(std::istream& in, GStr& tag);

// Writes text and its terminating NUL.
void WriteTextField(std::ostream& out, std::string_view text);
// Reads the next text field into text (emptied first) and consumes its NUL.
// An empty field leaves the stream good. A field the data ends in before
// its NUL fails the stream, and a stream that is no longer good reads
// nothing and stays failed, so that a record cut short is seen as failed.
void ReadTextField(std::istream& in, GStr& text);

// Writes value in decimal.
void WriteDecimal(std::ostream& out, int64_t value);
// Reads a decimal integer: an optional sign and digits, stopping at the
// first byte that is not part of the number. Without digits, or beyond the
// range of the type, the stream fails (the result is then not meaningful).
int64_t ReadDecimal64(std::istream& in);
int32_t ReadDecimal32(std::istream& in);

// Writes one marker byte.
void WriteMarker(std::ostream& out, char marker);
// Reads one byte as a marker: the byte (0..255), or kNoMarker when the
// stream has none.
int ReadMarker(std::istream& in);
// A marker read for an error detail: the byte itself, or nothing when
// there was none.
GStr MarkerText(int marker);

// Reads a declared number of bytes into bytes (emptied first), taking them
// as they arrive rather than allocating the declared size up front. A
// negative size, one above kMaxDeclaredSize, or one longer than the data
// still in the stream raises C005 with a detail that begins with reader
// (the kind's reading function, e.g. "GRawFile::Read").
void ReadSizedBytes(std::istream& in, int64_t size, const char* reader, GStr& bytes);
