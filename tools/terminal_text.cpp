// HTML error texts as plain text for the developer commands.
#include "tools/terminal_text.h"

#include <cstdlib>

namespace {

// What a tag of the error texts becomes (any other tag is dropped).
struct TagRow {
  std::string_view tag;
  std::string_view text;
};
constexpr TagRow kTagRows[] = {
    {"<br>", "\n"},
    {"<br/>", "\n"},
    {"<u>", ">>"},
    {"</u>", "<<"},
};

// The named character references of the error texts.
struct EntityRow {
  std::string_view name;
  char character;
};
constexpr EntityRow kEntityRows[] = {
    {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&nbsp;", ' '},
};

bool StartsWith(std::string_view text, size_t at, std::string_view prefix) { return text.substr(at, prefix.size()) == prefix; }

}  // namespace

std::string TerminalText(std::string_view html) {
  std::string text;
  for (size_t at = 0; at < html.size();) {
    if (html[at] == '<') {
      const size_t end = html.find('>', at);
      if (end == std::string_view::npos) {
        text.append(html.substr(at));
        break;
      }
      const std::string_view tag = html.substr(at, end + 1 - at);
      at = end + 1;
      for (const TagRow& row : kTagRows) {
        if (tag == row.tag) text.append(row.text);
      }
      // A line break already followed by a new line gives one.
      if ((tag == "<br>" || tag == "<br/>") && at < html.size() && html[at] == '\n') ++at;
      continue;
    }
    if (html[at] == '&') {
      if (StartsWith(html, at, "&#")) {
        const size_t end = html.find(';', at);
        const std::string digits(html.substr(at + 2, end == std::string_view::npos ? 0 : end - at - 2));
        char* stop = nullptr;
        const long code = digits.empty() ? -1 : std::strtol(digits.c_str(), &stop, 10);
        if (code >= 0 && code < 128 && stop && *stop == '\0') {
          text += static_cast<char>(code);
          at = end + 1;
          continue;
        }
      }
      bool named = false;
      for (const EntityRow& row : kEntityRows) {
        if (StartsWith(html, at, row.name)) {
          text += row.character;
          at += row.name.size();
          named = true;
          break;
        }
      }
      if (named) continue;
    }
    text += html[at++];
  }
  return text;
}
