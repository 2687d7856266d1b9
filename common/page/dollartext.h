// DollarText: a text with "$"-expressions (an attribute text a tag expands
// for each request) split once when the page is prepared, each expression
// compiled where it can be, and expanded as the text evaluator expands it.
#pragma once

#include <memory>
#include <vector>

#include "common/base/gstr.h"
#include "common/page/zencompiled.h"

class DollarText {
 public:
  // The split of text; null when text holds no "$" (then it is its own
  // expansion, which the caller makes as before).
  static std::unique_ptr<const DollarText> Split(const GStr& text);

  // The text with each "$"-expression replaced by its value in escape mode
  // (warn: values of a type without a text form are traced): a compiled
  // expression evaluated through scopes, any other (and one the compiled
  // form declines) by the text evaluator, whose errors and messages every
  // expression keeps.
  GStr Expand(GScopeStack& scopes, int mode, bool warn) const;

 private:
  // The literal text before a "$" and the expression after it: the offset
  // of the character after the "$" in text_ (-1: the literal ends the
  // text), the length the text evaluator consumes there (-1: it finds it,
  // an unclosed bracket among them) and the compiled form.
  struct Piece {
    GStr literal;
    int expression = -1;
    int length = -1;
    std::shared_ptr<const ZenCompiled> compiled;
  };

  explicit DollarText(const GStr& text) : text_(text) {}

  GStr text_;
  std::vector<Piece> pieces_;
};
