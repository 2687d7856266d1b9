// GScriptSite: the host side of one zscript block's script engine.
#pragma once

#include "common/base/errmsg.h"
#include "common/base/gstr.h"
#include "common/base/refptr.h"
#include "platform/activescript.h"
#include "platform/com.h"

class GHttpRequest;
class GScriptRequest;

// Creates the engine of a language (its ProgID), hands it the block's text
// and the request's Request object as the named item "Request", and keeps
// the first error the engine reports. Used in one fixed order: Init, Run,
// Close, GetError; a new site (and engine) for every run of a block. Its
// AddRef and Release do not count: it lives on the stack of the block's
// output, and the engine's references to it end with Close. Belongs to
// the thread that runs the request; the engine calls back on that thread.
class GScriptSite final : public platform::IActiveScriptSite {
 public:
  GScriptSite(const GStr& language, GHttpRequest& request);
  // Releases the engine and its parser without closing the engine.
  ~GScriptSite();
  GScriptSite(const GScriptSite&) = delete;
  GScriptSite& operator=(const GScriptSite&) = delete;

  // Creates and prepares the engine, or resets one made before. Each
  // failing step raises C012 with its own text.
  void Init();
  // Parses the text and starts the script, which runs its global code.
  // A parse failure the engine did not report raises C012 "Parse Error".
  void Run(const GStr& script);
  // Closes the engine (C012 when it refuses).
  void Close();
  // The first error the engine reported (S024), or null.
  refptr<GErrMsg> GetError() const { return error_; }

  platform::HRESULT QueryInterface(const platform::Guid& iid, void** object) override;
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }
  platform::HRESULT GetLCID(platform::LCID* locale) override;
  // The Request object for "Request" (any case), asked for its IUnknown
  // and its type information as the mask says.
  platform::HRESULT GetItemInfo(const char16_t* name, uint32_t return_mask, platform::IUnknown** item,
                                platform::ITypeInfo** type_info) override;
  platform::HRESULT GetDocVersionString(platform::BSTR* version) override;
  platform::HRESULT OnScriptTerminate(const platform::VARIANT* result, const platform::EXCEPINFO* excep_info) override;
  platform::HRESULT OnStateChange(platform::SCRIPTSTATE state) override;
  // Keeps the first error as S024 with what the error record tells; a
  // later one only goes to the error log.
  platform::HRESULT OnScriptError(platform::IActiveScriptError* error) override;
  platform::HRESULT OnEnterScript() override;
  platform::HRESULT OnLeaveScript() override;

  // Makes an engine object of a class: CoCreateInstance in process unless
  // a test names its own maker (null: the system's again).
  using EngineMaker = platform::HRESULT (*)(const platform::Guid& clsid, const platform::Guid& iid, void** object);
  static void SetEngineMakerForTest(EngineMaker maker);

 private:
  // C012 for the language with the step's text; the system text of result
  // unless without_system_text; errcode when given.
  [[noreturn]] void Raise(const char* text, platform::HRESULT result, bool without_system_text = false,
                          const GStr* errcode = nullptr) const;
  // Hands the engine the script limits of the settings, when it takes them.
  void ApplyLimits();

  platform::ComPtr<platform::IActiveScript> engine_;
  platform::ComPtr<platform::IActiveScriptParse> parser_;
  GScriptRequest* request_object_;
  GStr language_;
  refptr<GErrMsg> error_;
};
