// The function tracer: line formats, the close-and-rename cycle, the depth
// limit, destination names, the timed flush and the self-checks.
#include "common/base/tracer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "common/base/exceptions.h"
#include "tests/base/trace_fixture.h"
#include "tests/temp_dir.h"

// Reaches into the tracer's guarded state to hold its lock and to damage
// its fields as a stray write would.
class GTracerTestPeer {
 public:
  // Lets a test hold the tracer's own mutex, so that a call from another thread has to wait for
  // it.
  static std::recursive_mutex& Lock(GTracer& tracer) { return tracer._lock; }
  static uint32_t& Flags(GTracer& tracer) { return tracer._f.flags; }
  static GStr& Note(GTracer& tracer) { return tracer._note; }
  // Takes the present fields as the reference for later checks, so a changed value no longer
  // counts as damage. Without it, the next call that checks the fields raises W012.
  static void Renew(GTracer& tracer) { tracer.Backup(); }
  static int16_t& Level(GTraceScope& scope) { return scope._f.level; }
  // With a renewed copy, a false level passes the scope's own check and is left for the stack walk
  // to find.
  static void Renew(GTraceScope& scope) { scope.Backup(); }
};

namespace {

using testing_support::ReadFile;

// A tracer of the calling thread with the engine's trace options set to
// flags (a tracer takes the engine's options again after each trace).
class TracerTest : public TraceTest {
 protected:
  GTracer* MakeTracer(uint32_t flags) {
    // The options go to the engine first, because the new tracer starts with them. tracer_ is then
    // overwritten without a release, so a test that makes a second tracer must release the first
    // one itself.
    global_->SetTraceOptions(flags);
    tracer_ = new GTracer(GThread::Current(true));
    return tracer_;
  }

  // Releases the tracer before the base fixture tears down. A test that has released its tracer
  // itself must null or replace tracer_, or it would be released twice here.
  void TearDown() override {
    if (tracer_) tracer_->Release();
    TraceTest::TearDown();
  }

  long ThreadId() const { return GThread::Current(true)->GetThreadId(); }
  std::string Trace(int digit, const char* ext) const { return TraceFile(ThreadId(), digit, ext); }

  // Runs one outermost scope with a nested one and free lines.
  void OneTrace(GTracer* tracer) {
    // This scope closes last, when the function returns. That brings the depth to 0 and ends the
    // trace, so the caller can read the file under its final name.
    GTraceScope outer(tracer, "Outer::Run", "id=%d", 7);
    outer.Printf("value %s", "x");
    {
      GTraceScope inner(tracer, "Inner::Step");
      tracer->PrintLine("plain");
    }
  }

  // The code of a caught engine exception.
  static GStr Code(GFatalExc* error) { return error->GetMessage()->GetCode(); }

