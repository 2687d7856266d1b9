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
#include "platform/typeinfo.h"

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

// The first and the later lookups of a member of a class described by type
// information: the first use of a class entry loads its members from the
// object's type information (InitMethods) before the lookup; later lookups
// find the member in the loaded table. Both rows on the CPU clock, on
// interfaces of 10 and of 150 properties.

// The XML library of one dispatch interface with the given number of long
// properties "prop0", ...
std::string PropertyLibraryXml(int members) {
  std::string xml =
      "<typelib name=\"Bench\" guid=\"{B0B0B0B0-0000-4000-8000-000000000001}\" version=\"1.0\">\n"
      "<dispinterface name=\"IBench\" iid=\"{B0B0B0B0-0000-4000-8000-000000000002}\">\n";
  for (int i = 0; i < members; ++i) {
    xml += "<property name=\"prop" + std::to_string(i) + "\" dispid=\"" + std::to_string(i + 1) +
           "\" type=\"long\"/>\n";
  }
  return xml + "</dispinterface>\n</typelib>\n";
}

// An object that describes itself with the library's one interface.
class DescribedObject final : public platform::DispatchWithoutTypeInfo {
 public:
  explicit DescribedObject(int members) {
    platform::ComPtr<platform::ITypeLib> library;
    platform::LoadTypeLibFromXml(PropertyLibraryXml(members), library.Out());
    library->GetTypeInfo(0, info_.Out());
  }
  platform::HRESULT QueryInterface(const platform::Guid& iid, void** object) override {
    return platform::AnswerInterface(this, iid, {&platform::IID_IDispatch}, object);
  }
  uint32_t AddRef() override { return count_.Add(); }
  uint32_t Release() override { return platform::ReleaseCounted(this, count_); }
  platform::HRESULT GetTypeInfoCount(uint32_t* count) override {
    *count = 1;
    return platform::kOk;
  }
  platform::HRESULT GetTypeInfo(uint32_t, platform::LCID, platform::ITypeInfo** info) override {
    info_->AddRef();
    *info = info_.get();
    return platform::kOk;
  }

 private:
  platform::ComRefCount count_;
  platform::ComPtr<platform::ITypeInfo> info_;
};

void BM_FindMethodFirstUse(benchmark::State& state) {
  const int members = static_cast<int>(state.range(0));
  platform::ComPtr<DescribedObject> object(new DescribedObject(members));
  const GStr name = MiddleName(members).c_str();
  for (auto _ : state) {
    refptr<GComClass> component_class = new GComClass("Bench.Described");
    component_class->InitMethods(object.get());
    refptr<GComMethod> method = component_class->FindMethod(object.get(), name, platform::DISPATCH_PROPERTYGET, 0);
    benchmark::DoNotOptimize(method.get());
    component_class->Clear();
  }
}
BENCHMARK(BM_FindMethodFirstUse)->Arg(10)->Arg(150);

void BM_FindMethodLater(benchmark::State& state) {
  const int members = static_cast<int>(state.range(0));
  platform::ComPtr<DescribedObject> object(new DescribedObject(members));
  refptr<GComClass> component_class = new GComClass("Bench.Described");
  component_class->InitMethods(object.get());
  const GStr name = MiddleName(members).c_str();
  for (auto _ : state) {
    refptr<GComMethod> method = component_class->FindMethod(object.get(), name, platform::DISPATCH_PROPERTYGET, 0);
    benchmark::DoNotOptimize(method.get());
  }
  component_class->Clear();
}
BENCHMARK(BM_FindMethodLater)->Arg(10)->Arg(150);

}  // namespace
