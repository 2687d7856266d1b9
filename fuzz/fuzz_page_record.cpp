// Fuzzes the reader of page model records with arbitrary bytes, as a damaged
// or hostile application data file gives them: the first byte picks the
// data file's version, the rest is the record. It must raise its data-file
// error, or give a model whose record reads back and writes the same bytes
// again; never a deep recursion or a huge allocation.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "common/base/exceptions.h"
#include "common/cache/cstream.h"
#include "common/com/zscript.h"
#include "common/page/pmodel.h"
#include "fuzz/fuzz_target.h"

namespace {

// The versions an application data file may have.
constexpr int kOldestVersion = 20;

std::string Written(GCacheObj& obj) {
  std::ostringstream out;
  obj.Write(out);
  return out.str();
}

refptr<GCacheObj> Read(const std::string& bytes, int version) {
  std::istringstream in(bytes);
  in >> std::noskipws;
  SetRecordVersion(in, version);
  return GPageModel::CreateFromStream(in);
}

}  // namespace

FENNOR_FUZZ_TARGET(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The tag classes a running engine adds (zscript) read from records too.
  RegisterScripting();
  const int version = kOldestVersion + data[0] % (kNewestDataFileVersion - kOldestVersion + 1);
  refptr<GCacheObj> model;
  try {
    model = Read(std::string(reinterpret_cast<const char*>(data + 1), size - 1), version);
  } catch (GFatalExc* e) {
    GExcHolder hold(e);
    e->Handled();
    return 0;
  }
  const std::string written = Written(*model);
  if (Written(*Read(written, kNewestDataFileVersion)) != written) __builtin_trap();
  return 0;
}
