// The split of a text with "$"-expressions into literals and compiled
// expressions, and its expansion, which follows ExpandDollars and EvalDollar
// step for step.
#include "common/page/dollartext.h"

#include <cstring>
#include <string_view>

#include "common/base/strutil.h"
#include "common/page/interpolate.h"

std::unique_ptr<const DollarText> DollarText::Split(const GStr& text) {
  if (!std::strchr(text.c_str(), '$')) return nullptr;
  std::unique_ptr<DollarText> split(new DollarText(text));
  const char* const start = split->text_.c_str();
  const char* rest = start;
  Piece piece;
  while (const char* dollar = std::strchr(rest, '$')) {
    if (dollar > rest && dollar[-1] == '\\') {
      // "\$" is a literal "$".
      piece.literal += GStr(rest, dollar - 1 - rest);
      piece.literal += "$";
      rest = dollar + 1;
      continue;
    }
    piece.literal += GStr(rest, dollar - rest);
    const char* expression = dollar + 1;
    piece.expression = static_cast<int>(expression - start);
    int length = 0;
    if (*expression == '[' || *expression == '{') {
      const int close = MatchBracket(expression);
      // An unclosed bracket is the text evaluator's error, raised when the
      // expansion reaches it; nothing after it is expanded.
      length = close > 0 ? close + 1 : -1;
      if (length > 0 && *expression == '{') {
        piece.compiled = ZenCompiled::Compile(std::string_view(expression + 1, length - 2));
      }
    } else if (*expression) {
      length = VarRefLength(expression);
      if (length > 0) piece.compiled = ZenCompiled::Compile(std::string_view(expression, length));
    }
    piece.length = length;
    split->pieces_.push_back(std::move(piece));
    piece = Piece();
    if (length < 0) return split;
    rest = expression + length;
  }
  piece.literal += rest;
  split->pieces_.push_back(std::move(piece));
  return split;
}

GStr DollarText::Expand(GScopeStack& scopes, int mode, bool warn) const {
  GStr output;
  for (const Piece& piece : pieces_) {
    output += piece.literal;
    if (piece.expression < 0) continue;
    if (piece.compiled) {
      ZenCompiledValue value;
      const ZenCompiledOutcome outcome = piece.compiled->Evaluate(scopes, value);
      if (outcome == ZenCompiledOutcome::kError) RaiseDollarError(value.error.get(), DollarErrors::kFatal);
      if (outcome == ZenCompiledOutcome::kValue) {
        char buffer[ZenCompiled::kTextRoom];
        std::string_view text;
        if (ZenCompiled::OutputText(value, mode, buffer, &text)) {
          output.Append(text.data(), text.size());
        } else {
          AppendDollarValue(*ZenCompiled::ValueItem(value), output, mode, warn);
        }
        continue;
      }
    }
    EvalDollar(scopes, output, text_.c_str() + piece.expression, mode, piece.length, warn, DollarErrors::kFatal);
  }
  return output;
}
