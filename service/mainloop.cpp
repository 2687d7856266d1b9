// The main loop, the pass over the sections, the due-time computation and
// the drive check.
#include "service/mainloop.h"

#include <algorithm>
#include <climits>
#include <ctime>
#include <iterator>
#include <limits>
#include <vector>

#include "common/base/sysutil.h"
#include "platform/clock.h"
#include "platform/netstate.h"
#include "platform/procinfo.h"
#include "platform/winerror.h"
#include "service/svclog.h"

namespace {

// Runs the service on one thread as a cycle of poll and wait. Poll refreshes online_, then
// poll_sections scans the due sections and runs the queues of those with the best effective
// priority; Finish waits and checks the memory load. The halves meet in the sections'
// next_scan_time and next_process_time, from which next_due_time picks the earliest for Wait to
// sleep towards. The stop event, a completion routine or a drive change can end that sleep early.
constexpr int64_t kSecondsPerHour = 3600;
constexpr int64_t kNever = std::numeric_limits<int64_t>::max();
// The due time of a section never scanned: the earliest time, always past.
constexpr int64_t kAtOnce = 1;
// Drives before this letter are not tried again when not ready.
constexpr char kFirstRetriedDrive = 'D';

// Whole seconds of a millisecond time (rounded down).
int64_t Seconds(int64_t ms) { return ms / 1000 - (ms % 1000 < 0 ? 1 : 0); }

}  // namespace

int64_t SystemLoop::NowMs() { return platform::NowMs(); }

bool SystemLoop::GetConnectedState(uint32_t* flags) { return connectivity_.GetConnectedState(flags); }

uint32_t SystemLoop::WaitSlice(uint32_t timeout_ms) {
  return platform::WaitForSingleObjectEx(stop_event_, timeout_ms, true);
}

// detect_drives leaves a drive that is not ready out of drive_mask_, so the masks differ again at
// the next check and the drive is retried without a timer.
bool SystemLoop::DrivesChanged() {
  const uint32_t mask = volumes_.DriveMask();
  return mask != drive_mask_ && detect_drives(mask);
}

bool SystemLoop::detect_drives(uint32_t mask) {
  bool changed = false;
  for (int drive = 0; drive < kDriveLetters; ++drive) {
    const uint32_t bit = 1u << drive;
    const char letter = static_cast<char>('A' + drive);
    const GStr name = GStr::Printf("%c:", letter);
    if ((mask & bit) && !(drive_mask_ & bit)) {
      drive_roots_[drive] = volumes_.DriveRoot(letter).c_str();
      // After 300 failed tries the bit stays in mask, so the drive is stored as present and left
      // alone until its removal sets the counter back to 0.
      if (drive_retries_[drive] >= kMostDriveRetries) continue;
      std::string label;
      const unsigned error = volumes_.GetVolumeLabel(letter, &label);
      if (error == platform::ERROR_SUCCESS) {
        log_message(kLogConnectivity, "Drive %.2s [%s] detected!", name.c_str(), label.c_str());
        start_volume_sections(drive_roots_[drive], GStr(label.c_str()));
        drive_retries_[drive] = 0;
        changed = true;
        continue;
      }
      if (drive_retries_[drive] == 0) {
        log_message(kLogDetails, "Drive %.2s has no volume information: %s", name.c_str(),
                    Win32ErrorText(error).c_str());
      }
      // Clearing the bit in the local mask makes the drive look new next time: with C: stored
      // (0x4) and D: not ready, mask 0xC is stored as 0x4 again. Other errors keep the bit and get
      // no second try.
      if (error == platform::ERROR_NOT_READY && letter >= kFirstRetriedDrive) {
        ++drive_retries_[drive];
        mask &= ~bit;
      }
    } else if (!(mask & bit) && (drive_mask_ & bit)) {
      log_message(kLogConnectivity, "Drive %.2s has been removed!", name.c_str());
      drive_retries_[drive] = 0;
      if (!drive_roots_[drive].IsEmpty()) Section::StopMonitoring(drive_roots_[drive]);
      drive_roots_[drive].Empty();
      changed = true;
    }
  }
  drive_mask_ = mask;
  return changed;
}

bool SystemLoop::GetMemoryLoad(uint32_t* percent) {
  const int64_t now_ms = platform::clock_ms();
  if (memory_read_ms_ == 0 || now_ms - memory_read_ms_ >= kMemoryReadIntervalMs) {
    platform::MemoryStatus status;
    if (!platform::GlobalMemoryStatus(&status)) return false;
    memory_load_ = status.memory_load;
    memory_read_ms_ = now_ms;
  }
  *percent = memory_load_;
  return true;
}

