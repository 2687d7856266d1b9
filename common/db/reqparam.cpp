// Numeric request parameters.
#include "common/db/reqparam.h"

#include <cstdlib>

#include "common/base/enginelink.h"
#include "common/base/zendata.h"

// Fetches a parameter's text from the request and converts it, leaving early with fallback when
// there is nothing to convert.
long RequestNumber(GRequestLink* request, const char* name, long fallback) {
  if (!request) return fallback;
  refptr<ZenItem> value = request->GetParam(name);
  if (!value) return fallback;
  const GStr text = value->GetCStr();
  if (text.IsEmpty()) return fallback;
  // Text that starts with no number yields 0, not fallback; "12abc" yields 12.
  return std::strtol(text.c_str(), nullptr, 10);
}
