// What the value operations share: ZenSpan, the source span of a value in
// its expression text (start and end column and the line feeds it spans),
// read from a value handle and written back on one, so that an error can be
// shown under the right part of the expression; the name of a method call's
// value; and the out-of-memory error an operation attaches.
#pragma once

#include "common/base/errmsg.h"
#include "common/base/zendata.h"

struct ZenSpan {
  int start = -1;
  int end = -1;
  int lines = 0;

  static ZenSpan Of(const ZenItem& item) { return ZenSpan{item.GetStart(), item.GetEnd(), item.GetLines()}; }
  // What a binary operator's result spans: from the left operand's start to
  // the right operand's end, on the left operand's line; unset when either
  // operand has no data.
  static ZenSpan Between(const ZenItem& left, const ZenItem& right) {
    if (!left.GetData() || !right.GetData()) return ZenSpan{};
    return ZenSpan{left.GetStart(), right.GetEnd(), left.GetLines()};
  }
  void WriteOn(ZenItem& item) const { item.SetAttributes(start, end, lines); }
};

// The name of the value a method call yields, which no variable holds
// (handles named so are not assignable).
inline constexpr char kZenTemporaryObject[] = "[*temporary object*]";

// Attaches W004 "Out of memory" to result: memory ran out while the value
// was built.
inline void AttachOutOfMemory(ZenItem& result) {
  refptr<GErrMsg> error = new GErrMsg('W', 4);
  result.SetError(error.get());
}
