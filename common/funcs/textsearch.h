// What the text built-ins and their regular-expression forms share: where
// a search, a piece or a span starts, how many pieces a split makes at
// most and how they are added to the result, and whether a pattern finds
// something in a text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/base/gstr.h"

class ZenItem;
class ZenList;
class ZenRegexp;

// The pieces split and splitw make when no limit is given.
inline constexpr int32_t kSplitPieces = 1024;

// Makes result an empty, unnamed list and returns it, for the pieces.
ZenList& StartPieces(ZenItem& result);
// Adds a string of piece's bytes to the end of list.
void AddPiece(ZenList& list, std::string_view piece);

// Makes result a position (a number of precision 0), or undef for npos
// (nothing found).
void SetPosition(ZenItem& result, size_t position);

// The position a start (or limit) argument names in something of length
// bytes or items: counted from 0, a negative one from the end, then raised
// to at least 0. It may lie at or beyond length.
inline size_t StartPosition(int32_t start, size_t length) {
  if (start >= 0) return static_cast<size_t>(start);
  const size_t back = static_cast<size_t>(-static_cast<int64_t>(start));
  return back >= length ? 0 : length - back;
}

// Whether the pattern matches anywhere in text (S050 at a search limit).
bool RegexpFindsIn(const ZenRegexp& pattern, const GStr& text);
