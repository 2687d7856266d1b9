// The generic Invoke under load: threads that call a property through the
// type information while another thread registers the interface's members
// again always reach one of the registered members.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/com_variant.h"
#include "platform/typeinfo.h"

namespace {

using platform::kOk;

// Runs six calling threads against one thread that keeps replacing the handler behind the same
// property. The library text and the registered members meet through this IID, so it must equal
// the iid written in the XML. The two handlers differ only in their answer, 1 or 2, and a caller
// counts anything else, a failed call or another type, as wrong.
const platform::Guid kStressIid = {0x5E1F0A00, 0x0000, 0x4000, {0x80, 0x00, 0, 0, 0, 0, 0, 0x12}};

const char* const kStressLibrary =
    "<typelib name=\"Stress\" guid=\"{5E1F0A00-0000-4000-8000-000000000011}\">"
    "<dispinterface name=\"DStress\" iid=\"{5E1F0A00-0000-4000-8000-000000000012}\">"
    "<property name=\"Value\" dispid=\"1\" type=\"long\"/>"
    "</dispinterface></typelib>";

template <int kAnswer>
platform::HRESULT Answer(void*, platform::VARIANT*, platform::VARIANT* result) {
  result->vt = platform::VT_I4;
  result->lVal = kAnswer;
  return kOk;
}

TEST(TypeInfoStressTest, CallsWhileMembersAreRegisteredAgainReachARegisteredMember) {
  // Registered before any thread starts, so the first calls already find a handler.
  platform::RegisterInterfaceMembers(kStressIid, {{"Value", platform::INVOKE_PROPERTYGET, &Answer<1>}});
  platform::ComPtr<platform::ITypeLib> library;
  ASSERT_EQ(platform::LoadTypeLibFromXml(kStressLibrary, library.Out()), kOk);
  platform::ComPtr<platform::ITypeInfo> info;
  ASSERT_EQ(library->GetTypeInfoOfGuid(kStressIid, info.Out()), kOk);
  constexpr int kThreads = 6;
  constexpr int kCalls = 20000;
  constexpr int kRegistrations = 2000;
  std::atomic<int> wrong{0};
  std::thread registering([&] {
    for (int round = 0; round < kRegistrations; ++round) {
      // Odd rounds register the handler answering 1, even rounds the one answering 2.
      platform::RegisterInterfaceMembers(
          kStressIid, {{"Value", platform::INVOKE_PROPERTYGET, round % 2 ? &Answer<1> : &Answer<2>}});
    }
  });
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&] {
      int object = 0;
      for (int i = 0; i < kCalls; ++i) {
        platform::VARIANT result;
        platform::VariantInit(&result);
        const platform::HRESULT called =
            info->Invoke(&object, 1, platform::DISPATCH_PROPERTYGET, nullptr, &result, nullptr, nullptr);
        if (called != kOk || result.vt != platform::VT_I4 || (result.lVal != 1 && result.lVal != 2)) ++wrong;
      }
    });
  }
  // The threads use wrong and info by reference, so they must be joined before the count is read
  // and the locals go away.
  for (std::thread& caller : callers) caller.join();
  registering.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
