// ZenLexerPool: the expression lexers a thread keeps for reuse, so that an
// expression costs no new scanner.
#pragma once

#include <array>
#include <memory>

#include "common/page/zenlexer.h"

// Sixteen slots of lexers given back and not yet taken again.
class ZenLexerPool {
 public:
  static constexpr size_t kSlots = 16;

  // A cached lexer (its slot cleared), or a new one when none is cached.
  // The caller gives it back with Release.
  ZenLexer* Get();
  // Caches the lexer in the first empty slot; deletes it when all are taken.
  void Release(ZenLexer* lexer);
  // The number of cached lexers.
  size_t Cached() const;

 private:
  std::array<std::unique_ptr<ZenLexer>, kSlots> slots_;
};
