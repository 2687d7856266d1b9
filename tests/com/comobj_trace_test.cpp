// The trace of a failed automation call: the result and the index of the
// refused argument, written before the error leaves.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "common/base/tracer.h"
#include "common/com/comclass.h"
#include "common/com/comobj.h"
#include "tests/base/trace_fixture.h"
#include "tests/com/test_objects.h"
#include "tests/temp_dir.h"

namespace {

using ComObjTraceTest = TraceTest;

// Makes the refused call on a separate thread and reads the trace files only after that thread has
// joined and the options are back at 0. If nothing is thrown, code stays empty and the comparison
// with S012 fails.
TEST_F(ComObjTraceTest, AFailedMethodCallTracesItsResultAndArgumentIndex) {
  global_->SetTraceOptions(kTraceScopes | kTraceMessages | kTracePrintf);
  std::string code;
  std::thread([&] {
    GThread::Current(true);
    comtest::TestAutomation* object = comtest::TestAutomation::Create();
    refptr<GComClass> component_class = new GComClass("Test.Traced");
    comtest::FillMembers(*component_class, comtest::TestAutomationMembers());
    refptr<GComObjInstance> instance =
        new GComObjInstance(component_class, platform::ComPtr<platform::IDispatch>(object));
    refptr<ZenItem> args = ZenItem::List();
    // The list holds one argument, so 0 is the only index the trace can name for it.
    args->ListAdd(*ZenItem::Number(1.5), GStr(), true);
    try {
      instance->MethodCall("refuse", *args);
    } catch (GFatalExc* failure) {
      GExcHolder hold(failure);
      failure->Handled();
      code = failure->GetMessage()->GetCode().c_str();
    }
  }).join();
  global_->SetTraceOptions(0);
  EXPECT_EQ(code, "S012");
  std::string trace;
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    trace += testing_support::ReadFile(entry.path().string());
  }
  EXPECT_NE(trace.find("Invoke failed with result 0x80020005, argerr=0\n"), std::string::npos) << trace;
  // If the scope line is missing, find returns npos, the largest value, and this check fails as
  // well. The check above already rules out a missing failure line.
  EXPECT_LT(trace.find("+GComObjInstance::MethodCall(method='refuse')"), trace.find("Invoke failed")) << trace;
}

}  // namespace
