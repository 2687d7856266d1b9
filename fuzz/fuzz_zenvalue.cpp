// Fuzzes the script-value conversions of outside text: reading a text as a
// number (checked against the C library's reading of its plain decimal
// prefix) and regexp texts "/pattern/flags" compiled and matched against
// the input itself, then copied, compared, hashed and digested.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/base/exceptions.h"
#include "common/base/md5.h"
#include "common/base/zendata.h"
#include "common/base/zenregexp.h"
#include "fuzz/fuzz_target.h"

namespace {

// The C library's reading of the longest prefix made only of white space
// and decimal-number characters, with "," read as ".".
double ReferenceNumber(const std::string& text) {
  std::string prefix;
  for (char c : text) {
    if (!std::strchr(" \t\n\v\f\r0123456789+-.,eE", c) || c == '\0') break;
    prefix += c == ',' ? '.' : c;
  }
  return std::strtod(prefix.c_str(), nullptr);
}

void CheckNumber(const std::string& text) {
  refptr<ZenItemData> data = ZenItemData::NewString(text.c_str());
  const double number = data->AsNumber();
  const double expected = ReferenceNumber(text.c_str());
  if (!(number == expected)) std::abort();
}

void CheckRegexp(const uint8_t* data, size_t size) {
  refptr<ZenItemData> value = new ZenItemData;
  value->SetRegexpText(reinterpret_cast<const char*>(data), static_cast<long>(size), size > 0 && (data[0] & 1));
  const GStr subject(reinterpret_cast<const char*>(data), size);
  std::vector<int> offsets;
  value->GetRegexp()->Match(subject, 0, offsets);
  refptr<ZenItemData> copy = new ZenItemData(*value);
  if (!copy->Equals(*value) || copy->Hash() != value->Hash()) std::abort();
  GMD5 md5;
  copy->Dump(md5);
  copy->AsString();
}

}  // namespace

FENNOR_FUZZ_TARGET(const uint8_t* data, size_t size) {
  CheckNumber(std::string(reinterpret_cast<const char*>(data), size));
  try {
    CheckRegexp(data, size);
  } catch (GFatalExc* e) {
    GExcHolder hold(e);
    e->Handled();
  }
  return 0;
}
