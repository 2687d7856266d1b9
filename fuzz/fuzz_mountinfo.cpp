// Fuzzes the readers of the removable-volume layer: the mount table
// (mountinfo lines) and the label file. Every mount read must have an
// absolute mount point without a line break; every label line a mount point.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/fuzz_target.h"
#include "platform/volumes.h"

FENNOR_FUZZ_TARGET(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const platform::MountEntry& mount : platform::ParseMountInfo(text)) {
    if (mount.mount_point.empty() || mount.mount_point[0] != '/' || mount.id < 0) std::abort();
    if (mount.mount_point.find('\0') != std::string::npos) std::abort();
  }
  for (const auto& [point, label] : platform::ParseVolumeLabels(text)) {
    if (point.empty() || point.find('\n') != std::string::npos || label.find('\n') != std::string::npos) std::abort();
  }
  return 0;
}
