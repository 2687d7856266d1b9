// The decoding of change records and shared-directory marker names.
#include "common/host/changerecords.h"

#include <cstring>

#include "common/base/codecs.h"

// Turns a change record into a path and a marker's path into an object name. Both functions leave
// the output string untouched when they return false.
bool ChangedFilePath(const platform::DirectoryChange& change, bool source, std::string* path) {
  const bool wanted = source ? change.action == platform::kFileRemoved || change.action == platform::kFileModified ||
                                   change.action == platform::kFileRenamedOldName
                             : change.action == platform::kFileAdded || change.action == platform::kFileModified;
  if (!wanted) return false;
  *path = "/" + change.name;
  return true;
}

bool MarkerObjectName(const std::string& path, std::string* name) {
  std::string decoded = path;
  UrlDecode(decoded.data());
  // Decoding works in place and can shorten the text, so the string is cut at its NUL: "/a%20b"
  // ends as "/a b".
  decoded.resize(std::strlen(decoded.c_str()));
  if (decoded.size() < 2 || decoded[0] != '/') return false;
  *name = decoded.substr(1);
  return true;
}
