// Variable paths of the scope operations.
#include "common/page/varpath.h"

#include <climits>

#include "platform/charclass.h"

namespace {

// The decimal number at the start of text (an optional "-", then digits),
// clamped to the int range; 0 without digits.
int LeadingNumber(std::string_view text) {
  const bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  long long value = 0;
  for (char c : text) {
    if (!charclass::IsDigit(c)) break;
    value = value * 10 + (c - '0');
    // Stopping at the first value above INT_MAX keeps the next multiplication from overflowing,
    // however many digits follow. The value INT_MAX + 1 then marks "too large" for both signs.
    if (value > INT_MAX) {
      value = static_cast<long long>(INT_MAX) + 1;
      break;
    }
  }
  if (negative) return value > INT_MAX ? INT_MIN : static_cast<int>(-value);
  return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

}  // namespace

VarPath::VarPath(const GStr& name) : name_(name) {
  name_.MakeLower();
  const long dot = name_.Find('.');
  // Without a dot the position is the end of the name, so Rest is empty and at_end_ keeps its
  // initial true.
  if (dot < 0) {
    head_ = name_;
    position_ = name_.GetLength();
    return;
  }
  head_ = name_.Left(static_cast<size_t>(dot));
  position_ = static_cast<size_t>(dot) + 1;
  has_path_ = true;
  at_end_ = false;
}

VarPath::Component VarPath::Next() {
  Component component;
  const std::string_view text = name_.view();
  const size_t start = position_;
  // Tested on the raw text: "\#1" begins with the backslash and so stays a plain key.
  component.is_position = start < text.size() && text[start] == '#';
  size_t stop = start;
  while (stop < text.size() && text[stop] != '.' && text[stop] != '\\') ++stop;
  if (stop == text.size() || text[stop] == '.') {
    // No escapes: the component is a piece of the name.
    component.text = name_.Mid(start, stop - start);
    // A dot that ends the name leaves at_end_ false, so "x.a." yields "a" and then one empty
    // component.
    at_end_ = stop == text.size();
    position_ = at_end_ ? stop : stop + 1;
  } else {
    // Only an unescaped dot clears this again. For the rest "a\.b.c" the loop builds "a.b", stops
    // after the second dot and leaves "c" unread.
    at_end_ = true;
    while (position_ < text.size()) {
      const char c = text[position_++];
      if (c == '.') {
        at_end_ = false;
        break;
      }
      if (c == '\\') {
        if (position_ == text.size()) break;
        component.text += text[position_++];
        continue;
      }
      component.text += c;
    }
  }
  if (component.is_position) component.position = LeadingNumber(component.text.view().substr(1));
  return component;
}