  GTracer* tracer_ = nullptr;
};

// 0x0001 writes entry and exit lines, 0x0002 adds the arguments in parentheses, 0x0004 lets a
// scope's Printf through and 0x0008 the tracer's PrintLine. The indent is one space per open scope
// even when no scope lines are written: with 0x0008 alone, "plain" still has two spaces.
TEST_F(TracerTest, OptionBitsChooseTheLinesWritten) {
  struct Case {
    uint32_t flags;
    const char* text;
  } cases[] = {
      {0x0001, "+Outer::Run\n +Inner::Step\n -Inner::Step\n-Outer::Run\n"},
      {0x0003, "+Outer::Run(id=7)\n +Inner::Step\n -Inner::Step\n-Outer::Run\n"},
      {0x0005, "+Outer::Run\n value x\n +Inner::Step\n -Inner::Step\n-Outer::Run\n"},
      {0x000F, "+Outer::Run(id=7)\n value x\n +Inner::Step\n  plain\n -Inner::Step\n-Outer::Run\n"},
      {0x0008, "  plain\n"},
  };
  for (const Case& c : cases) {
    GTracer* tracer = MakeTracer(c.flags);
    OneTrace(tracer);
    // A new tracer starts at digit 0, so each round reads the same name and finds its own text in
    // place of the last round's.
    EXPECT_EQ(ReadFile(Trace(0, "old")), c.text) << std::hex << c.flags;
    tracer->Release();
    tracer_ = nullptr;
  }
}

TEST_F(TracerTest, WithoutFlagsOrLogDirectoryNoFileIsWritten) {
  GTracer* tracer = MakeTracer(0);
  OneTrace(tracer);
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
  tracer->Release();

  // The log directory is cleared before the next tracer is made. With all four line options on,
  // the missing directory alone has to keep files away, while scopes are still counted down to 0.
  global_->SetLogDirectory("");
  tracer_ = MakeTracer(0x000F);
  EXPECT_EQ(tracer_->GetFileName(), "");
  OneTrace(tracer_);
  EXPECT_EQ(tracer_->GetDepth(), 0);
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

TEST_F(TracerTest, TimedLinesCarryMillisecondsAndDurations) {
  // 0x0105 is scope lines (0x0001), free lines (0x0004) and timing (0x0100).
  GTracer* tracer = MakeTracer(0x0105);
  {
    GTraceScope outer(tracer, "Outer::Run");
    GTraceScope inner(tracer, "Inner::Step");
    inner.Printf("free");
  }
  // Each line starts with a number padded with spaces to four places and a colon; the indent
  // follows the colon. Only exit lines carry a duration, with two decimals.
  const std::regex expected(
      "[ 0-9]{3}[0-9]:\\+Outer::Run\n"
      "[ 0-9]{3}[0-9]: \\+Inner::Step\n"
      "[ 0-9]{3}[0-9]:  free\n"
      "[ 0-9]{3}[0-9]: -Inner::Step - duration [0-9]+\\.[0-9]{2} ms\n"
      "[ 0-9]{3}[0-9]:-Outer::Run - duration [0-9]+\\.[0-9]{2} ms\n");
  const std::string text = ReadFile(Trace(0, "old"));
  EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

TEST_F(TracerTest, NoteEndsTheTraceAndIsEmptiedAfterIt) {
  GTracer* tracer = MakeTracer(0x0001);
  {
    GTraceScope scope(tracer, "A::B");
    tracer->SetNote("first ");
    tracer->SetNote("second");
  }
  // Successive notes are joined. The text follows two blank lines after the last exit line and
  // gets no newline of its own.
  EXPECT_EQ(ReadFile(Trace(0, "old")), "+A::B\n-A::B\n\n\nfirst second");
  { GTraceScope scope(tracer, "A::B"); }
  EXPECT_EQ(ReadFile(Trace(1, "old")), "+A::B\n-A::B\n");
}

TEST_F(TracerTest, TracesCycleThroughTenFilesAndKeptOnesEndAsErr) {
  GTracer* tracer = MakeTracer(0x0003);
  for (int i = 0; i < 10; ++i) {
    // The name of the next trace is known before its scope opens. The file has the "trc" ending
    // only while the trace runs and becomes "old" when the scope closes at the end of the pass.
    EXPECT_EQ(std::string(tracer->GetFileName().view()), Trace(i, "trc"));
    GTraceScope scope(tracer, "Loop::Pass", "%d", i);
    EXPECT_TRUE(Exists(Trace(i, "trc")));
  }
  for (int i = 0; i < 10; ++i) {
    EXPECT_FALSE(Exists(Trace(i, "trc"))) << i;
    EXPECT_EQ(ReadFile(Trace(i, "old")), GStr::Printf("+Loop::Pass(%d)\n-Loop::Pass\n", i).c_str());
  }
  // The eleventh trace is digit 0 again and replaces the old one there.
  EXPECT_EQ(std::string(tracer->GetFileName().view()), Trace(0, "trc"));
  {
    GTraceScope scope(tracer, "Loop::Again");
    EXPECT_EQ(tracer->MarkKeep(), "");
  }
  EXPECT_EQ(ReadFile(Trace(0, "err")), "+Loop::Again\n-Loop::Again\n");
  // The kept trace went to "err", so the "old" file of digit 0 still holds the text of the first
  // pass.
  EXPECT_EQ(ReadFile(Trace(0, "old")), "+Loop::Pass(0)\n-Loop::Pass\n");
  // Keeping lasts one trace only.
  { GTraceScope scope(tracer, "Loop::Last"); }
  EXPECT_EQ(ReadFile(Trace(1, "old")), "+Loop::Last\n-Loop::Last\n");
}

TEST_F(TracerTest, ChosenDestinationNamesAndTheirFallbacks) {
  GTracer* tracer = MakeTracer(0x0001);
  {
    GTraceScope scope(tracer, "A::B");
    tracer->SetFileName("stuck.trc");
  }
  EXPECT_EQ(ReadFile(dir_ + "/stuck.trc"), "+A::B\n-A::B\n");
  // A trace with a chosen destination is moved there and leaves no "old" file under its digit.
  EXPECT_FALSE(Exists(Trace(0, "old")));

  // A destination that exists is replaced; one that cannot be deleted (a
  // directory) gives way to "base(n).ext", counted from the name without
  // its own "(n)"; a name without extension gets "txt".
  struct Case {
    const char* name;
    // Path turned into a directory before the trace, or null for none. The cases build on each
    // other: busy.trc is still a directory in the third case, so blocking busy(1).trc as well
    // leads to busy(2).trc. In the last case "sub/x" only serves to create the folder sub.
    const char* blocked;
    const char* result;
  } cases[] = {
      {"stuck.trc", nullptr, "stuck.trc"},
      {"busy.trc", "busy.trc", "busy(1).trc"},
      {"busy.trc", "busy(1).trc", "busy(2).trc"},
      {"copy(3).log", "copy(3).log", "copy(1).log"},
      {"plain", "plain", "plain(1).txt"},
      {"sub\\inner.trc", "sub/x", "sub/inner.trc"},
  };
  for (const Case& c : cases) {
    if (c.blocked) {
      const std::string blocked = dir_ + "/" + c.blocked;
      // An earlier case may have left a trace file at this path, and a directory cannot be created
      // over a file. The "inside" entry then keeps the directory from being empty, so that a plain
      // delete of it fails.
      if (std::filesystem::is_regular_file(blocked)) std::filesystem::remove(blocked);
      std::filesystem::create_directories(blocked + "/inside");
    }
    {
      GTraceScope scope(tracer, "C::D");
      tracer->SetFileName(c.name);
    }
    EXPECT_EQ(ReadFile(dir_ + "/" + c.result), "+C::D\n-C::D\n") << c.name;
  }

  // An empty name clears the destination again.
  {
    GTraceScope scope(tracer, "E::F");
    tracer->SetFileName("unused.trc");
    tracer->SetFileName("");
  }
  EXPECT_FALSE(Exists(dir_ + "/unused.trc"));
}

TEST_F(TracerTest, AbsoluteOrClimbingDestinationsAreRefused) {
  GTracer* tracer = MakeTracer(0x0001);
  // Drive letters, a leading slash of either kind and ".." as a path component are refused, even
  // where the path would stay inside the log directory, as in "a\..\b".
  const char* refused[] = {"C:\\x.trc", "c:x.trc", "/etc/x.trc", "\\x.trc", "../x", "..", "a/../../x", "a\\..\\b"};
  for (const char* name : refused) {
    try {
      tracer->SetFileName(name);
      ADD_FAILURE() << name << " accepted";
    } catch (GFuncExc* error) {
      GExcHolder hold(error);
      error->Handled();
      EXPECT_EQ(Code(error), "S033") << name;
      EXPECT_EQ(error->GetMessage()->GetParam("abspath")->GetCStr(), name);
    }
  }
  // Dots inside a name are fine.
  { GTraceScope scope(tracer, "A::B"); tracer->SetFileName("a..b.trc"); }
  EXPECT_TRUE(Exists(dir_ + "/a..b.trc"));
  // Each refused name leaves one report, 8 in all; the accepted name adds none.
  EXPECT_EQ(LoggedReports(), static_cast<int>(std::size(refused)));
}

TEST_F(TracerTest, RenameAndOpenFailuresAreLoggedNotRaised) {
  GTracer* tracer = MakeTracer(0x0001);
  {
    GTraceScope scope(tracer, "A::B");
    tracer->SetFileName("missing/x.trc");
  }
  EXPECT_NE(ErrorLog().find("Unable to rename tracefile from " + Trace(0, "trc") + " to " + dir_ + "/missing/x.trc: "),
            std::string::npos);
  // The failed rename does not hold up the cycle: the next trace gets digit 1.
  EXPECT_EQ(std::string(tracer->GetFileName().view()), Trace(1, "trc"));
  tracer->Release();

  // An unwritable log directory: the first failure is logged, later ones not.
  global_->SetLogDirectory((dir_ + "/absent").c_str());
  tracer_ = MakeTracer(0x0001);
  { GTraceScope scope(tracer_, "First::Try"); }
  { GTraceScope scope(tracer_, "Second::Try"); }
  const std::string log = ErrorLog();
  EXPECT_NE(log.find("Unable to open tracefile " + dir_ + "/absent/"), std::string::npos);
  EXPECT_NE(log.find("No such file or directory (errno=2)\n\twhen tracing from module First::Try"), std::string::npos);
  // The second scope meets the same missing directory, but its name must not show up in the log.
  EXPECT_EQ(log.find("Second::Try"), std::string::npos);
}

TEST_F(TracerTest, HaltedEngineRenamesTheTraceAfterTheTime) {
  GTracer* tracer = MakeTracer(0x0001);
  global_->ReportUnrecoverableError("stop");
  {
    GTraceScope scope(tracer, "A::B");
    tracer->SetFileName("ignored.trc");
  }
  // The name holds an eight-digit date, a six-digit time, three more digits and the thread id in
  // hex.
  const std::regex halted(GStr::Printf("halted_20[0-9]{6}_[0-9]{6}_[0-9]{3}_%lX\\.err", ThreadId()).c_str());
  int found = 0;
  // The exact name depends on the clock, so the directory is searched. A count of 1 also shows
  // that neither ignored.trc nor a file named by digit was left.
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(std::regex_match(name, halted)) << name;
    EXPECT_EQ(ReadFile(entry.path().string()), "+A::B\n-A::B\n");
    ++found;
  }
  EXPECT_EQ(found, 1);
}

TEST_F(TracerTest, StackDumpNamesOpenScopesWithTheirMessages) {
  GTracer* tracer = MakeTracer(0x000B);
  EXPECT_EQ(tracer->DumpStack(), "");
  GTraceScope outer(tracer, "Outer::Run", "id=%d", 7);
  GTraceScope middle(tracer, "Middle::Call");
  // The message has parentheses of its own, so the dump must not cut it at the first closing one.
  GTraceScope inner(tracer, "Inner::Step", "%s", "a (nested) text");
  EXPECT_EQ(tracer->DumpStack(),
            "Internal stack dump follows:\n"
            "\tInner::Step(a (nested) text)\n"
            "\tMiddle::Call\n"
            "\tOuter::Run(id=7)\n"
            "-----------(end)------------\n");
  // Reading back leaves the file position at its end.
  tracer->PrintLine("after");
  // Lines stay in a buffer until flushed, so the file is read only after this.
  tracer->Flush();
  EXPECT_EQ(ReadFile(Trace(0, "trc")),
            "+Outer::Run(id=7)\n +Middle::Call\n  +Inner::Step(a (nested) text)\n   after\n");
}

TEST_F(TracerTest, StackDumpStopsAtAScopeOnTheWrongLevel) {
  GTracer* tracer = MakeTracer(0x0001);
  GTraceScope outer(tracer, "Outer::Run");
  GTraceScope inner(tracer, "Inner::Step");
  // The outer scope was opened at level 1. The walk goes from the innermost scope outwards,
  // accepts the inner one at level 2, then meets 5 where it expects 1.
  GTracerTestPeer::Level(outer) = 5;
  GTracerTestPeer::Renew(outer);
  EXPECT_EQ(tracer->DumpStack(),
            "Internal stack dump follows:\n"
            "\tInner::Step\n"
            "\t### - stack corruption found: got level 5 when expecting level 1\n"
            "-----------(end)------------\n");
  EXPECT_NE(ErrorLog().find("### - stack corruption found: got level 5 when expecting level 1"), std::string::npos);
  // The true level is put back before the scopes close at the end of the test.
  GTracerTestPeer::Level(outer) = 1;
  GTracerTestPeer::Renew(outer);
}

// Opens nested scopes from level up to the depth limit; the call that opens
// the 127th scope catches what opening the 128th raises and dumps the stack
// right there.
void Nest(GTracer* tracer, int level, GExcHolder* caught, GStr* dump) {
  GTraceScope scope(tracer, "Nest::Level", "level=%d", level);
  // Reached at level 128 only if opening that scope did not raise, as in a second descent within
  // one trace.
  if (level == kTraceDepthLimit) return;
  if (level < kTraceDepthLimit - 1) {
    Nest(tracer, level + 1, caught, dump);
    return;
  }
  try {
    Nest(tracer, level + 1, caught, dump);
  } catch (GFatalExc* error) {
    // The exception is handed to the caller's holder, so it outlives this block and can be
    // examined after the descent has unwound.
    caught->reset(error);
    error->Handled();
    *dump = tracer->DumpStack();
  }
}

TEST_F(TracerTest, DepthLimitRaisesOncePerTraceAndLeavesTheStackWhole) {
  GTracer* tracer = MakeTracer(0x0003);
  GExcHolder caught;
  GStr dump;
  Nest(tracer, 1, &caught, &dump);
  ASSERT_TRUE(caught);
  EXPECT_EQ(Code(caught.get()), "W013");
  EXPECT_EQ(caught->GetMessage()->GetParam("limit")->GetCStr(), "128");

  // The scope that raised is not on the stack: 127 scopes, innermost first.
  std::string expected = "Internal stack dump follows:\n";
  for (int level = kTraceDepthLimit - 1; level >= 1; --level) {
    expected += GStr::Printf("\tNest::Level(level=%d)\n", level).c_str();
  }
  expected += "-----------(end)------------\n";
  EXPECT_EQ(dump, expected.c_str());
  EXPECT_EQ(tracer->GetDepth(), 0);

  // The trace is kept; its exit lines match the scopes that completed.
  const std::string text = ReadFile(Trace(0, "err"));
  ASSERT_GT(text.size(), 14u);
  // The entry line of level 128 is written before the exception is raised, so the file has 128
  // entry lines but only 127 exit lines.
  EXPECT_NE(text.find("+Nest::Level(level=128)\n"), std::string::npos);
  // 14 is the length of the expected ending: two newlines around the 12 characters of
  // "-Nest::Level".
  EXPECT_EQ(text.substr(text.size() - 14), "\n-Nest::Level\n");
  size_t exits = 0;
  // Counting hyphens counts exit lines, since the entry lines here contain none.
  for (size_t pos = text.find('-'); pos != std::string::npos; pos = text.find('-', pos + 1)) ++exits;
  EXPECT_EQ(exits, 127u);

  // Once per trace: a second descent in the same trace passes.
  {
    GTraceScope outer(tracer, "Outer::Run");
    caught.reset();
    // Starts at 2 because the outer scope already takes level 1, so the level argument still
    // equals the real depth.
    Nest(tracer, 2, &caught, &dump);
    EXPECT_EQ(Code(caught.get()), "W013");
    caught.reset();
    Nest(tracer, 2, &caught, &dump);
    EXPECT_FALSE(caught);
  }
  EXPECT_EQ(tracer->GetDepth(), 0);
  EXPECT_TRUE(Exists(Trace(1, "err")));
}

TEST_F(TracerTest, TimedFlushGivesUpWhileAnotherThreadHoldsTheLock) {
  GTracer* tracer = MakeTracer(0x0001);
  GTraceScope scope(tracer, "Held::Scope");
  std::atomic<bool> held{false}, done{false};
  // The lock must be held by another thread: the mutex is recursive and would let the test's own
  // thread straight in.
  std::thread holder([&] {
    std::lock_guard<std::recursive_mutex> hold(GTracerTestPeer::Lock(*tracer));
    held = true;
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (!held) std::this_thread::yield();
  const auto start = std::chrono::steady_clock::now();
  tracer->FlushTimed();
  const auto waited = std::chrono::steady_clock::now() - start;
  done = true;
  holder.join();
  // The flush waits at least 100 ms for the lock, then returns with flags and file untouched. The
  // upper bound is wide to allow for a slow machine.
  EXPECT_GE(waited, std::chrono::milliseconds(100));
  EXPECT_LT(waited, std::chrono::milliseconds(2000));
  EXPECT_EQ(tracer->GetFlags(), 0x0001u);
  EXPECT_EQ(ReadFile(Trace(0, "trc")), "");  // still in the buffer

  tracer->FlushTimed();
  // A flush that gets the lock writes the buffer out and sets 0x1000 in the flags.
  EXPECT_EQ(tracer->GetFlags(), 0x1001u);
  EXPECT_EQ(ReadFile(Trace(0, "trc")), "+Held::Scope\n");
}

TEST_F(TracerTest, NewEngineOptionsTakeEffectAfterTheOutermostScope) {
  GTracer* tracer = MakeTracer(0x0001);
  {
    GTraceScope outer(tracer, "Outer::Run");
    global_->SetTraceOptionsOverride(0x000F);
    { GTraceScope inner(tracer, "Inner::Step"); }
    // The inner scope's close does not end the trace, so the override has not been taken yet.
    EXPECT_EQ(tracer->GetFlags(), 0x0001u);
  }
  EXPECT_EQ(tracer->GetFlags(), 0x000Fu);
  // -1 removes the override; the tracer returns to 0x0001 once the next outermost scope has
  // closed.
  global_->SetTraceOptionsOverride(-1);
  { GTraceScope outer(tracer, "Outer::Run"); }
  EXPECT_EQ(tracer->GetFlags(), 0x0001u);
}

TEST_F(TracerTest, ExpressionTimingsAreAskedWhileSomeTracerHasTheOption) {
  EXPECT_FALSE(GTracer::AnyTracesExpressions());
  GTracer* tracer = MakeTracer(kTraceScopes | kTraceExpressions);
  EXPECT_TRUE(GTracer::AnyTracesExpressions());
  tracer->FlushTimed();  // another bit keeps it
  tracer->SetFlags(kTraceExpressions);
  EXPECT_TRUE(GTracer::AnyTracesExpressions());
  tracer->SetFlags(kTraceScopes);
  EXPECT_FALSE(GTracer::AnyTracesExpressions());

  // Two tracers with the option: each counts once, however often it is set.
  tracer->SetFlags(kTraceExpressions);
  tracer->SetFlags(kTraceExpressions);
  auto* other = new GTracer(nullptr);
  other->SetFlags(kTraceExpressions);
  // The other tracer still has the option, so the answer must stay true. The roles are then
  // swapped: this one takes it again before the other is released.
  tracer->SetFlags(0);
  EXPECT_TRUE(GTracer::AnyTracesExpressions());
  tracer->SetFlags(kTraceExpressions);
  other->Release();
  EXPECT_TRUE(GTracer::AnyTracesExpressions());
  // A tracer that goes with the option takes it along.
  tracer->Release();
  tracer_ = nullptr;
  EXPECT_FALSE(GTracer::AnyTracesExpressions());
}

TEST_F(TracerTest, ReleasedTracerGoesWhenItsLastScopeCloses) {
  GTracer* tracer = MakeTracer(0x0001);
  tracer_ = nullptr;
  {
    GTraceScope scope(tracer, "Last::Scope");
    // Released while its scope is open, the tracer must last until that scope has written its exit
    // line and the file is renamed.
    tracer->Release();
  }
  EXPECT_EQ(ReadFile(Trace(0, "old")), "+Last::Scope\n-Last::Scope\n");
}

TEST_F(TracerTest, DamagedTracerFieldsAreReportedAndRaiseW012) {
  GTracer* tracer = MakeTracer(0x0001);
  struct Case {
    void (*damage)(GTracer&);
    const char* location;
    // True where the damaged field is part of the block compared with its backup, so that the two
    // differ. The note lies outside that block, and the report then gives the backup as
    // "(identical)".
    bool backup_dumped;
  } cases[] = {
      {[](GTracer& t) { GTracerTestPeer::Flags(t) ^= 0x40; }, "in tracer object at address ", true},
      {[](GTracer& t) { GTracerTestPeer::Note(t) += "stray"; }, "in members of tracer object at address ", false},
  };
  for (const Case& c : cases) {
    c.damage(*tracer);
    try {
      // The check runs even though 0x0008 is off and the line itself would not be written.
      tracer->PrintLine("x");
      ADD_FAILURE() << c.location;
    } catch (GFatalExc* error) {
      GExcHolder hold(error);
      error->Handled();
      EXPECT_EQ(Code(error), "W012");
      const GStr location = error->GetMessage()->GetParam("location")->GetCStr();
      // rfind from position 0 tests for a prefix; the address that follows differs from run to
      // run.
      EXPECT_EQ(location.view().rfind(c.location, 0), 0u) << location.c_str();
      EXPECT_EQ(error->GetMessage()->GetParam("membackup")->GetCStr() != GStr("(identical)"), c.backup_dumped);
    }
    // Accepts the damaged values as the new reference, so the next case reports only its own
    // damage.
    GTracerTestPeer::Renew(*tracer);
  }
  EXPECT_TRUE(global_->HasFailed());
  EXPECT_NE(global_->GetFailureText().view().find("Memory corruption detected in tracer object at address "),
            std::string_view::npos);
  EXPECT_NE(global_->GetFailureText().view().find("\nMemory dump of object:\n    0000: "), std::string_view::npos);
}

TEST_F(TracerTest, DamagedScopeIsReportedAndRaisesW012) {
  GTracer* tracer = MakeTracer(0x0005);
  GTraceScope scope(tracer, "Some::Scope");
  // No Renew here, unlike in the stack dump test: the level must disagree with the scope's backup.
  GTracerTestPeer::Level(scope) = 9;
  try {
    scope.Printf("x");
    ADD_FAILURE() << "damage not seen";
  } catch (GFatalExc* error) {
    GExcHolder hold(error);
    error->Handled();
    EXPECT_EQ(Code(error), "W012");
    const GStr location = error->GetMessage()->GetParam("location")->GetCStr();
    EXPECT_EQ(location.view().rfind("in trace module object at address ", 0), 0u) << location.c_str();
  }
  // Putting back the original level makes the scope match its backup again before it closes.
  GTracerTestPeer::Level(scope) = 1;
  EXPECT_TRUE(global_->HasFailed());
}

}  // namespace
