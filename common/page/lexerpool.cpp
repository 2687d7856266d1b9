// The per-thread pool of expression lexers.
#include "common/page/lexerpool.h"

#include <algorithm>

ZenLexer* ZenLexerPool::Get() {
  for (std::unique_ptr<ZenLexer>& slot : slots_) {
    if (slot) return slot.release();
  }
  return new ZenLexer(nullptr);
}

// The local holder owns the lexer from the start, so one that finds every slot taken is deleted on
// return; the caller must not use the lexer after this call.
void ZenLexerPool::Release(ZenLexer* lexer) {
  std::unique_ptr<ZenLexer> given(lexer);
  for (std::unique_ptr<ZenLexer>& slot : slots_) {
    if (!slot) {
      slot = std::move(given);
      return;
    }
  }
}

size_t ZenLexerPool::Cached() const {
  return static_cast<size_t>(std::count_if(slots_.begin(), slots_.end(), [](const auto& slot) { return slot != nullptr; }));
}

