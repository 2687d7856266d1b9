// Appending a part of one text to another.
#include "common/base/substring.h"

#include <algorithm>

void AssignSubstring(GStr& target, const GStr& source, size_t offset, long length) {
  if (offset >= source.GetLength()) return;
  const size_t rest = source.GetLength() - offset;
  const size_t count = length < 0 ? rest : std::min(rest, static_cast<size_t>(length));
  target.Append(source.c_str() + offset, count);
}
