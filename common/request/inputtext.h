// The optional input values of the sysinfo pages, read by name.
#pragma once

#include "common/base/enginelink.h"
#include "common/base/gstr.h"
#include "common/base/zendata.h"

// The text of the request's variable name (an "input::" value), empty when
// there is none; present, when given, tells whether there is one.
inline GStr InputText(const GRequestLink& request, const char* name, bool* present = nullptr) {
  const refptr<ZenItem> value = request.Variables().FindVariable(name);
  if (present) *present = value != nullptr;
  return value ? value->GetCStr() : GStr();
}
