// The content type of a file by its name's extension, as the registry's
// HKEY_CLASSES_ROOT\.<ext> key names it ("Content Type").
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>

#include "common/base/gstr.h"
#include "platform/regstore.h"

// The types found are kept while the registry file stays as it was, so
// that a file of a known extension costs one look at the registry file.
// Only extensions the registry names are kept, without regard to case:
// every other extension shares the default answer and holds no memory,
// however many files of new extensions a folder receives.
class ContentTypes {
 public:
  // The content type of a file name; "application/octet-stream" when the
  // registry names none for its extension.
  GStr Of(const GStr& file);

  // How many extensions are kept.
  size_t KeptCount() const { return known_types_.size(); }

 private:
  std::shared_ptr<const platform::RegTree> known_tree_;
  std::unordered_map<std::string, GStr> known_types_;
};
