// Volume sections: the copies started when a labelled removable volume
// appears, stopped when it goes, and the ejection of a section's volume.
#include <chrono>
#include <thread>

#include "common/base/strutil_escape.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "platform/volumes.h"
#include "platform/winerror.h"
#include "service/config.h"
#include "service/svclog.h"

namespace {

// Unmounting a busy volume is tried this often, this far apart.
constexpr int kUnmountAttempts = 42;
// The pause comes only between attempts, so 42 attempts add at most 41 * 500 ms = 20.5 seconds of
// waiting.
constexpr std::chrono::milliseconds kUnmountPause(500);

}  // namespace

void start_volume_sections(const GStr& root, const GStr& label) {
  const GStr wanted = GStr::Printf("[%s]", label.c_str());
  for (const auto& waiting : waiting_sections()) {
    // The brackets are part of the search, so a section whose volume text holds "[DATA]" starts
    // for the label DATA but not for DAT.
    if (waiting->volume.Find(wanted.view()) < 0) continue;
    GRegKey parent(platform::HKEY_LOCAL_MACHINE, waiting->key_path, false);
    add_section(waiting->key_path, waiting->name, parent, root.c_str());
  }
}

void Section::StopMonitoring(const GStr& root) {
  const std::string mount_point(root.view());
  SectionList& sections = active_sections();
  for (auto section = sections.begin(); section != sections.end();) {
    const Section& active = **section;
    if (active.ftp_source || !platform::PathIsUnder(platform::NativePath(active.directory.view()), mount_point)) {
      ++section;
      continue;
    }
    // Logged before the erase, because active refers to the section through the list entry that
    // the erase removes.
    log_message(kLogDetails, "In %s: Stopped monitoring directory %s", active.name.c_str(),
                PrintableLogText(active.directory.view()).c_str());
    // erase returns the entry after the removed one, so only the branch that keeps a section steps
    // the iterator itself.
    section = sections.erase(section);
  }
}

void Section::EjectVolume() {
  platform::MountEntry volume;
  if (!platform::FindVolume(platform::NativePath(directory.view()), &volume) ||
      volume.type == platform::DriveType::kFixed) {
    log_message(kLogMain, "Not a removable drive!");
    return;
  }
  // The watch is given up before the first attempt and is not set again here, even when the
  // unmount fails.
  watch_.reset();
  unsigned error = platform::UnmountVolume(volume.mount_point);
  // Only a sharing violation is worth another try; success or a different error ends the loop at
  // once.
  for (int attempt = 1; attempt < kUnmountAttempts && error == platform::ERROR_SHARING_VIOLATION; ++attempt) {
    std::this_thread::sleep_for(kUnmountPause);
    error = platform::UnmountVolume(volume.mount_point);
  }
  if (error == platform::ERROR_SUCCESS) platform::EjectMedium(volume.device);
}

void Section::OnQueueDone() {
  if (completion_eject) EjectVolume();
}
