// LeanProgram: the body of a loop whose parts all take the lean walk
// (GPagePart::IsLean), compiled once into a flat list of steps that one
// function runs for each pass. LeanRun: what a loop's passes share while
// the loop runs, among it the output the passes wrote and the request has
// not been handed yet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "common/page/iterscope.h"
#include "common/page/pagerequest.h"
#include "common/page/scope.h"
#include "common/page/zencompiled.h"

class GFatalExc;
class GPagePart;
class GPageThreadLink;
class GTracer;
struct GPageSegment;
struct ScriptPosition;

// One run of a loop over a lean body. Written text is kept in a buffer of
// its own and handed to the request in larger pieces: before anything that
// may read the request's output or write to it itself (an expression that
// reads another scope than the loop's, the text evaluator, an error's
// handling), when the buffer is full, and whenever the loop asks (Flush).
class LeanRun final : public ZenCallGate {
 public:
  // thread is the calling thread's page link; batch: whether written text
  // may be kept at all (it is written at once otherwise).
  LeanRun(GPageRequest& request, GPageThreadLink& thread, bool batch);
  LeanRun(const LeanRun&) = delete;
  LeanRun& operator=(const LeanRun&) = delete;

  // Hands the kept text to the request.
  void Flush();
  void Write(std::string_view text) {
    if (text.empty()) return;
    if (batch_ && text.size() <= kBatchSize - kept_) {
      std::memcpy(buffer_ + kept_, text.data(), text.size());
      kept_ += text.size();
      return;
    }
    WriteAround(text);
  }
  // Writes the indentation of a line whose expression writes text (see
  // GRequestLink::WriteIndentation): the first of a run goes to the request
  // at once, after the kept text, so that it is kept at the response's
  // start; the others are kept as any text.
  void WriteIndentation(const GStr& blanks) {
    if (blanks.IsEmpty()) return;
    if (indentation_written_) return Write(blanks.view());
    Flush();
    indentation_written_ = true;
    checked_ = false;
    request_.Link().WriteIndentation(blanks);
  }
  // Room for size more bytes of kept text, where a writer may put them
  // before it keeps them (Keep); null when the buffer has no such room or
  // text is not kept.
  char* Room(size_t size) { return batch_ && kBatchSize - kept_ >= size ? buffer_ + kept_ : nullptr; }
  void Keep(size_t size) { kept_ += size; }
  // The answer of the request's CanContinue, which the loop asked: kept
  // (see checked_) and returned.
  bool Checked(bool answer) {
    checked_ = answer;
    return answer;
  }
  // CanContinueInPass, asked again only when something may have changed
  // its answer since it last agreed.
  bool CanContinue() {
    if (!checked_) checked_ = request_.CanContinueInPass();
    return checked_;
  }
  // A built-in is called by a compiled expression: as before the text
  // evaluator (FlushBeforeOthers).
  void BeforeCall() override { FlushBeforeOthers(); }
  // A compiled expression stores a variable: what the lookups hold may be
  // gone.
  void BeforeStore() override { lookups_.Forget(); }

 private:
  friend class LeanProgram;

  // A zif's save of the condition flag, and of the position while its
  // zelse children run.
  struct Frame {
    bool condition;
    GPagePart* part;
    int line;
  };
  // Flush before the text evaluator or an error's handling runs: whatever
  // they do may write, change whether the request goes on, and change the
  // variables the lookups hold.
  void FlushBeforeOthers() {
    Flush();
    checked_ = false;
    lookups_.Forget();
  }
  // Write for text that the buffer does not take (or without batching).
  void WriteAround(std::string_view text);
  // Puts the condition of the zif frames above depth back, as their ends
  // would have.
  void UnwindTo(size_t depth);

  static constexpr size_t kBatchSize = 4096;

  GPageRequest& request_;
  GScopeStack& scopes_;
  ScriptPosition& position_;
  GTracer* tracer_;
  bool batch_;
  // Whether the request's answer to CanContinueInPass is known to be yes:
  // only a write to the request, or what the text evaluator and error
  // handling do, can change it (an abort from another thread is seen at the
  // loop's next full check, a few passes later).
  bool checked_ = false;
  size_t kept_ = 0;
  // Whether the run has written an indentation to the request itself.
  bool indentation_written_ = false;
  // What the passes' expressions found in the loop's scope.
  GLoopLookups lookups_;
  // The step being run, for the error handling.
  size_t at_ = 0;
  std::vector<Frame> frames_;
  char buffer_[kBatchSize];
};