void SystemLoop::LogMemoryStatus() { log_memory_status(); }

void SystemLoop::CloseLogFile() { close_log_file(); }

// The first pass is split so that started runs before a wait that may last ten minutes. The stop
// event is noticed only in WaitUntil, so a pass under way is completed.
void MainLoop::Run(const std::function<void()>& started) {
  if (continue_) {
    const bool sent = Poll();
    if (started) started();
    Finish(sent);
  }
  while (continue_) RunPass();
}

void MainLoop::RunPass() { Finish(Poll()); }

bool MainLoop::Poll() {
  if (log_hour_mark_ == 0) log_hour_mark_ = NextHour(Seconds(system_->NowMs()));
  CheckConnectivity();
  return poll_sections(online_, [this] { return Seconds(system_->NowMs()); });
}

void MainLoop::Finish(bool sent) {
  Wait(sent);
  CheckMemory();
}

uint32_t MainLoop::WaitTime(int64_t due, int64_t now_ms, bool online) {
  if (!online) return kOfflineWaitMs;
  // Tested before the multiplication, which would overflow for kNever. Below it, due 1000 at
  // 997500 ms leaves 2500 ms, and due 997 leaves -500, raised to 300.
  if (due > Seconds(now_ms) + kIdleDueSeconds) return kLongestWaitMs;
  const int64_t left = due * 1000 - now_ms;
  return static_cast<uint32_t>(std::clamp<int64_t>(left, kShortestWaitMs, kLongestWaitMs));
}

void MainLoop::CheckConnectivity() {
  uint32_t flags = 0;
  bool connected = system_->GetConnectedState(&flags);
  if (!connected && (flags & platform::INTERNET_CONNECTION_CONFIGURED)) connected = true;
  if (connected == online_) return;
  online_ = connected;
  if (connected) {
    log_message(kLogConnectivity, "Network connectivity has been detected!");
  } else {
    log_message(kLogConnectivity, "No network connection available. (0x%02X)", flags);
  }
}

// Each turn asks for the due time anew, because a completion routine may have set a section's
// next_scan_time to 0 during the last wait.
void MainLoop::Wait(bool sent) {
  for (;;) {
    const int64_t now_ms = system_->NowMs();
    const int64_t now = Seconds(now_ms);
    int64_t due = next_due_time(online_);
    if (due == 0) due = now + kIdleDueSeconds;
    // After a pass that sent a file the next pass follows at once: the
    // slice of no time still sees the stop event, runs the completion
    // routines and checks the drives.
    const uint32_t wait_ms = sent ? 0 : WaitTime(due, now_ms, online_);
    log_message(kLogWaits, "About to sleep for %.1lf seconds", wait_ms / 1000.0);
    if (wait_ms >= kLogCloseWaitMs || now >= log_hour_mark_) {
      system_->CloseLogFile();
      log_hour_mark_ = NextHour(now);
    }

    GStr reason;
    // The deadline drops part seconds: at 10200 ms with due 12 the wait is 1800 ms but the
    // deadline 11, so the first slice, over at about 11200 ms, ends it and the next pass waits for
    // the rest.
    const uint32_t result = WaitUntil(now + wait_ms / 1000, wait_ms, &reason);
    log_message(kLogFinest, "Sleeping ended due to %s", reason.c_str());
    // A completion routine that ran before the due time starts a new wait,
    // not a new pass.
    if (result == platform::kWaitIoCompletion && Seconds(system_->NowMs()) < due) continue;
    return;
  }
}

uint32_t MainLoop::WaitUntil(int64_t deadline, uint32_t wait_ms, GStr* reason) {
  for (;;) {
    const uint32_t result = system_->WaitSlice(std::min(wait_ms, kSliceMs));
    const int64_t now = Seconds(system_->NowMs());
    if (result == platform::kWaitObject0) {
      continue_ = false;
      *reason = "app exit";
      return result;
    }
    if (result != platform::kWaitTimeout) {
      *reason = GStr::Printf("other reason (%d)", static_cast<int>(result));
      return result;
    }
    // DrivesChanged stands first so that the drives are checked even after the slice that reaches
    // the deadline.
    if (system_->DrivesChanged() || now >= deadline) {
      *reason = "timeout";
      return result;
    }
  }
}

