// Fuzzes the decoding of what the housekeeping thread reads from its watched
// directories. Input: an action byte, a byte whose low bit says source (1)
// or shared (0) directory, then the name the record carries. A taken record
// gives "/" and the name unchanged; the marker of that name decodes to a
// name no longer than the marker's, and a cache name written as a marker
// (URL-encoded) decodes back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/base/codecs.h"
#include "common/host/changerecords.h"
#include "fuzz/fuzz_target.h"

FENNOR_FUZZ_TARGET(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  platform::DirectoryChange change;
  change.action = static_cast<platform::DirectoryAction>(data[0]);
  const bool source = (data[1] & 1) != 0;
  change.name.assign(reinterpret_cast<const char*>(data + 2), size - 2);

  const unsigned action = data[0];
  const bool wanted = source ? action == 2 || action == 3 || action == 4 : action == 1 || action == 3;
  std::string path = "unset";
  if (ChangedFilePath(change, source, &path) != wanted) std::abort();
  if (wanted ? path != "/" + change.name : path != "unset") std::abort();

  std::string name;
  const std::string marker = "/" + change.name;
  if (MarkerObjectName(marker, &name) && (name.empty() || name.size() >= marker.size())) std::abort();

  // The cache name up to its first NUL, as a marker's file name holds it.
  const std::string cache_name = change.name.substr(0, change.name.find('\0'));
  GStr encoded(cache_name.c_str());
  UrlEncode(encoded);
  std::string decoded;
  if (MarkerObjectName("/" + std::string(encoded.c_str()), &decoded) != !cache_name.empty()) std::abort();
  if (!cache_name.empty() && decoded != cache_name) std::abort();
  return 0;
}
