// ZenLexerPool: the expression lexers a thread keeps for reuse, so that an
// expression costs no new scanner; and GPageThreadLink, what the page
// language asks of the calling thread's engine context (which lives above
// it and implements the link).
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

class GPageThreadLink {
 public:
  // The calling thread's engine context, made when missing; null while no
  // engine context serves threads.
  static GPageThreadLink* Current();

  // A lexer of the thread's pool (see ZenLexerPool).
  virtual ZenLexer* GetLexer() = 0;
  virtual void ReleaseLexer(ZenLexer* lexer) = 0;

 protected:
  ~GPageThreadLink() = default;
};
