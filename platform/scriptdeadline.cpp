// The deadline of the script code running on the calling thread.
#include "platform/scriptdeadline.h"

#include <algorithm>

namespace platform {

namespace {

// The innermost running deadline of the thread.
thread_local ScriptDeadline* t_innermost_deadline = nullptr;

}  // namespace

ScriptDeadline::ScriptDeadline(std::chrono::steady_clock::time_point at) : at_(at), outer_(t_innermost_deadline) {
  if (outer_) at_ = std::min(at_, outer_->at_);
  t_innermost_deadline = this;
}

ScriptDeadline::~ScriptDeadline() { t_innermost_deadline = outer_; }

std::optional<std::chrono::milliseconds> ScriptDeadline::TimeLeft() {
  if (!t_innermost_deadline) return std::nullopt;
  const auto left = t_innermost_deadline->at_ - std::chrono::steady_clock::now();
  return std::max(std::chrono::ceil<std::chrono::milliseconds>(left), std::chrono::milliseconds(0));
}

}  // namespace platform
