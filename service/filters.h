// The file-name filters of a section: four comma-separated lists of items
// (exclude prefixes, exclude extensions, include prefixes, include
// extensions), compared without regard to case.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/base/gstr.h"

// The separator between the directories of a queued file's relative name.
inline constexpr char kNameSeparator = '/';

class NameFilters {
 public:
  NameFilters() = default;
  NameFilters(const GStr& exclude_prefix, const GStr& exclude_ext, const GStr& include_prefix,
              const GStr& include_ext);

  // The items of a list text: split at commas, blanks and tabs around an
  // item and empty items dropped.
  static std::vector<std::string> Items(const GStr& list);

  // Whether a file's relative name ("/" between directories) passes: no
  // exclude prefix at its start or after a "/", no excluded extension (the
  // text after its last dot), and, when the include lists are set, an
  // included prefix and extension.
  bool PassesFile(std::string_view relative_name) const;

  // Whether a subdirectory name passes: only the prefix lists apply, and
  // only at the start of the name.
  bool PassesDirectory(std::string_view name) const;

 private:
  std::vector<std::string> exclude_prefix_;
  std::vector<std::string> exclude_ext_;
  std::vector<std::string> include_prefix_;
  std::vector<std::string> include_ext_;
};
