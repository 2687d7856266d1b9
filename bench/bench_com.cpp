// Property reads through the automation value bridge (member lookup by
// name, the class's integrity checks, Invoke, VARIANT conversion) on classes
// of 10 and of 150 members, against a direct Invoke on the same object.
// Rows of one size measure the same object on the same clock (CPU time);
// run with --benchmark_enable_random_interleaving=true and repetitions to
// alternate the rows and compare medians.
#include <benchmark/benchmark.h>

#include <string>

#include "common/base/comerror.h"
#include "common/base/zendata.h"
#include "common/com/comclass.h"
#include "common/com/comobj.h"
#include "platform/com.h"
#include "platform/com_variant.h"

namespace {

// An object whose every member is a long property equal to its member id.
class MemberIdObject final : public platform::DispatchWithoutTypeInfo {
 public:
  platform::HRESULT QueryInterface(const platform::Guid& iid, void** object) override {
    return platform::AnswerInterface(this, iid, {&platform::IID_IDispatch}, object);
  }
  uint32_t AddRef() override { return count_.Add(); }
  uint32_t Release() override { return platform::ReleaseCounted(this, count_); }
  platform::HRESULT Invoke(platform::DISPID member, const platform::Guid&, platform::LCID, uint16_t flags,
                           platform::DISPPARAMS*, platform::VARIANT* result, platform::EXCEPINFO*,
                           uint32_t*) override {
    if (flags != platform::DISPATCH_PROPERTYGET) return platform::Hr(platform::DISP_E_MEMBERNOTFOUND);
    result->vt = platform::VT_I4;
    result->lVal = member;
    return platform::kOk;
  }

 private:
  platform::ComRefCount count_;
};

// An object over a class of the given number of property gets, "prop0", ...
refptr<GComObjInstance> ObjectWithMembers(int members, MemberIdObject** raw) {
  refptr<GComClass> component_class = new GComClass("Bench.Members");
  for (int i = 0; i < members; ++i) {
    refptr<GComMethod> method = new GComMethod(("prop" + std::to_string(i)).c_str());
    method->Define(platform::DISPATCH_PROPERTYGET, i + 1, 0, -1, {});
    component_class->AddMethod(method);
  }
  *raw = new MemberIdObject;
  (*raw)->AddRef();
  return new GComObjInstance(component_class, platform::ComPtr<platform::IDispatch>(*raw));
}

// The name read: a member in the middle of the table.
std::string MiddleName(int members) { return "prop" + std::to_string(members / 2); }

void BM_PropertyGetThroughBridge(benchmark::State& state) {
  const int members = static_cast<int>(state.range(0));
  MemberIdObject* raw = nullptr;
  refptr<GComObjInstance> object = ObjectWithMembers(members, &raw);
  const GStr name = MiddleName(members).c_str();
  for (auto _ : state) {
    refptr<ZenItemData> value = object->GetPropertyValue(name);
    benchmark::DoNotOptimize(value.get());
  }
  object = nullptr;
  raw->Release();
}
BENCHMARK(BM_PropertyGetThroughBridge)->Arg(10)->Arg(150);

void BM_PropertyGetDirectInvoke(benchmark::State& state) {
  const int members = static_cast<int>(state.range(0));
  MemberIdObject* raw = nullptr;
  refptr<GComObjInstance> object = ObjectWithMembers(members, &raw);
  const platform::DISPID id = members / 2 + 1;
  for (auto _ : state) {
    platform::VARIANT result;
    platform::VariantInit(&result);
    platform::DISPPARAMS params = {nullptr, nullptr, 0, 0};
    platform::EXCEPINFO info = {};
    object->GetDispatch()->Invoke(id, platform::IID_NULL, platform::LOCALE_SYSTEM_DEFAULT,
                                  platform::DISPATCH_PROPERTYGET, &params, &result, &info, nullptr);
    benchmark::DoNotOptimize(result.lVal);
    VariantClearDeep(&result);
  }
  object = nullptr;
  raw->Release();
}
BENCHMARK(BM_PropertyGetDirectInvoke)->Arg(10)->Arg(150);

}  // namespace
