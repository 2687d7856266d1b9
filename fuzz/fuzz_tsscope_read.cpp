// Fuzzes the shared scope's record reader with hostile bytes, as session
// rows feed it: it must answer without running past the data, and a record
// it accepts must write and read back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "common/page/tsscope.h"
#include "fuzz/fuzz_target.h"

FENNOR_FUZZ_TARGET(const uint8_t* data, size_t size) {
  const refptr<GTSScope> scope = new GTSScope("session", false, false, false);
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  if (!scope->ReadVars(in)) return 0;
  std::ostringstream out;
  scope->WriteVars(out);
  const refptr<GTSScope> again = new GTSScope("session", false, false, false);
  std::istringstream back(out.str());
  if (!again->ReadVars(back)) std::abort();
  std::ostringstream twice;
  again->WriteVars(twice);
  if (twice.str() != out.str()) std::abort();
  return 0;
}
