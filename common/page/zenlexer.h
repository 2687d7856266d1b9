// ZenLexer: the expression lexer of the page language. It owns the text of
// the expression being evaluated, knows the columns of the current token and
// keeps the stack of enclosing call and cast names from which the strictness
// of variable lookups follows. The value operations (ZenOps) read it.
#pragma once

#include <cstdint>
#include <vector>

#include "common/base/gstr.h"

class ZenLexer {
 public:
  // Keeps a copy of the text (null: no text); no name stack yet.
  explicit ZenLexer(const char* text);

  // The expression text ("" without one).
  const GStr& GetText() const { return text_; }
  // Byte offsets of the current token in the text; the end is exclusive.
  int GetTokenStart() const { return token_start_; }
  int GetTokenEnd() const { return token_end_; }
  // Places the current token; the scanner calls it for every match.
  void SetToken(int start, int end);

  // The parser pushes "(%s)" for a cast, "func(%s)" for a function call and
  // "method(%s)" for a method call, and pops it when the construct ends.
  void PushName(const GStr& name) { names_.push_back(name); }
  void PopName();

  // The strictness of a variable lookup at the current position: -1 inside
  // an existence test or a lenient cast, 1 inside a "(strict)" cast (the
  // innermost of these wins), 0 elsewhere (the scope decides).
  int16_t GetLookupStrictness() const;

 private:
  GStr text_;
  int16_t token_start_ = 0;
  int16_t token_end_ = 0;
  std::vector<GStr> names_;  // innermost last
};
