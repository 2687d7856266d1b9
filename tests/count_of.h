// Test helper: how often a text occurs in another (logs read back whole).
#pragma once

#include <string>

namespace testing_support {

// How often text occurs in haystack.
inline int CountOf(const std::string& haystack, const std::string& text) {
  int count = 0;
  for (size_t at = haystack.find(text); at != std::string::npos; at = haystack.find(text, at + 1)) ++count;
  return count;
}

}  // namespace testing_support
