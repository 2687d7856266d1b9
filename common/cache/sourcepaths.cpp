// GSourcePaths: lookups of application paths kept under the source
// directory's watch.
#include "common/cache/sourcepaths.h"

#include <utility>

void GSourcePaths::Watch(const std::string& directory, std::shared_ptr<const platform::WatchEpoch> epoch) {
  const std::lock_guard<std::mutex> hold(lock_);
  directory_ = directory;
  epoch_ = std::move(epoch);
  kept_.clear();
}

GSourcePaths::Found GSourcePaths::Find(const std::string& directory, const std::string& path) {
  std::shared_ptr<const platform::WatchEpoch> epoch;
  {
    const std::lock_guard<std::mutex> hold(lock_);
    if (epoch_ && directory == directory_) {
      epoch = epoch_;
      const auto kept = kept_.find(path);
      if (kept != kept_.end() && epoch->Unchanged(kept->second.mark)) return kept->second.found;
    }
  }
  // The mark comes before the look: a change during the look is a change
  // since the mark.
  const uint64_t mark = epoch ? epoch->Mark() : 0;
  Found found;
  found.physical = platform::FindPathNoCase(directory + path);
  platform::FileFacts facts;
  if (platform::GetFileFacts(found.physical, &facts) == 0) found.kind = facts.kind;
  if (mark == 0 || !found.physical.starts_with(directory) ||
      platform::HasLinkBelow(directory, std::string_view(found.physical).substr(directory.size()))) {
    return found;
  }
  const std::lock_guard<std::mutex> hold(lock_);
  if (epoch_ != epoch) return found;
  if (kept_.size() >= kMostKept) kept_.clear();
  kept_.insert_or_assign(path, Kept{found, mark});
  return found;
}
