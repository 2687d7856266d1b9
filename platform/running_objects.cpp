// The running-object table of the process: the active object of each class,
// registered and revoked by number.
#include <mutex>
#include <vector>

#include "platform/typeinfo.h"

namespace platform {
namespace {

// One registration: a strong one holds a reference to its object.
struct RunningObject {
  uint32_t number;
  Guid clsid;
  IUnknown* object;
  bool strong;
};

struct RunningObjectTable {
  std::mutex lock;
  std::vector<RunningObject> entries;
  uint32_t next_number = 1;
};

RunningObjectTable& RunningObjects() {
  static RunningObjectTable* table = new RunningObjectTable;
  return *table;
}

}  // namespace

HRESULT RegisterActiveObject(IUnknown* object, const Guid& clsid, uint32_t flags, uint32_t* registration) {
  if (!object || !registration) return Hr(E_INVALIDARG);
  const bool strong = (flags & ACTIVEOBJECT_WEAK) == 0;
  RunningObjectTable& table = RunningObjects();
  std::lock_guard<std::mutex> hold(table.lock);
  if (strong) object->AddRef();
  *registration = table.next_number++;
  table.entries.push_back({*registration, clsid, object, strong});
  return kOk;
}

HRESULT RevokeActiveObject(uint32_t registration, void*) {
  IUnknown* release = nullptr;
  {
    RunningObjectTable& table = RunningObjects();
    std::lock_guard<std::mutex> hold(table.lock);
    auto at = table.entries.begin();
    while (at != table.entries.end() && at->number != registration) ++at;
    if (at == table.entries.end()) return Hr(E_INVALIDARG);
    if (at->strong) release = at->object;
    table.entries.erase(at);
  }
  // Released outside the lock: the object's destructor may call back.
  if (release) release->Release();
  return kOk;
}

HRESULT GetActiveObject(const Guid& clsid, void*, IUnknown** object) {
  if (!object) return Hr(E_INVALIDARG);
  *object = nullptr;
  RunningObjectTable& table = RunningObjects();
  std::lock_guard<std::mutex> hold(table.lock);
  for (const RunningObject& entry : table.entries) {
    if (entry.clsid == clsid) {
      entry.object->AddRef();
      *object = entry.object;
      return kOk;
    }
  }
  return Hr(MK_E_UNAVAILABLE);
}

}  // namespace platform
