// File-name filters of the sections.
#include "service/filters.h"

#include "platform/charclass.h"

namespace {

// Decides which names a section takes. The constructor turns four comma-separated texts into item
// lists once, and the two tests then only read them. A file is checked at every level of its
// relative name and by its extension, a subdirectory at its start alone. An exclude match wins
// over an include match, and an empty include list rejects nothing.
bool StartsWithAny(std::string_view text, const std::vector<std::string>& items) {
  for (const std::string& item : items) {
    if (charclass::StartsWithNoCase(text, item)) return true;
  }
  return false;
}

// An item matches at the start of the name or after any separator in it.
bool PrefixAnywhere(std::string_view name, const std::vector<std::string>& items) {
  for (size_t at = 0;;) {
    if (StartsWithAny(name.substr(at), items)) return true;
    const size_t separator = name.find(kNameSeparator, at);
    if (separator == std::string_view::npos) return false;
    // For "a/b/tmp1" the tries start at 0, 2 and 4, so the item "tmp" matches on the third.
    at = separator + 1;
  }
}

bool ExtensionIn(std::string_view name, const std::vector<std::string>& items) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  // The dot is left out: "a.tar.gz" is compared as "gz", so an item matches when written without
  // its dot.
  const std::string_view extension = name.substr(dot + 1);
  for (const std::string& item : items) {
    if (charclass::EqualsNoCase(extension, item)) return true;
  }
  return false;
}

}  // namespace

NameFilters::NameFilters(const GStr& exclude_prefix, const GStr& exclude_ext, const GStr& include_prefix,
                         const GStr& include_ext)
    : exclude_prefix_(Items(exclude_prefix)),
      exclude_ext_(Items(exclude_ext)),
      include_prefix_(Items(include_prefix)),
      include_ext_(Items(include_ext)) {}

std::vector<std::string> NameFilters::Items(const GStr& list) {
  std::vector<std::string> items;
  std::string_view rest = list.view();
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string_view item = charclass::TrimBlanks(rest.substr(0, comma));
    // An empty item would be a prefix of every name, so "a, ,b," must give just "a" and "b".
    if (!item.empty()) items.emplace_back(item);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return items;
}

bool NameFilters::PassesFile(std::string_view relative_name) const {
  if (PrefixAnywhere(relative_name, exclude_prefix_)) return false;
  if (ExtensionIn(relative_name, exclude_ext_)) return false;
  if (!include_prefix_.empty() && !PrefixAnywhere(relative_name, include_prefix_)) return false;
  if (!include_ext_.empty() && !ExtensionIn(relative_name, include_ext_)) return false;
  return true;
}

bool NameFilters::PassesDirectory(std::string_view name) const {
  if (StartsWithAny(name, exclude_prefix_)) return false;
  return include_prefix_.empty() || StartsWithAny(name, include_prefix_);
}
