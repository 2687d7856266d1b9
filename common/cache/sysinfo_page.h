// What the sysinfo pages of the cache share.
#pragma once

// The style block and the start of the body, after the page's title.
inline constexpr char kSysinfoStyle[] =
    "<style>\n"
    "table { border-collapse: collapse; }\n"
    "th { background-color: #d0d0e0; border: 1px solid #909090; font: bold 9pt Arial; }\n"
    "td { border: 1px solid #909090; font: normal 9pt Arial; padding-left: 6px; padding-right: 6px; }\n"
    "</style>\n"
    "</head>\n"
    "<body bgcolor=\"#ffffff\">";

