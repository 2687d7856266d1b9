// The script position of a thread and its saved call frames: the texts of
// the call stack, what a frame saves and restores, and the frame guard of
// the page language.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/host/global.h"
#include "common/host/thread.h"
#include "common/page/pagethread.h"
#include "tests/base/engine_fixture.h"
#include "tests/gstr_print.h"

namespace {

// Puts the GThread of the test's own thread into a known position, pushes and pops frames on it,
// and compares the stack text, line and counters it reports. A position is the status text, the
// line and the eval and expand flags; a push saves it and begins a new one, and a pop brings line
// and flags back. The object belongs to the thread and not to the fixture, so TearDown returns it
// to the state without a position.
class CallFrameTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    thread_ = GThread::Current(true);
  }
  void TearDown() override {
    // The frames go first, then the position is cleared piece by piece: no text, line -1 and both
    // flags off. WithoutTextOrPositionNothingIsPushed sets nothing itself and relies on this
    // state.
    thread_->SetReq();
    thread_->SetStatusText("");
    thread_->SetLine(-1);
    thread_->SetInEval(false);
    thread_->SetInExpand(false);
    EngineTest::TearDown();
  }

  GThread* thread_ = nullptr;
};

// One step of a case: set a position, then push a frame.
struct Step {
  const char* status;  // status text (null: none)
  int line;
  bool in_eval;
  bool in_expand;
  const char* prefix;
  const char* text;  // the frame's own text (null: the position)
  bool barrier;
};

TEST_F(CallFrameTest, TheCallStackNamesThePositionAndTheSavedFrames) {
  const struct {
    const char* name;
    std::vector<Step> steps;
    const char* position;  // after the steps, set as the last position
    int line;
    bool in_eval;
    const char* with_frames;
    const char* without_frames;
  } cases[] = {
      {"nothing runs", {}, nullptr, -1, false, "", ""},
      {"eval line", {}, nullptr, 3, true, "line 3 of eval-call", "line 3 of eval-call"},
      {"status wins", {}, "parsing POST data", 3, true, "parsing POST data", "parsing POST data"},
      {"an empty position starts with the newest frame's location, without its prefix",
       {{"a.zml:4", -1, false, false, "at ", nullptr, false}}, nullptr, -1, false, "a.zml:4", ""},
      {"frames follow the position, newest first",
       {{nullptr, 7, true, false, "at ", nullptr, false}, {nullptr, 2, false, true, "from template call at ", nullptr,
                                                            false}},
       nullptr, 5, true, "line 5 of eval-call\nfrom template call at line 2 of expand-call\nat line 7 of eval-call",
       "line 5 of eval-call"},
      {"a given text is the frame's location",
       {{nullptr, 7, true, false, "from zrepeat iter=2 at ", "b.zml:9", false}}, nullptr, 1, true,
       "line 1 of eval-call\nfrom zrepeat iter=2 at b.zml:9", "line 1 of eval-call"},
      {"a barrier frame is the last one printed",
       {{nullptr, 1, true, false, "at ", nullptr, false}, {nullptr, 2, true, false, "at ", nullptr, true},
        {nullptr, 3, true, false, "at ", nullptr, false}},
       nullptr, 4, true, "line 4 of eval-call\nat line 3 of eval-call\nat line 2 of eval-call", "line 4 of eval-call"},
  };
  for (const auto& c : cases) {
    for (const Step& step : c.steps) {
      thread_->SetStatusText(step.status ? step.status : "");
      thread_->SetLine(step.line);
      thread_->SetInEval(step.in_eval);
      thread_->SetInExpand(step.in_expand);
      EXPECT_TRUE(thread_->PushCallFrame(step.prefix, step.text, step.barrier)) << c.name;
      thread_->SetStatusText("");
    }
    thread_->SetStatusText(c.position ? c.position : "");
    thread_->SetLine(c.line);
    thread_->SetInEval(c.in_eval);
    EXPECT_EQ(thread_->GetCallStack(true), c.with_frames) << c.name;
    EXPECT_EQ(thread_->GetCallStack(false), c.without_frames) << c.name;
    // Empties the frame stack between cases; otherwise the frames of one case would be printed
    // under the position of the next.
    thread_->SetReq();
    thread_->SetStatusText("");
  }
}

TEST_F(CallFrameTest, WithoutTextOrPositionNothingIsPushed) {
  EXPECT_FALSE(thread_->PushCallFrame("at ", nullptr, false));
  // An empty text counts as no text, so the push falls back on the position, and there is none
  // here.
  EXPECT_FALSE(thread_->PushCallFrame("at ", "", false));
  thread_->PopCallFrame();  // nothing to pop: nothing changes
  EXPECT_EQ(thread_->GetCallStack(true), "");
  EXPECT_EQ(thread_->GetLine(), -1);
}

TEST_F(CallFrameTest, AFrameRestoresLineAndFlagsButNotTheStatusText) {
  thread_->SetLine(12);
  thread_->SetInExpand(true);
  ASSERT_TRUE(thread_->PushCallFrame("at ", nullptr, false));
  EXPECT_EQ(thread_->GetLine(), -1) << "a new position begins";
  EXPECT_EQ(thread_->GetCallStack(false), "");
  thread_->SetLine(1);
  thread_->SetInEval(true);
  thread_->SetStatusText("reading the query");
  thread_->PopCallFrame();
  EXPECT_EQ(thread_->GetLine(), 12);
  EXPECT_EQ(thread_->GetCallStack(false), "reading the query");
  thread_->SetStatusText("");
  EXPECT_EQ(thread_->GetCallStack(true), "line 12 of expand-call") << "eval flag restored to false";
}

TEST_F(CallFrameTest, TheGuardPopsTheFrameItHolds) {
  thread_->SetLine(8);
  thread_->SetInEval(true);
  {
    CallFrameGuard guard("at ");
    EXPECT_TRUE(guard.HoldsFrame());
    thread_->SetLine(1);
    thread_->SetInEval(true);
    EXPECT_EQ(thread_->GetCallStack(true), "line 1 of eval-call\nat line 8 of eval-call");
    {
      thread_->SetInEval(false);
      CallFrameGuard empty("at ");
      EXPECT_FALSE(empty.HoldsFrame()) << "no position, no frame";
    }
    // Had the empty guard popped on leaving its block, it would have taken the outer guard's frame
    // and the line would be 8 here.
    EXPECT_EQ(thread_->GetLine(), 1) << "a guard without a frame restores nothing";
  }
  EXPECT_EQ(thread_->GetLine(), 8);
  EXPECT_EQ(thread_->GetCallStack(true), "line 8 of eval-call");
}

TEST_F(CallFrameTest, ARequestStartsWithoutFramesOrLeftovers) {
  thread_->SetLine(3);
  thread_->SetInEval(true);
  ASSERT_TRUE(thread_->PushCallFrame("at ", nullptr, false));
  // Gives each value something to lose, so that the checks after SetReq cannot pass just because
  // the thread was fresh.
  thread_->SetRestartAware();
  thread_->AddException();
  thread_->AddDBWaitTime(250);
  thread_->SetReq();
  EXPECT_EQ(thread_->GetCallStack(true), "");
  EXPECT_FALSE(thread_->IsRestartAware());
  EXPECT_EQ(thread_->GetExceptionCount(), 0);
  EXPECT_EQ(thread_->GetDBWaitTime(), 0);
}

}  // namespace
