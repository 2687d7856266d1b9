// A section's queue: files offered by scans and notifications, and the
// queue runs of the main loop.
#include <algorithm>

#include "platform/clock.h"
#include "service/config.h"
#include "service/svclog.h"

bool Section::HasActiveEntry() const {
  return std::any_of(queue.begin(), queue.end(), [](const QueuedFile& entry) { return entry.active; });
}

void Section::QueueFile(const GStr& file, int64_t mtime, bool from_notification) {
  if (!Filters().PassesFile(file.view())) return;
  const int64_t next_try = platform::NowSeconds() + initial_delay;
  QueuedFile* entry = queue.Find(file);
  if (entry && (entry->active || (entry->mtime == mtime && !from_notification))) {
    log_message(kLogFinest, "In %s: file '%s' already known", name.c_str(), file.c_str());
    return;
  }
  if (entry) {
    entry->active = true;
    entry->remove = false;
    entry->next_try = next_try;
    log_message(kLogQueue, "In %s: reactivated file '%s'", name.c_str(), file.c_str());
  } else {
    QueuedFile fresh;
    fresh.name = file;
    fresh.mtime = mtime;
    fresh.next_try = next_try;
    queue.Insert(std::move(fresh));
    log_message(kLogConnectivity, "In %s: detected new file '%s'", name.c_str(), file.c_str());
  }
  if (next_process_time == 0 || next_try < next_process_time) next_process_time = next_try;
}

bool Section::ProcessQueue() {
  next_process_time = 0;
  queue.DropRemoved();
  return false;
}
