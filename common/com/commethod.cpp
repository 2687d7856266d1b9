// Dispatch member records and their integrity checks.
#include "common/com/commethod.h"

#include "common/base/strutil.h"
#include "common/com/comclass.h"

GComMethod::GComMethod(const GStr& name) {
  fields_.name = name;
  UpdateChecksum();
}

GComMethod::~GComMethod() { delete[] fields_.params; }

void GComMethod::Define(int kind, platform::DISPID dispid, int optional_count, int retval_position,
                        std::vector<GComParam> params, GComParam result) {
  // Define may run again on a filled record. The record owns its array, so the old one is released
  // before the pointer is replaced, and with no parameters the pointer stays null.
  delete[] fields_.params;
  fields_.params = nullptr;
  fields_.param_count = static_cast<int16_t>(params.size());
  if (!params.empty()) {
    fields_.params = new GComParam[params.size()];
    for (size_t i = 0; i < params.size(); ++i) fields_.params[i] = std::move(params[i]);
  }
  fields_.result = std::move(result);
  fields_.kind = kind;
  fields_.dispid = dispid;
  fields_.optional_count = static_cast<int16_t>(optional_count);
  fields_.retval_position = static_cast<int16_t>(retval_position);
  UpdateChecksum();
}

// Hashes the raw bytes of the parameter records, so changing even one flag in a record calls for
// UpdateChecksum before the next CheckSanity. Without parameters the result is the hash of the
// name alone.
uint16_t GComMethod::NameHash() const {
  uint16_t hash = TextHash(fields_.name);
  if (fields_.params) hash ^= HashBytes(fields_.params, sizeof(GComParam) * fields_.param_count);
  return hash;
}

// Has to come after the last field change, because the backup is taken from the fields as they
// stand.
void GComMethod::UpdateChecksum() { sanity_.Save(&fields_, NameHash()); }

void GComMethod::CheckSanity() const {
  sanity_.Verify("GComMethod::CheckSanity has FAILED!!!", "GComMethod object", this, nullptr, &fields_, NameHash());
}
