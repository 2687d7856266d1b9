// The in-process clipboard store.
#include "platform/clipboard.h"

#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/charclass.h"
#include "platform/lasterror.h"
#include "platform/winerror.h"

namespace platform {
namespace {

// The store: the data by format, the registered names (index + 0xC000 is
// the id) and the thread that has it open. The lock guards every field.
struct ClipboardStore {
  std::mutex lock;
  std::map<uint32_t, std::string> data;
  // Names are only ever appended, since an id is a position here; removing one would shift the ids
  // after it.
  std::vector<std::string> names;
  bool open = false;
  std::thread::id owner;
};

ClipboardStore& TheClipboard() {
  // One store for the whole process, made on first use; the language makes that first use sound
  // among threads.
  static ClipboardStore store;
  return store;
}

// Whether the calling thread has the store open (under the lock); sets the
// last error when not.
bool OpenedHere(const ClipboardStore& store) {
  if (store.open && store.owner == std::this_thread::get_id()) return true;
  SetLastError(ERROR_ACCESS_DENIED);
  return false;
}

}  // namespace

uint32_t RegisterClipboardFormat(std::string_view name) {
  if (name.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  ClipboardStore& store = TheClipboard();
  std::lock_guard<std::mutex> hold(store.lock);
  // Names match without regard to case, so a second registration in other letters gives the first
  // one's id. The first name gets 0xC000, the third 0xC002. The store need not be open for this.
  for (size_t i = 0; i < store.names.size(); ++i) {
    if (charclass::EqualsNoCase(store.names[i], name)) return kFirstRegisteredFormat + static_cast<uint32_t>(i);
  }
  store.names.emplace_back(name);
  return kFirstRegisteredFormat + static_cast<uint32_t>(store.names.size() - 1);
}

bool OpenClipboard() {
  ClipboardStore& store = TheClipboard();
  std::lock_guard<std::mutex> hold(store.lock);
  // The thread that already has it open may open it again. Opens are not counted, so a single
  // CloseClipboard ends them all.
  if (store.open && store.owner != std::this_thread::get_id()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  store.open = true;
  store.owner = std::this_thread::get_id();
  return true;
}

bool CloseClipboard() {
  ClipboardStore& store = TheClipboard();
  std::lock_guard<std::mutex> hold(store.lock);
  if (!OpenedHere(store)) return false;
  // The data stays for the next thread that opens the store.
  store.open = false;
  store.owner = std::thread::id();
  return true;
}

bool EmptyClipboard() {
  ClipboardStore& store = TheClipboard();
  std::lock_guard<std::mutex> hold(store.lock);
  if (!OpenedHere(store)) return false;
  // Registered names and their ids are kept.
  store.data.clear();
  return true;
}

bool SetClipboardData(uint32_t format, std::string data) {
  ClipboardStore& store = TheClipboard();
  std::lock_guard<std::mutex> hold(store.lock);
  if (!OpenedHere(store)) return false;
  // Replaces what this format held and leaves other formats as they are.
  store.data[format] = std::move(data);
  return true;
}

bool GetClipboardData(uint32_t format, std::string* data) {
  ClipboardStore& store = TheClipboard();
  std::lock_guard<std::mutex> hold(store.lock);
  if (!OpenedHere(store)) return false;
  const auto found = store.data.find(format);
  // A missing format fails and leaves *data unchanged, whereas a stored empty string succeeds.
  if (found == store.data.end()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  *data = found->second;
  return true;
}

}  // namespace platform
