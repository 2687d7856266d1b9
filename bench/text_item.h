// A page text value of a benchmark's bytes, as the built-ins take their
// arguments.
#pragma once

#include <string_view>

#include "common/base/gstr.h"
#include "common/base/refptr.h"
#include "common/base/zendata.h"

namespace bench_support {

inline refptr<ZenItem> TextItem(std::string_view text) { return ZenItem::String(GStr(text.data(), text.size())); }

}  // namespace bench_support
