// Test helper: lines of a simulated mount table in the kernel's mountinfo
// form, a path field escaped as the kernel escapes it.
#pragma once

#include <cstdio>
#include <string>

namespace testing_support {

// path as a field of /proc/self/mountinfo: a blank, a tab, a line break and
// a backslash as an octal escape ("/media/my stick" gives
// "/media/my\040stick"), since blanks separate the fields.
inline std::string MountInfoField(const std::string& path) {
  std::string field;
  for (const char c : path) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\%03o", static_cast<unsigned char>(c));
      field += escape;
    } else {
      field += c;
    }
  }
  return field;
}

// A mountinfo line for a mount of source at point.
inline std::string MountLine(int id, const std::string& point, const std::string& source,
                             const std::string& type = "vfat") {
  return std::to_string(id) + " 1 8:1 / " + MountInfoField(point) + " rw,relatime shared:1 - " + type + " " +
         MountInfoField(source) + " rw\n";
}

}  // namespace testing_support
