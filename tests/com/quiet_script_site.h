// A script site for the fuzz target and the benchmark: not counted (it
// outlives its engines), hands out one object for every named item, reads
// each error record through all of its methods and counts the errors.
#pragma once

#include "platform/activescript.h"
#include "platform/com_variant.h"

namespace comtest {

class QuietScriptSite final : public platform::IActiveScriptSite {
 public:
  explicit QuietScriptSite(platform::IUnknown* item = nullptr) : item_(item) {}

  platform::HRESULT QueryInterface(const platform::Guid& iid, void** object) override {
    return platform::AnswerInterface(this, iid, {&platform::IID_IActiveScriptSite}, object);
  }
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }
  platform::HRESULT GetLCID(platform::LCID*) override { return platform::Hr(platform::E_NOTIMPL); }
  platform::HRESULT GetItemInfo(const char16_t*, uint32_t, platform::IUnknown** item,
                                platform::ITypeInfo**) override {
    *item = item_;
    if (!item_) return platform::Hr(platform::TYPE_E_ELEMENTNOTFOUND);
    item_->AddRef();
    return platform::kOk;
  }
  platform::HRESULT GetDocVersionString(platform::BSTR*) override { return platform::Hr(platform::E_NOTIMPL); }
  platform::HRESULT OnScriptTerminate(const platform::VARIANT*, const platform::EXCEPINFO*) override {
    return platform::kOk;
  }
  platform::HRESULT OnStateChange(platform::SCRIPTSTATE) override { return platform::kOk; }
  platform::HRESULT OnScriptError(platform::IActiveScriptError* error) override {
    ++errors;
    platform::EXCEPINFO info{};
    error->GetExceptionInfo(&info);
    platform::SysFreeString(info.bstrSource);
    platform::SysFreeString(info.bstrDescription);
    uint32_t context = 0;
    uint32_t line = 0;
    int32_t position = 0;
    error->GetSourcePosition(&context, &line, &position);
    platform::Bstr text;
    error->GetSourceLineText(text.Out());
    return platform::kOk;
  }
  platform::HRESULT OnEnterScript() override { return platform::kOk; }
  platform::HRESULT OnLeaveScript() override { return platform::kOk; }

  int errors = 0;

 private:
  platform::IUnknown* item_;
};

}  // namespace comtest
