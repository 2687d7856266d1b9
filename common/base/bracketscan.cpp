// The bracket matching of the page language, one byte at a time.
#include "common/base/bracketscan.h"

#include <climits>

namespace {

constexpr bool IsBracketQuote(char c) { return c == '"' || c == '\''; }

// The closing character of an opening one, or NUL.
constexpr char BracketClosingOf(char open) {
  switch (open) {
    case '"': return '"';
    case '\'': return '\'';
    case '(': return ')';
    case '<': return '>';
    case '[': return ']';
    case '{': return '}';
    default: return '\0';
  }
}

}  // namespace

int BracketScan::Feed(std::string_view piece) {
  for (const char c : piece) {
    if (Step(c)) break;
  }
  return answer_;
}

int BracketScan::FeedText(const char* text) {
  for (const char* c = text; !Step(*c); ++c) {
  }
  return answer_;
}

bool BracketScan::Step(char c) {
  if (answer_ != 0 || ended_) return true;
  if (position_ == 0) {
    if (BracketClosingOf(c) == '\0') answer_ = -1;
    open_ = c;
  } else {
    Take(c);
  }
  ++position_;
  return answer_ != 0 || ended_;
}

void BracketScan::Take(char c) {
  if (c == '\0') {
    ended_ = true;
    return;
  }
  // The byte after a backslash, and the second "/" of a comment, are taken
  // whole.
  if (escaped_) {
    escaped_ = false;
    return;
  }
  if (slash_) {
    slash_ = false;
    if (c == '/') {
      in_comment_ = true;
      return;
    }
  }
  if (position_ > static_cast<size_t>(INT_MAX)) {
    ended_ = true;
    return;
  }
  if (c == '\\') {
    escaped_ = true;
    return;
  }
  const char close = BracketClosingOf(open_);
  if (in_comment_) {
    if (c == '\n') in_comment_ = false;
    if (c != close) return;
  } else if ((open_ == '<' || open_ == '{') && c == '/') {
    // A "/" alone is an ordinary byte; the next one decides.
    slash_ = true;
    return;
  }
  if (c == close) {
    if (enclosing_.empty()) {
      answer_ = static_cast<int>(position_);
      return;
    }
    open_ = enclosing_.back();
    enclosing_.pop_back();
    in_comment_ = false;
    return;
  }
  if (!IsBracketQuote(open_) && ((c == open_ && c != '<') || IsBracketQuote(c))) {
    enclosing_.push_back(open_);
    open_ = c;
  }
}
