// Content types by file-name extension, from the registry.
#include "service/content_types.h"

#include "common/base/regkey.h"
#include "platform/regfile.h"
#include "platform/registry.h"
#include "platform/winerror.h"
#include "service/sendfile.h"

namespace {

// The content type the extension's key under HKEY_CLASSES_ROOT names;
// empty when there is no such key or it names none.
GStr RegisteredContentType(const GStr& extension) {
  if (extension.IsEmpty()) return GStr();
  GRegKey key(platform::HKEY_CLASSES_ROOT, extension, false);
  return key.IsOpen() ? key.GetString("Content Type", "") : GStr();
}

}  // namespace

GStr ContentTypes::Of(const GStr& file) {
  const long dot = file.ReverseFind('.');
  const long slash = file.ReverseFind('/');
  const GStr extension = dot > slash ? file.Mid(static_cast<size_t>(dot)) : GStr();
  std::shared_ptr<const platform::RegTree> tree;
  if (platform::RegStore::Current().Snapshot(&tree) != platform::ERROR_SUCCESS || !tree) {
    const GStr type = RegisteredContentType(extension);
    return type.IsEmpty() ? GStr(kDefaultContentType) : type;
  }
  if (tree != known_tree_) {
    known_types_.clear();
    known_tree_ = tree;
  }
  // Keys compare without regard to case, as the registry's do.
  const std::string key = platform::FoldedRegName(extension.view());
  const auto found = known_types_.find(key);
  if (found != known_types_.end()) return found->second;
  const GStr type = RegisteredContentType(extension);
  if (type.IsEmpty()) return GStr(kDefaultContentType);
  known_types_.emplace(key, type);
  return type;
}
