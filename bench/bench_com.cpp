// Property reads through the automation value bridge (member lookup by
// name, the class's integrity checks, Invoke, VARIANT conversion) on classes
// of 10 and of 150 members, against a direct Invoke on the same object; the
// same read through the generic Invoke of type information against the
// hand-written Invoke; the loading of a type library of 2,000 members; and
// the first and later member lookups of a class described by type
// information.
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

// A type library with one dispatch interface of the given number of long
// properties "prop0", ..., and as many methods "call0", ... when methods is
// set.
std::string LibraryXml(int members, bool methods) {
  std::string xml =
      "<typelib name=\"Bench\" guid=\"{5E1F0A00-0000-4000-8000-000000000001}\">"
      "<dispinterface name=\"DBench\" iid=\"{5E1F0A00-0000-4000-8000-000000000002}\">";
  for (int i = 0; i < members; ++i) {
    const std::string n = std::to_string(i);
    xml += "<property name=\"prop" + n + "\" dispid=\"" + std::to_string(i + 1) + "\" type=\"long\"/>";
    if (methods) {
      xml += "<method name=\"call" + n + "\" dispid=\"" + std::to_string(100000 + i) +
             "\" returns=\"VARIANT\"><param name=\"a\" type=\"long\"/>"
             "<param name=\"b\" type=\"BSTR*\" flags=\"in,out\"/></method>";
    }
  }
  return xml + "</dispinterface></typelib>";
}

const platform::Guid kBenchIid = {0x5E1F0A00, 0x0000, 0x4000, {0x80, 0x00, 0, 0, 0, 0, 0, 0x02}};

// An object whose IDispatch hands every call to the generic Invoke of its
// type information; every property reads the member id the object holds.
class GenericObject final : public platform::DispatchWithoutTypeInfo {
 public:
  explicit GenericObject(platform::ITypeInfo* info) : info_(info) { info_->AddRef(); }
  platform::HRESULT QueryInterface(const platform::Guid& iid, void** object) override {
    return platform::AnswerInterface(this, iid, {&platform::IID_IDispatch}, object);
  }
  uint32_t AddRef() override { return count_.Add(); }
  uint32_t Release() override { return platform::ReleaseCounted(this, count_); }
  platform::HRESULT Invoke(platform::DISPID member, const platform::Guid&, platform::LCID, uint16_t flags,
                           platform::DISPPARAMS* params, platform::VARIANT* result, platform::EXCEPINFO* excep_info,
                           uint32_t* arg_error) override {
    return platform::DispInvoke(this, info_.get(), member, flags, params, result, excep_info, arg_error);
  }
  int32_t value = 0;

 private:
  platform::ComRefCount count_;
  platform::ComPtr<platform::ITypeInfo> info_;
};

platform::HRESULT ReadValue(void* instance, platform::VARIANT*, platform::VARIANT* result) {
  result->vt = platform::VT_I4;
  result->lVal = static_cast<GenericObject*>(instance)->value;
  return platform::kOk;
}

// The property get the hand-written Invoke row reads, through the generic
// Invoke: the same member of a class of the same size.
void BM_PropertyGetGenericInvoke(benchmark::State& state) {
  const int members = static_cast<int>(state.range(0));
  platform::ComPtr<platform::ITypeLib> library;
  platform::LoadTypeLibFromXml(LibraryXml(members, false), library.Out());
  platform::ComPtr<platform::ITypeInfo> info;
  library->GetTypeInfoOfGuid(kBenchIid, info.Out());
  const std::string name = MiddleName(members);
  platform::RegisterInterfaceMembers(kBenchIid, {{name.c_str(), platform::INVOKE_PROPERTYGET, &ReadValue}});
  platform::ComPtr<GenericObject> object(new GenericObject(info.get()));
  const platform::DISPID id = members / 2 + 1;
  object->value = id;
  for (auto _ : state) {
    platform::VARIANT result;
    platform::VariantInit(&result);
    platform::DISPPARAMS params = {nullptr, nullptr, 0, 0};
    platform::EXCEPINFO excep = {};
    object->Invoke(id, platform::IID_NULL, platform::LOCALE_SYSTEM_DEFAULT, platform::DISPATCH_PROPERTYGET, &params,
                   &result, &excep, nullptr);
    benchmark::DoNotOptimize(result.lVal);
    VariantClearDeep(&result);
  }
}
BENCHMARK(BM_PropertyGetGenericInvoke)->Arg(10)->Arg(150);

// Reading a library of 2,000 members (1,000 properties, 1,000 methods with
// two parameters each).
void BM_LoadTypeLib2000Members(benchmark::State& state) {
  const std::string xml = LibraryXml(1000, true);
  for (auto _ : state) {
    platform::ComPtr<platform::ITypeLib> library;
    if (platform::LoadTypeLibFromXml(xml, library.Out()) != platform::kOk) state.SkipWithError("not loaded");
    benchmark::DoNotOptimize(library.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * xml.size()));
}
BENCHMARK(BM_LoadTypeLib2000Members)->Unit(benchmark::kMillisecond);

// The first and the later lookups of a member of a class described by type
// information: the first use of a class entry loads its members from the
// object's type information (InitMethods) before the lookup; later lookups
// find the member in the loaded table. Both rows on the CPU clock, on
// interfaces of 10 and of 150 properties.

// An object that describes itself with the library's interface of that
// many properties, and keeps the library its type information lives in.
class DescribedObject final : public platform::DispatchWithoutTypeInfo {
 public:
  explicit DescribedObject(int members) {
    platform::LoadTypeLibFromXml(LibraryXml(members, false), library_.Out());
    library_->GetTypeInfoOfGuid(kBenchIid, info_.Out());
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
  platform::ComPtr<platform::ITypeLib> library_;
  platform::ComPtr<platform::ITypeInfo> info_;
};

void BM_FindMethodFirstUse(benchmark::State& state) {
  const int members = static_cast<int>(state.range(0));
  const platform::ComPtr<DescribedObject> described(new DescribedObject(members));
  DescribedObject* object = described.get();
  const GStr name = MiddleName(members).c_str();
  for (auto _ : state) {
    refptr<GComClass> component_class = new GComClass("Bench.Described");
    component_class->InitMethods(object);
    refptr<GComMethod> method = component_class->FindMethod(object, name, platform::DISPATCH_PROPERTYGET, 0);
    if (!method) state.SkipWithError("the member was not loaded");
    benchmark::DoNotOptimize(method.get());
    component_class->Clear();
  }
}
BENCHMARK(BM_FindMethodFirstUse)->Arg(10)->Arg(150);

void BM_FindMethodLater(benchmark::State& state) {
  const int members = static_cast<int>(state.range(0));
  const platform::ComPtr<DescribedObject> described(new DescribedObject(members));
  DescribedObject* object = described.get();
  refptr<GComClass> component_class = new GComClass("Bench.Described");
  component_class->InitMethods(object);
  const GStr name = MiddleName(members).c_str();
  if (!component_class->FindMethod(object, name, platform::DISPATCH_PROPERTYGET, 0)) {
    state.SkipWithError("the member was not loaded");
  }
  for (auto _ : state) {
    refptr<GComMethod> method = component_class->FindMethod(object, name, platform::DISPATCH_PROPERTYGET, 0);
    benchmark::DoNotOptimize(method.get());
  }
  component_class->Clear();
}
BENCHMARK(BM_FindMethodLater)->Arg(10)->Arg(150);

}  // namespace