// memory_report_level_ is a high-water mark: loads of 96, 96 and 97 log twice, and only a fall
// below 80 brings it back to 95.
void MainLoop::CheckMemory() {
  uint32_t load = 0;
  if (!system_->GetMemoryLoad(&load)) return;
  if (load > memory_report_level_) {
    memory_report_level_ = load;
    system_->LogMemoryStatus();
  }
  if (load < kMemoryCalmLoad) memory_report_level_ = kMemoryReportStart;
}

// 14:20:05 local time, less 20 minutes and 5 seconds, plus an hour gives 15:00:00. Without a local
// time the full hours of UTC are used.
int64_t MainLoop::NextHour(int64_t now) {
  struct tm local;
  if (!platform::LocalTime(now, &local)) return (now / kSecondsPerHour + 1) * kSecondsPerHour;
  return now - local.tm_min * 60 - local.tm_sec + kSecondsPerHour;
}

// Being overdue raises the priority: with priority 5 and a divisor of 60, a process time 180 s
// ahead gives 2, one 180 s past gives 8.
int effective_priority(const Section& section, int64_t now) {
  if (section.wait_lowers_priority == 0 || section.next_process_time == 0) return section.priority;
  const int64_t lowered = (section.next_process_time - now) / section.wait_lowers_priority;
  return static_cast<int>(std::clamp<int64_t>(section.priority - lowered, INT_MIN, INT_MAX));
}

// A next_process_time of 0 means unset and is passed over, while a next_scan_time of 0 means at
// once and counts as due soon.
void close_idle_connections(Section& section, int64_t now) {
  int64_t next = section.next_scan_time;
  if (section.next_process_time != 0 && section.next_process_time < next) next = section.next_process_time;
  const bool due_soon = next - now < kIdleConnectionSeconds;
  section.CloseIdleFtpConnection(due_soon);
  if (!due_soon) section.CloseHttpHandles();
}

bool poll_sections(bool online, const std::function<int64_t()>& clock) {
  const int64_t now = clock();
  SectionList& sections = active_sections();
  // best is fixed before the scans, so files they queue cannot raise it until the next pass. It
  // starts at 0, so a section with a negative effective priority does not send.
  int best = 0;
  for (const auto& section : sections) {
    const int priority = effective_priority(*section, now);
    if (priority > best && section->HasActiveEntry() && (online || section->SendsOffline())) best = priority;
  }
  // The walk starts after the section whose queue run ended the last pass
  // that tried a file, so sections of one priority take turns: one whose
  // queue never empties cannot keep those after it from ever sending.
  auto start = std::find_if(sections.begin(), sections.end(), [](const auto& section) { return section->served_last; });
  // With sections A, B, C and B marked the walk is C, A, B; with C marked, start is the end and
  // the second loop takes the whole list.
  start = start == sections.end() ? sections.begin() : std::next(start);
  std::vector<Section*> walk;
  walk.reserve(sections.size());
  for (auto at = start; at != sections.end(); ++at) walk.push_back(at->get());
  for (auto at = sections.begin(); at != start; ++at) walk.push_back(at->get());

  Section* served = nullptr;
  for (Section* section : walk) {
    if (now >= section->next_scan_time) {
      section->Scan(nullptr);
      section->next_scan_time = section->scan_interval > 0 ? now + section->scan_interval : kNever;
    }
    // Once a queue run tried a file the pass sends no more, but the scans
    // that are due still run: a busy section must not keep the others
    // unscanned and unwatched.
    if (served) continue;
    if (effective_priority(*section, now) == best && (online || section->SendsOffline()) && section->ProcessQueue()) {
      served = section;
    }
    close_idle_connections(*section, clock());
  }
  if (!served) return false;
  for (const auto& section : sections) section->served_last = section.get() == served;
  // A run that tried a file but sent none gives false, so an ordinary wait follows instead of the
  // next pass at once.
  return served->sent_in_last_run;
}

// consider drops 0 as unset, so a scan time of 0 is passed as 1, which no other time can undercut.
int64_t next_due_time(bool online) {
  int64_t due = 0;
  const auto consider = [&due](int64_t time) {
    if (time > 0 && (due == 0 || time < due)) due = time;
  };
  for (const auto& section : active_sections()) {
    if (online || section->SendsOffline()) consider(section->next_process_time);
    consider(section->next_scan_time == 0 ? kAtOnce : section->next_scan_time);
  }
  return due;
}
