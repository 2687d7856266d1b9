// What the sysinfo pages of the cache share.
#pragma once

#include <cstddef>
#include <string>

#include "common/base/gstr.h"
#include "common/base/strutil_escape.h"

// The style block and the start of the body, after the page's title.
inline constexpr char kSysinfoStyle[] =
    "<style>\n"
    "table { border-collapse: collapse; }\n"
    "th { background-color: #d0d0e0; border: 1px solid #909090; font: bold 9pt Arial; }\n"
    "td { border: 1px solid #909090; font: normal 9pt Arial; padding-left: 6px; padding-right: 6px; }\n"
    "</style>\n"
    "</head>\n"
    "<body bgcolor=\"#ffffff\">";


// text HTML-escaped and padded with blanks to width characters as the page
// shows them (an escaped character shows as one).
inline GStr EscapedPadded(const GStr& text, size_t width) {
  GStr padded = HtmlEscapeText(text);
  if (text.GetLength() < width) padded += GStr(std::string(width - text.GetLength(), ' '));
  return padded;
}

// The head of a kind's own section: its class name and the size of its map.
inline GStr SectionHead(const char* kind, size_t entries, size_t buckets) {
  return GStr::Printf("\n%s data:\n  Hash has %d entries in %d buckets.\n", kind, static_cast<int>(entries),
                      static_cast<int>(buckets));
}
