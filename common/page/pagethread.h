// GPageThreadLink: what the page language asks of the calling thread's
// engine context (which lives above it and implements the link): its pool of
// expression lexers and its script position (current page part, line, the
// eval and expand flags) with the saved call frames that error texts name.
// CallFrameGuard ties a call frame to a block.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "common/base/errmsg.h"
#include "common/base/refptr.h"
#include "common/page/lexerpool.h"

class GCacheObj;
class GDateTime;
class GPagePart;

// The script position a page walk keeps on its thread: the part being
// generated and the line. Written and read by the thread itself on every
// part (relaxed atomics; no other thread follows the part pointer).
struct ScriptPosition {
  std::atomic<GPagePart*> part{nullptr};
  std::atomic<int> line{-1};

  void Set(GPagePart* at, int at_line) {
    part.store(at, std::memory_order_relaxed);
    line.store(at_line, std::memory_order_relaxed);
  }
};

class GPageThreadLink {
 public:
  // The calling thread's engine context, made when missing if create is
  // set; null while no engine context serves threads.
  static GPageThreadLink* Current(bool create);
  // The calling thread's context, made when missing; asserted present.
  static GPageThreadLink* Required();

  // A lexer of the thread's pool (see ZenLexerPool).
  virtual ZenLexer* GetLexer() = 0;
  virtual void ReleaseLexer(ZenLexer* lexer) = 0;

  // Saves the script position as a call frame and starts a new one: the
  // frame's location is text when given, else the current position text;
  // with neither nothing is pushed and the result is false. The frame is
  // printed after prefix ("at ", "from template call at "); a barrier frame
  // ends the printed call stack.
  virtual bool PushCallFrame(const char* prefix, const char* text, bool barrier) = 0;
  // Whether the thread has a position text, so that a frame without a text
  // of its own would be pushed.
  virtual bool HasPositionText() const = 0;
  // Restores the line, part and flags the newest frame saved and drops it.
  virtual void PopCallFrame() = 0;
  // PushCallFrame for the passes of a loop (see LoopFrameGuard): the frame's
  // prefix is PassFramePrefix(tag, counter), put together when the call
  // stack is printed. Answers the frame's pass counter, which the thread
  // stores the next pass into while the frame is the newest (null when
  // nothing was pushed).
  virtual std::atomic<int>* PushPassFrame(const char* tag, int counter) = 0;

  // The thread's script position, for walks that set it on every part;
  // the accessors below read and write the same.
  virtual ScriptPosition& Position() = 0;
  // The current script line (-1: none) and where it lies.
  virtual int GetLine() const = 0;
  virtual void SetLine(int line) = 0;
  virtual void SetInEval(bool in_eval) = 0;
  virtual void SetInExpand(bool in_expand) = 0;
  // Sets the page part being generated (null: none) and returns it.
  virtual GPagePart* SetCurrentPart(GPagePart* part) = 0;
  virtual GPagePart* GetCurrentPart() const = 0;
  // The profile of the thread's request: the next running number of a
  // profiled operation, and ticks of the performance counter booked to the
  // operation of name (made with seq when new).
  virtual uint32_t NextProfileSeq() = 0;
  virtual void GetProfNode(uint32_t seq, const GStr& name, int64_t ticks) = 0;

  // The object the thread generates (a page's cached output): declares that
  // it uses the cached object of that name (a plain one made when the cache
  // has none; remembered for the next generator while there is none), gives
  // it an expiry (the earliest wins) and sets its cacheability (a
  // GCacheObj::Cacheable value).
  virtual bool UsesCachedObject(const char* name) = 0;
  virtual void SetGeneratorExpires(const GDateTime& expires) = 0;
  virtual void SetGeneratorOption(int32_t mode) = 0;
  // Makes object the generator (null: none) and returns the previous one,
  // which the caller restores afterwards.
  virtual refptr<GCacheObj> SetGenerator(GCacheObj* object) = 0;
  // Replaces the status text (the activity shown for the thread) and
  // returns the previous one.
  virtual GStr SetStatusText(const GStr& text) = 0;
  // The profile of the thread's request as a report; empty without one.
  virtual GStr PrintProfile() const = 0;

 protected:
  ~GPageThreadLink() = default;
};

