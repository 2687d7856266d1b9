// The decoding of what the housekeeping thread reads from its watched
// directories: the change records of the source and shared directories and
// the names of the shared directory's markers.
#pragma once

#include <string>

#include "platform/dirwatch.h"

// The changed file a record of a watched directory names: "/" and the name
// relative to the directory. False for the actions the directory's kind
// ignores: the source directory takes removed, modified and renamed-old
// records (a new file has no cached object yet), the shared directory
// added and modified ones (a marker is written anew or overwritten).
bool ChangedFilePath(const platform::DirectoryChange& change, bool source, std::string* path);

// The cached object's name a shared-directory marker's path ("/" and the
// marker's file name) stands for: the path URL-decoded, its leading "/"
// dropped. False when the decoded text names nothing.
bool MarkerObjectName(const std::string& path, std::string* name);
