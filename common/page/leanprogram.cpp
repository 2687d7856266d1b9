// The lean program of a loop body: its compilation from the parts (the
// order of the general walk laid out flat, with the regions in which the
// walk's parts catch errors) and the function that runs one pass of it.
#include "common/page/leanprogram.h"

#include <algorithm>
#include <cstring>

#include "common/base/exceptions.h"
#include "common/base/threadstate.h"
#include "common/base/tracer.h"
#include "common/base/zendata.h"
#include "common/page/interpolate.h"
#include "common/page/pagepart.h"
#include "common/page/pagerequest.h"
#include "common/page/pagethread.h"
#include "common/page/zcondtags.h"
#include "common/page/zencompiled.h"

LeanRun::LeanRun(GPageRequest& request, GPageThreadLink& thread, bool batch)
    : request_(request),
      scopes_(request.Scopes()),
      position_(thread.Position()),
      tracer_(GPagePart::LineTracer(GThreadState::Current(false))),
      batch_(batch) {}

void LeanRun::Flush() {
  if (kept_ == 0) return;
  const size_t kept = kept_;
  kept_ = 0;
  checked_ = false;
  request_.Link().Write(buffer_, static_cast<long>(kept));
}

void LeanRun::WriteAround(std::string_view text) {
  Flush();
  if (batch_ && text.size() < kBatchSize) {
    std::memcpy(buffer_, text.data(), text.size());
    kept_ = text.size();
    return;
  }
  checked_ = false;
  request_.Link().Write(text.data(), static_cast<long>(text.size()));
}

void LeanRun::UnwindTo(size_t depth) {
  if (frames_.size() <= depth) return;
  request_.SetCondition(frames_[depth].condition);
  frames_.resize(depth);
}

// Lays out the parts in the order the general walk visits them. A part's
// body is its children, each behind a kChild step and inside a region of
// the part, then its own text inside another. A zif's true branch is its
// body; its false branch visits only its zelse children, whose errors its
// parent catches.
class LeanProgram::Builder {
 public:
  explicit Builder(LeanProgram& program) : program_(program) {}

  // The body of part; loop: the loop's own, which the loop restores the
  // position after, and which its parent checked on entry in this run.
  void Body(GPagePart& part, bool loop = false) {
    std::vector<size_t> stops;
    for (const auto& child : part.GetChildren()) {
      const size_t region = OpenRegion(&part, child.get());
      stops.push_back(Add(Kind::kChild, child.get(), &part));
      Lean(*child);
      CloseRegion(region);
    }
    if (loop && part.GetText().IsEmpty()) {
      // Without a text, the position it sets is put back at once and its
      // self-check was made when the loop was entered.
      for (const size_t stop : stops) program_.steps_[stop].jump = program_.steps_.size();
      return;
    }
    // The part's self-check, which the general walk makes after the own
    // text, is made as the text begins: writing the text changes nothing it
    // checks.
    const size_t own_text = Add(Kind::kOwnText, &part, part.GetParent());
    for (const size_t stop : stops) program_.steps_[stop].jump = own_text;
    const size_t region = OpenRegion(&part, nullptr);
    Text(part);
    CloseRegion(region);
    program_.steps_[own_text].jump = program_.steps_.size();
  }

 private:
  size_t Add(Kind kind, GPagePart* part, const GPagePart* owner) {
    Step step{};
    step.kind = kind;
    step.part = part;
    step.owner = owner;
    step.region = region_;
    program_.steps_.push_back(step);
    return program_.steps_.size() - 1;
  }

  size_t OpenRegion(GPagePart* owner, GPagePart* child) {
    const size_t outer = region_;
    region_ = program_.regions_.size();
    program_.regions_.push_back(Region{owner, child, depth_, 0});
    return outer;
  }

  // Ends the newest region: its errors resume after it.
  void CloseRegion(size_t outer) {
    program_.regions_[region_].resume = program_.steps_.size();
    region_ = outer;
  }

  void Lean(GPagePart& part) {
    if (auto* zif = dynamic_cast<ZIf*>(&part)) return If(*zif);
    if (dynamic_cast<ZElse*>(&part)) {
      const size_t test = Add(Kind::kElse, &part, nullptr);
      Body(part);
      program_.steps_[test].jump = program_.steps_.size();
      return;
    }
    Body(part);
  }

