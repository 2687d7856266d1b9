// The system's JavaScript engine behind IActiveScript and IActiveScriptParse:
// one Duktape heap per engine, used on the thread that drives it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/activescript.h"
#include "platform/duktape/dukheap.h"
#include "platform/jsbridge.h"

namespace platform {

// The engine's states: SetScriptSite and InitNew make it initialised;
// ParseScriptText compiles at once (a syntax error goes to OnScriptError and
// gives SCRIPT_E_REPORTED) and runs the text when the engine is started,
// else queues it until SetScriptState(SCRIPTSTATE_STARTED). Going back to
// SCRIPTSTATE_INITIALIZED starts a fresh heap that keeps only the
// persistent named items and texts (to run again at the next start). Named
// items are asked of the site (GetItemInfo) when the script first uses
// them. A runtime error goes to OnScriptError; SetScriptState still
// succeeds. Close drops the heap and the site.
class JScriptEngine final : public IActiveScript, public IActiveScriptParse, public IActiveScriptLimits {
 public:
  // A new engine with one reference.
  static JScriptEngine* Create() { return new JScriptEngine; }

  HRESULT QueryInterface(const Guid& iid, void** object) override;
  uint32_t AddRef() override { return count_.Add(); }
  uint32_t Release() override { return ReleaseCounted(this, count_); }

  HRESULT SetScriptSite(IActiveScriptSite* site) override;
  HRESULT GetScriptSite(const Guid& iid, void** object) override;
  HRESULT SetScriptState(SCRIPTSTATE state) override;
  HRESULT GetScriptState(SCRIPTSTATE* state) override;
  HRESULT Close() override;
  HRESULT AddNamedItem(const char16_t* name, uint32_t flags) override;
  HRESULT AddTypeLib(const Guid& type_lib, uint32_t major, uint32_t minor, uint32_t flags) override;
  HRESULT GetScriptDispatch(const char16_t* item_name, IDispatch** dispatch) override;
  HRESULT GetCurrentScriptThreadID(SCRIPTTHREADID* thread) override;
  HRESULT GetScriptThreadID(uint32_t win32_thread, SCRIPTTHREADID* thread) override;
  HRESULT GetScriptThreadState(SCRIPTTHREADID thread, SCRIPTTHREADSTATE* state) override;
  HRESULT InterruptScriptThread(SCRIPTTHREADID thread, const EXCEPINFO* excep_info, uint32_t flags) override;
  HRESULT Clone(IActiveScript** script) override;

  HRESULT InitNew() override;
  HRESULT AddScriptlet(const char16_t* default_name, const char16_t* code, const char16_t* item_name,
                       const char16_t* sub_item_name, const char16_t* event_name, const char16_t* delimiter,
                       uintptr_t source_context_cookie, uint32_t starting_line_number, uint32_t flags, BSTR* name,
                       EXCEPINFO* excep_info) override;
  HRESULT ParseScriptText(const char16_t* code, const char16_t* item_name, IUnknown* context,
                          const char16_t* delimiter, uintptr_t source_context_cookie, uint32_t starting_line_number,
                          uint32_t flags, VARIANT* result, EXCEPINFO* excep_info) override;

  HRESULT SetLimits(const ScriptLimits& limits) override;

  // The named item's object for the script (GetItemInfo on first use);
  // called inside the heap.
  void PushNamedItem(duk_context* ctx, const std::string& name);

 private:
  JScriptEngine() = default;
  // Drops the heap without calling the site.
  ~JScriptEngine();
  friend uint32_t ReleaseCounted<JScriptEngine>(JScriptEngine*, ComRefCount&);

  // A named item and a text given to the engine.
  struct NamedItem {
    std::u16string name;
    uint32_t flags;
  };
  struct ScriptText {
    std::string code;  // CESU-8
    uint32_t start_line;
    uint32_t flags;
    bool ran;
  };

  // Makes the heap with the bridge, ActiveXObject and the named items, and
  // compiles the kept texts again.
  HRESULT MakeHeap();
  void DropHeap();
  // Compiles text `index` into the heap's table; S_OK or the error reported.
  HRESULT Compile(size_t index);
  // Runs the texts not yet run; a failure is reported to the site.
  HRESULT RunPending(VARIANT* result);
  HRESULT Run(size_t index, VARIANT* result);
  // Reports the error at the top of the heap's stack (which it pops) for
  // text `index` to the site.
  void ReportError(size_t index, bool compiling);
  void ChangeState(SCRIPTSTATE state);
  HRESULT DefineItem(const NamedItem& item);

  ComRefCount count_;
  ComPtr<IActiveScriptSite> site_;
  SCRIPTSTATE state_ = SCRIPTSTATE_UNINITIALIZED;
  bool initialized_ = false;
  ScriptLimits limits_;
  std::unique_ptr<DukHeap> heap_;
  std::unique_ptr<JsBridge> bridge_;
  std::vector<NamedItem> items_;
  std::vector<ScriptText> scripts_;
};

}  // namespace platform