class LeanProgram {
 public:
  // The program of body's children and own text (body must be lean).
  explicit LeanProgram(GPagePart& body);
  LeanProgram(const LeanProgram&) = delete;
  LeanProgram& operator=(const LeanProgram&) = delete;

  // The passes of a zrepeat over the body, the loop's scope on top: while
  // more (the last First or Next agreed), the request goes on, its error
  // level is at most kLoopErrorLevel and the scope allows another pass by
  // limit. Each pass starts from the calling thread's position and goes
  // back to it. counted: the scope is a GIterScope itself (a count loop),
  // not a walk's. A pass neither waits nor reads the clock: the clock is
  // refreshed and the server asked every kLeanPassesPerCheck passes, when
  // the kept text is also handed on; a failed write is seen when the text
  // is handed on, an abort from another thread at the next full check.
  void RunPasses(GPageRequest& request, GPageThreadLink& thread, GIterScope& scope, bool more,
                 GIterScope::Limit limit, bool counted) const;

 private:
  class Builder;

  enum class Kind : uint8_t {
    kChild,            // stop: jump; position, trace line, self-check of part
    kChildWhen,        // kChild of a zif without zelse, then its condition:
                       // false: branch (no frame)
    kIf,               // the condition of the zif part; false: jump
    kElse,             // condition true: jump
    kSavePosition,     // into the newest frame
    kRestorePosition,  // from the newest frame
    kEndIf,            // the condition from the newest frame, which ends; jump
    kOwnText,          // position at part's end; stop: jump; self-check
    kSpan,             // literal text
    kSegment,          // a "$"-expression of part's text
  };

  // Where an error raised by a step is offered: by owner (for child, which
  // the position names; null for owner's own text), with the zif frames
  // that were open when the region began, going on at resume.
  struct Region {
    GPagePart* owner;
    GPagePart* child;
    size_t depth;
    size_t resume;
  };

  struct Step {
    Kind kind;
    // Flush the kept text first (the expression reads another scope).
    bool flush_first = false;
    // Of a segment: a number's text may be made where the kept text goes
    // on (nothing goes before it, and no built-in hands the kept text on).
    bool text_in_place = false;
    int mode = 0;
    GPagePart* part = nullptr;
    const GPagePart* owner = nullptr;
    size_t jump = 0;
    size_t branch = 0;
    // Of a span: the text; of a segment: the segment.
    std::string_view text;
    const GPageSegment* segment = nullptr;
    const ZenCompiled* compiled = nullptr;
    // The region its errors go to; kNoRegion: they leave the pass.
    size_t region;
  };
  static constexpr size_t kNoRegion = SIZE_MAX;

  // Lean passes between two full CanContinue checks of a loop.
  static constexpr uint32_t kLeanPassesPerCheck = 64;

  // One pass, as the general walk generates the body's children and own
  // text: each child's position, trace line and self-check, whether the
  // request goes on before each (LeanRun::CanContinue), the zif conditions
  // and the writes, and every error offered where the general walk offers
  // it (and the walk resumed where it would).
  [[gnu::always_inline]] void RunPass(LeanRun& run) const;
  // Runs from step at to the end; returns the end. (It and the steps'
  // helpers are inlined into RunPass, and RunPass into RunPasses: a loop's
  // passes are one function.)
  [[gnu::always_inline]] size_t RunSteps(LeanRun& run, size_t at) const;
  // The error being handled (call only inside its catch), raised at the
  // step run.at_: offered by its region; returns where to go on, rethrows
  // when it leaves the pass.
  size_t Recover(LeanRun& run, GFatalExc* error) const;
  [[gnu::always_inline]] bool Holds(LeanRun& run, const Step& step) const;
  [[gnu::always_inline]] void WriteSegment(LeanRun& run, const Step& step) const;

  std::vector<Step> steps_;
  // The number of steps (asked every step).
  size_t end_ = 0;
  std::vector<Region> regions_;
  // The deepest nesting of zif frames.
  size_t depth_ = 0;
};