  void If(ZIf& zif) {
    const bool has_else = std::any_of(zif.GetChildren().begin(), zif.GetChildren().end(),
                                      [](const auto& child) { return dynamic_cast<ZElse*>(child.get()); });
    if (!has_else) {
      // Only a zif's own zelse children read the condition flag, which the
      // zif puts back when it ends: without them the flag is left alone, and
      // the condition is tested by the step that enters the zif.
      const size_t test = program_.steps_.size() - 1;
      program_.steps_[test].kind = Kind::kChildWhen;
      program_.steps_[test].compiled = zif.Condition();
      program_.steps_[test].flush_first = !zif.Condition()->ReadsOnlyTopScope();
      Body(zif);
      program_.steps_[test].branch = program_.steps_.size();
      return;
    }
    const size_t test = Add(Kind::kIf, &zif, nullptr);
    program_.steps_[test].compiled = zif.Condition();
    program_.steps_[test].flush_first = !zif.Condition()->ReadsOnlyTopScope();
    ++depth_;
    program_.depth_ = std::max(program_.depth_, depth_);
    Body(zif);
    // The true branch ends its frame and goes on after the false branch.
    const size_t true_end = Add(Kind::kEndIf, &zif, nullptr);
    program_.steps_[test].jump = program_.steps_.size();
    std::vector<size_t> stops;
    for (const auto& child : zif.GetChildren()) {
      if (!dynamic_cast<ZElse*>(child.get())) continue;
      if (stops.empty()) Add(Kind::kSavePosition, &zif, nullptr);
      stops.push_back(Add(Kind::kChild, child.get(), &zif));
      Lean(*child);
    }
    if (!stops.empty()) {
      const size_t restore = Add(Kind::kRestorePosition, &zif, nullptr);
      for (const size_t stop : stops) program_.steps_[stop].jump = restore;
    }
    const size_t false_end = Add(Kind::kEndIf, &zif, nullptr);
    program_.steps_[false_end].jump = false_end + 1;
    program_.steps_[true_end].jump = false_end + 1;
    --depth_;
  }

  // The own text of part as WriteText writes it: the spans between its
  // segments and each segment that is not an escaped "\$".
  void Text(GPagePart& part) {
    const GStr& text = part.GetText();
    const int mode = part.has_segments_ ? ParseEscapeMode(part.GetDefaultQuoting()) : 0;
    size_t written = 0;
    for (const GPageSegment* segment = part.segments_.next.get(); segment; segment = segment->next.get()) {
      Span(part, text, written, static_cast<size_t>(segment->start));
      if (text[segment->dollar_position] != '\\') {
        const size_t step = Add(Kind::kSegment, &part, nullptr);
        program_.steps_[step].segment = segment;
        program_.steps_[step].compiled = segment->compiled.get();
        program_.steps_[step].mode = mode;
        program_.steps_[step].flush_first = !segment->compiled->ReadsOnlyTopScope();
        program_.steps_[step].text_in_place =
            segment->prefix.IsEmpty() && segment->indent.IsEmpty() && !segment->compiled->CallsBuiltIns();
      }
      written = static_cast<size_t>(segment->end);
    }
    Span(part, text, written, text.GetLength());
  }

  void Span(GPagePart& part, const GStr& text, size_t begin, size_t end) {
    if (end <= begin) return;
    const size_t step = Add(Kind::kSpan, &part, nullptr);
    program_.steps_[step].text = text.view().substr(begin, end - begin);
  }

  LeanProgram& program_;
  size_t region_ = kNoRegion;
  size_t depth_ = 0;
};

LeanProgram::LeanProgram(GPagePart& body) {
  Builder(*this).Body(body, true);
  end_ = steps_.size();
}

inline size_t LeanProgram::RunSteps(LeanRun& run, size_t at) const {
  GPageRequest& request = run.request_;
  ScriptPosition& position = run.position_;
  const Step* const steps = steps_.data();
  while (at < end_) {
    const Step& step = steps[at];
    run.at_ = at;
    switch (step.kind) {
      case Kind::kChild:
      case Kind::kChildWhen:
        if (!run.CanContinue()) {
          at = step.jump;
          continue;
        }
        GPagePart::EnterChild(position, run.tracer_, step.owner, *step.part);
        if (step.kind == Kind::kChildWhen && !Holds(run, step)) {
          at = step.branch;
          continue;
        }
        break;
      case Kind::kIf: {
        const bool outcome = Holds(run, step);
        run.frames_.push_back(LeanRun::Frame{request.GetCondition(), nullptr, 0});
        request.SetCondition(outcome);
        if (!outcome) {
          at = step.jump;
          continue;
        }
        break;
      }
      case Kind::kElse:
        if (request.GetCondition()) {
          at = step.jump;
          continue;
        }
        break;
      case Kind::kSavePosition:
        run.frames_.back().part = position.part.load(std::memory_order_relaxed);
        run.frames_.back().line = position.line.load(std::memory_order_relaxed);
        break;
      case Kind::kRestorePosition: position.Set(run.frames_.back().part, run.frames_.back().line); break;
      case Kind::kEndIf:
        request.SetCondition(run.frames_.back().condition);
        run.frames_.pop_back();
        at = step.jump;
        continue;
      case Kind::kOwnText:
        position.Set(step.part, step.part->GetEndLine());
        if (!run.CanContinue()) {
          at = step.jump;
          continue;
        }
        step.part->CheckOnEntry(step.owner);
        break;
      case Kind::kSpan: run.Write(step.text); break;
      case Kind::kSegment:
        position.line.store(step.segment->line, std::memory_order_relaxed);
        WriteSegment(run, step);
        break;
    }
    ++at;
  }
  return at;
}

