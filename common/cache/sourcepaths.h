// GSourcePaths: the lookups of application paths in the source directory
// (each component spelled as on disk, then what the path names), kept while
// the housekeeping thread's watch of the directory tells that nothing in the
// tree has changed since the lookup began. A kept lookup answers a request
// without a file status call; a change anywhere in the tree, made before
// the request, is seen by it, however late the watch's thread reads it.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/files.h"
#include "platform/watchepoch.h"

class GSourcePaths {
 public:
  // What a path names: its spelling on disk (platform::FindPathNoCase of
  // the directory followed by the path) and the kind of file there
  // (kMissing also for a path that cannot be looked at).
  struct Found {
    std::string physical;
    platform::FileKind kind = platform::FileKind::kMissing;
  };

  // The most lookups kept; past it they are dropped and kept anew.
  static constexpr size_t kMostKept = 4096;

  // The watch of the tree of directory (exactly as the engine's setting
  // spells it) from now on; a null epoch keeps nothing.
  void Watch(const std::string& directory, std::shared_ptr<const platform::WatchEpoch> epoch);
  // The lookup of path (normalised, "/" first) below directory: the kept
  // one while the tree is unchanged, else a new one, kept when the tree is
  // watched and the path passes through no symbolic link below it (a link
  // may lead out of the watched tree).
  Found Find(const std::string& directory, const std::string& path);

 private:
  struct Kept {
    Found found;
    uint64_t mark;
  };

  std::mutex lock_;  // guards the members below
  std::string directory_;
  std::shared_ptr<const platform::WatchEpoch> epoch_;
  std::unordered_map<std::string, Kept> kept_;  // by path
};