// Holds a call frame pushed at construction, when one was pushed, and pops
// it at the end of the block. Nothing happens on a thread without an engine
// context.
class CallFrameGuard {
 public:
  explicit CallFrameGuard(const char* prefix, const char* text = nullptr, bool barrier = false);
  ~CallFrameGuard();
  CallFrameGuard(const CallFrameGuard&) = delete;
  CallFrameGuard& operator=(const CallFrameGuard&) = delete;

  // Whether the guard holds a frame.
  bool HoldsFrame() const { return thread_ != nullptr; }

 private:
  GPageThreadLink* thread_ = nullptr;
};

// The prefix of a loop pass's call frame, "from <tag> iter=<n> at ", in
// buffer (cut to fit it).
std::string_view PassFramePrefix(char (&buffer)[48], const char* tag, int counter);

// The call frame of a loop's pass, prefixed "from <tag> iter=<n> at ": held
// like a CallFrameGuard's. Every pass of a loop makes one, so the prefix is
// only put together when the call stack is printed (PushPassFrame).
class PassFrameGuard {
 public:
  // thread: the calling thread's page link, or null to find it.
  PassFrameGuard(GPageThreadLink* thread, const char* tag, int counter);
  ~PassFrameGuard();
  PassFrameGuard(const PassFrameGuard&) = delete;
  PassFrameGuard& operator=(const PassFrameGuard&) = delete;

 private:
  GPageThreadLink* thread_ = nullptr;
};

// The pass frames of a loop whose passes all start from the same position
// and flags, with nothing between two passes that reads the call stack or
// changes the position text: one frame for the whole loop, pushed when the
// first pass starts (when the thread has a position text), and for each
// pass after it only the frame's counter stored, which is what a frame
// pushed and popped per pass would show, without the lock, the allocation
// and the position resets of each. The caller puts the position back to
// PassLine() after each pass.
class LoopFrameGuard {
 public:
  LoopFrameGuard(GPageThreadLink* thread, const char* tag) : thread_(thread), tag_(tag) {}
  ~LoopFrameGuard();
  LoopFrameGuard(const LoopFrameGuard&) = delete;
  LoopFrameGuard& operator=(const LoopFrameGuard&) = delete;

  void StartPass(int counter) {
    if (counter_) {
      counter_->store(counter, std::memory_order_relaxed);
    } else if (!started_) {
      StartFirstPass(counter);
    }
  }
  // The line each pass starts from: the thread's line once the first pass
  // started (none in a pushed frame, else the loop's own).
  int PassLine() const { return pass_line_; }

 private:
  void StartFirstPass(int counter);

  GPageThreadLink* thread_;
  const char* tag_;
  bool started_ = false;
  std::atomic<int>* counter_ = nullptr;
  int pass_line_ = -1;
};

// "page:line" of the page part the calling thread runs, the page named by
// its path in the application (as every message a page author reads names
// it, never by its file on disk); empty when the thread runs no page part.
GStr PagePosition();

// Evaluates text with a lexer of the calling thread's pool: the value, and
// the evaluation's error in error (null when it succeeded).
refptr<ZenItem> EvaluateOnThread(const char* text, refptr<GErrMsg>& error);
// The same with a compiled form of text run in place of the scanner and the
// parser (see ZenLexerProgram).
refptr<ZenItem> EvaluateOnThread(const GStr& text, const ZenLexerProgram& program, refptr<GErrMsg>& error);

// Keeps the thread's current part and line and puts them back at the end of
// the block, also when an exception leaves it: after an abort they would
// otherwise point into a tree that a reload may free.
class ThreadPositionGuard {
 public:
  explicit ThreadPositionGuard(GPageThreadLink* thread)
      : thread_(thread), part_(thread->GetCurrentPart()), line_(thread->GetLine()) {}
  ~ThreadPositionGuard() {
    thread_->SetCurrentPart(part_);
    thread_->SetLine(line_);
  }
  ThreadPositionGuard(const ThreadPositionGuard&) = delete;
  ThreadPositionGuard& operator=(const ThreadPositionGuard&) = delete;

 private:
  GPageThreadLink* thread_;
  GPagePart* part_;
  int line_;
};