size_t LeanProgram::Recover(LeanRun& run, GFatalExc* error) const {
  const size_t index = steps_[run.at_].region;
  if (index == kNoRegion) throw;
  const Region& region = regions_[index];
  // The text written before the error goes first: the request's handling
  // may write (an error handler's page) or end the output.
  run.FlushBeforeOthers();
  if (region.child) run.position_.Set(region.child, region.child->GetBeginLine());
  run.UnwindTo(region.depth);
  // Rethrows what the request does not accept, or what was offered before.
  region.owner->OfferError(run.request_, error);
  return region.resume;
}

inline bool LeanProgram::Holds(LeanRun& run, const Step& step) const {
  if (step.flush_first) run.Flush();
  ZenCompiledValue condition;
  const ZenCompiledOutcome outcome = step.compiled->Evaluate(run.scopes_, condition, &run.lookups_, &run);
  if (outcome == ZenCompiledOutcome::kValue && condition.type == ZEN_BOOL) return condition.number != 0;
  const ZIf& zif = *static_cast<const ZIf*>(step.part);
  if (outcome != ZenCompiledOutcome::kDeclined) return zif.HoldsBy(outcome, condition);
  run.FlushBeforeOthers();
  return zif.HoldsByText();
}

inline void LeanProgram::WriteSegment(LeanRun& run, const Step& step) const {
  if (step.flush_first) run.Flush();
  const GPageSegment& segment = *step.segment;
  // A number's text is made where the kept text goes on, when the step
  // allows it and there is room.
  char own[ZenCompiled::kTextRoom];
  char* const room = step.text_in_place ? run.Room(ZenCompiled::kTextRoom) : nullptr;
  ZenCompiledValue value;
  GStr written;
  std::string_view text;
  const ZenCompiledOutcome outcome =
      segment.CompiledText(run.scopes_, step.mode, value, room ? room : own, written, &text, &run.lookups_, &run);
  if (outcome == ZenCompiledOutcome::kError) RaiseDollarError(value.error.get(), DollarErrors::kFatal);
  if (outcome == ZenCompiledOutcome::kValue) {
    if (text.empty()) {
      run.Write(segment.indent.view());
      return;
    }
    if (text.data() == room) {
      run.Keep(text.size());
    } else {
      run.WriteIndentation(segment.prefix.IsEmpty() ? segment.indent : segment.prefix);
      run.Write(text);
    }
    run.Write(segment.suffix.view());
    return;
  }
  run.FlushBeforeOthers();
  step.part->WriteSegmentSlowly(run.request_, segment, step.mode);
}

inline void LeanProgram::RunPass(LeanRun& run) const {
  run.lookups_.Validate(run.scopes_);
  size_t at = 0;
  try {
    while (at < end_) {
      try {
        at = RunSteps(run, at);
      } catch (GFatalExc* error) {
        at = Recover(run, error);
      }
    }
  } catch (...) {
    run.UnwindTo(0);
    throw;
  }
}

void LeanProgram::RunPasses(GPageRequest& request, GPageThreadLink& thread, GIterScope& scope, bool more,
                            GIterScope::Limit limit, bool counted) const {
  // The text is kept across passes only when the next pass starts without
  // an evaluation (a count loop without itercond) and the loop's scope is
  // its own (no alias to another scope).
  LeanRun run(request, thread, !scope.GetAlias());
  run.frames_.reserve(depth_);
  const bool keep_across_passes = counted && !scope.HasIterCond();
  uint32_t passes = 0;
  const auto can_continue = [&] {
    if (passes++ % kLeanPassesPerCheck != 0) return run.CanContinue();
    run.Flush();
    return run.Checked(request.CanContinue());
  };
  // Nothing a lean pass or a Next without itercond does changes the
  // thread's position text or reads its call stack between passes: the
  // passes then share one call frame, renamed for each. While lines are
  // traced each pass pushes its own, which traces where it starts.
  const bool one_frame = !scope.HasIterCond() && !run.tracer_;
  LoopFrameGuard loop_frame(&thread, "zrepeat");
  // The position each pass starts from and goes back to.
  const ThreadPositionGuard restore(&thread);
  GPagePart* const part = thread.GetCurrentPart();
  const int line = thread.GetLine();
  ScriptPosition& position = thread.Position();
  try {
    while (more && can_continue() && request.GetErrorLevel() <= kLoopErrorLevel && scope.Allows(limit)) {
      if (one_frame) {
        loop_frame.StartPass(scope.GetCounter());
        RunPass(run);
      } else {
        const PassFrameGuard frame(&thread, "zrepeat", scope.GetCounter());
        RunPass(run);
      }
      position.Set(part, one_frame ? loop_frame.PassLine() : line);
      if (!keep_across_passes) run.Flush();
      more = counted ? scope.NextCounted() : scope.Next();
    }
  } catch (...) {
    run.Flush();
    throw;
  }
  run.Flush();
}
