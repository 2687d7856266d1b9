// The JavaScript engine over Duktape.
#include "platform/jscript_engine.h"

#include <string_view>

#include "platform/scripterror.h"

namespace platform {
namespace {

// Keys of the heap stash (hidden symbols).
constexpr const char* kJsEngineKey = "\xFF" "engine";
constexpr const char* kJsScriptsKey = "\xFF" "scripts";
// An array that holds the compiled function of each text at the text's index in scripts_, so
// CompileInHeap and RunInHeap find the same entry.
constexpr const char* kJsItemsKey = "\xFF" "items";
// Unlike the stash keys, this one sits on each getter function and tells the shared GetNamedItem
// which item it stands for.
constexpr const char* kJsItemNameKey = "\xFF" "itemName";

constexpr const char* kJsRuntimeSource = "JavaScript runtime error";
constexpr const char* kJsCompileSource = "JavaScript compilation error";

// The file name a text is compiled under: its index, so that an error
// names the text it comes from.
std::string ScriptFileName(size_t index) { return "script" + std::to_string(index); }

// Line `line` (from 0) of a text, without its line end.
std::string_view LineOf(std::string_view text, uint32_t line) {
  size_t start = 0;
  for (uint32_t i = 0; i < line; ++i) {
    const size_t end = text.find('\n', start);
    if (end == std::string_view::npos) return {};
    start = end + 1;
  }
  std::string_view rest = text.substr(start);
  rest = rest.substr(0, rest.find('\n'));
  if (!rest.empty() && rest.back() == '\r') rest.remove_suffix(1);
  return rest;
}

// What an error value tells: its text, line (from 1; 0 unknown), the text
// it comes from, and its number when an automation object raised it.
struct JsErrorFacts {
  std::string text;
  uint32_t line = 0;
  std::string file;
  // Zero means that no automation failure was found; ReportError then falls back to E_FAIL.
  HRESULT number = 0;
};

// Runs in a protected call with the error value on top of the stack, since reading properties of a
// thrown object or turning it into a string can run script code and throw again. A thrown
// primitive has none of the properties read here, so only its text is filled in.
duk_ret_t ReadErrorFacts(duk_context* ctx, void* data) {
  auto* facts = static_cast<JsErrorFacts*>(data);
  if (duk_is_object(ctx, -1)) {
    duk_get_prop_string(ctx, -1, "lineNumber");
    if (duk_is_number(ctx, -1)) facts->line = static_cast<uint32_t>(duk_get_uint(ctx, -1));
    duk_pop(ctx);
    duk_get_prop_string(ctx, -1, "fileName");
    if (duk_is_string(ctx, -1)) facts->file = duk_get_string(ctx, -1);
    duk_pop(ctx);
    duk_get_prop_string(ctx, -1, "number");
    // Takes only negative values that fit 32 bits, which are the failing HRESULTs: -2147352567 is
    // 0x80020009. A script's own positive "number" is ignored, and the range test comes before the
    // cast.
    if (duk_is_number(ctx, -1) && duk_get_number(ctx, -1) < 0 && duk_get_number(ctx, -1) >= INT32_MIN) {
      facts->number = static_cast<HRESULT>(duk_get_number(ctx, -1));
    }
    duk_pop(ctx);
  }
  // Done last because the coercion replaces the value on the stack, after which the object's
  // properties could no longer be read.
  facts->text = Utf8FromCesu8(duk_safe_to_string(ctx, -1));
  return 0;
}

// The getter of a named item on the global object.
duk_ret_t GetNamedItem(duk_context* ctx) {
  // The accessor is one C function shared by all named items, so it reads its item's name from the
  // function object being called and the engine from the heap stash.
  duk_push_current_function(ctx);
  duk_get_prop_string(ctx, -1, kJsItemNameKey);
  const std::string name = duk_get_string(ctx, -1);
  duk_pop_2(ctx);
  duk_push_heap_stash(ctx);
  duk_get_prop_string(ctx, -1, kJsEngineKey);
  auto* engine = static_cast<JScriptEngine*>(duk_get_pointer(ctx, -1));
  duk_pop_2(ctx);
  engine->PushNamedItem(ctx, name);
  return 1;
}

struct JsCompileCall {
  const std::string* code;
  std::string file;
  size_t index;
  bool expression;
};

// Compiles without running and stores the function at its index in the stash array, which also
// keeps it from being garbage collected until Run calls it.
duk_ret_t CompileInHeap(duk_context* ctx, void* data) {
  auto* call = static_cast<JsCompileCall*>(data);
  duk_push_heap_stash(ctx);
  duk_get_prop_string(ctx, -1, kJsScriptsKey);
  duk_push_lstring(ctx, call->code->data(), call->code->size());
  duk_push_string(ctx, call->file.c_str());
  // Eval code returns the value of its last statement, which an expression's caller wants; a text
  // compiled as a plain program returns undefined.
  duk_compile(ctx, call->expression ? DUK_COMPILE_EVAL : 0);
  duk_put_prop_index(ctx, -2, static_cast<duk_uarridx_t>(call->index));
  return 0;
}

struct JsRunCall {
  size_t index;
  JsBridge* bridge;
  VARIANT* result;
};

duk_ret_t RunInHeap(duk_context* ctx, void* data) {
  auto* call = static_cast<JsRunCall*>(data);
  duk_push_heap_stash(ctx);
  duk_get_prop_string(ctx, -1, kJsScriptsKey);
  duk_get_prop_index(ctx, -1, static_cast<duk_uarridx_t>(call->index));
  duk_call(ctx, 0);
  // The conversion happens inside the protected call because it may throw too; such a failure is
  // then reported like an error of the script itself.
  if (call->result) call->bridge->ToVariant(-1, call->result);
  return 0;
}

struct JsSetupCall {
  JScriptEngine* engine;
  JsBridge** bridge;
};

duk_ret_t SetUpHeap(duk_context* ctx, void* data) {
  auto* call = static_cast<JsSetupCall*>(data);
  duk_push_heap_stash(ctx);
  duk_push_pointer(ctx, call->engine);
  duk_put_prop_string(ctx, -2, kJsEngineKey);
  duk_push_array(ctx);
  duk_put_prop_string(ctx, -2, kJsScriptsKey);
  duk_push_object(ctx);
  duk_put_prop_string(ctx, -2, kJsItemsKey);
  *call->bridge = new JsBridge(ctx);
  (*call->bridge)->DefineActiveXObject();
  return 0;
}

// Defines an accessor instead of a value, so the host is asked for the object only when a script
// first reads the name. FORCE replaces a property that is already there, even a non-configurable
// one. There is no setter, so a plain assignment to the name doesn't replace the item.
duk_ret_t DefineItemInHeap(duk_context* ctx, void* data) {
  const std::string& name = *static_cast<const std::string*>(data);
  duk_push_global_object(ctx);
  duk_push_lstring(ctx, name.data(), name.size());
  duk_push_c_function(ctx, &GetNamedItem, 0);
  duk_push_lstring(ctx, name.data(), name.size());
  duk_put_prop_string(ctx, -2, kJsItemNameKey);
  duk_def_prop(ctx, -3, DUK_DEFPROP_HAVE_GETTER | DUK_DEFPROP_FORCE | DUK_DEFPROP_SET_CONFIGURABLE);
  return 0;
}

}  // namespace

JScriptEngine::~JScriptEngine() { DropHeap(); }

// IUnknown is answered with the same pointer as IActiveScript, because COM compares objects by
// their IUnknown pointer and must get the same one each time.
HRESULT JScriptEngine::QueryInterface(const Guid& iid, void** object) {
  if (!object) return Hr(E_POINTER);
  if (iid == IID_IUnknown || iid == IID_IActiveScript) {
    *object = static_cast<IActiveScript*>(this);
  } else if (iid == IID_IActiveScriptParse) {
    *object = static_cast<IActiveScriptParse*>(this);
  } else if (iid == IID_IActiveScriptLimits) {
    *object = static_cast<IActiveScriptLimits*>(this);
  } else {
    *object = nullptr;
    return Hr(E_NOINTERFACE);
  }
  AddRef();
  return kOk;
}

// The state is stored before the site is told, so a site that calls GetScriptState from its
// callback sees the new state.
void JScriptEngine::ChangeState(SCRIPTSTATE state) {
  state_ = state;
  if (site_) site_->OnStateChange(state);
}

// The site and InitNew may come in either order; whichever comes second moves the engine to
// INITIALIZED. After a reset to UNINITIALIZED, which releases the site but keeps initialized_ set,
// giving a new site is enough to get back to INITIALIZED.
HRESULT JScriptEngine::SetScriptSite(IActiveScriptSite* site) {
  if (!site) return Hr(E_POINTER);
  if (site_ || state_ == SCRIPTSTATE_CLOSED) return Hr(E_UNEXPECTED);
  site->AddRef();
  site_ = ComPtr<IActiveScriptSite>(site);
  if (initialized_) ChangeState(SCRIPTSTATE_INITIALIZED);
  return kOk;
}

HRESULT JScriptEngine::GetScriptSite(const Guid& iid, void** object) {
  if (!object) return Hr(E_POINTER);
  *object = nullptr;
  // S_FALSE is a success code, so a caller must check the pointer, which is null here, and not
  // just the result.
  if (!site_) return Hr(S_FALSE);
  return site_->QueryInterface(iid, object);
}

HRESULT JScriptEngine::InitNew() {
  if (initialized_ || state_ == SCRIPTSTATE_CLOSED) return Hr(E_UNEXPECTED);
  const HRESULT made = MakeHeap();
  if (Failed(made)) return made;
  initialized_ = true;
  if (site_) ChangeState(SCRIPTSTATE_INITIALIZED);
  return kOk;
}

// Builds a fresh heap and replays into it what the engine still remembers: limits, stash tables
// and bridge, then the named items and texts. On the first InitNew both lists are empty; they
// matter when SetScriptState resets the engine. The texts are compiled but not run.
HRESULT JScriptEngine::MakeHeap() {
  DropHeap();
  try {
    heap_ = std::make_unique<DukHeap>();
  } catch (const std::bad_alloc&) {
    return Hr(E_OUTOFMEMORY);
  }
  heap_->SetLimits(limits_);
  JsBridge* bridge = nullptr;
  JsSetupCall setup{this, &bridge};
  const duk_int_t status = duk_safe_call(heap_->ctx(), &SetUpHeap, &setup, 0, 1);
  // Ownership is taken before the status is checked: SetUpHeap may fail after it has created the
  // bridge, and DropHeap then deletes it.
  bridge_.reset(bridge);
  duk_pop(heap_->ctx());
  if (status != DUK_EXEC_SUCCESS) {
    DropHeap();
    return Hr(E_OUTOFMEMORY);
  }
  for (const NamedItem& item : items_) {
    const HRESULT defined = DefineItem(item);
    if (Failed(defined)) return defined;
  }
  // Indices are those of the list as it stands now. If a reset dropped text 0, the former text 1
  // is compiled as index 0 under the file name "script0".
  for (size_t i = 0; i < scripts_.size(); ++i) {
    const HRESULT compiled = Compile(i);
    if (Failed(compiled)) return compiled;
  }
  return kOk;
}

void JScriptEngine::DropHeap() {
  // The bridge goes before the heap because it works on the heap's context.
  bridge_.reset();
  heap_.reset();
}

HRESULT JScriptEngine::DefineItem(const NamedItem& item) {
  // An item that isn't visible stays in items_ but gets no global name.
  if (!(item.flags & SCRIPTITEM_ISVISIBLE)) return kOk;
  std::string name = Cesu8FromUtf16(item.name);
  const duk_int_t status = duk_safe_call(heap_->ctx(), &DefineItemInHeap, &name, 0, 1);
  duk_pop(heap_->ctx());
  return status == DUK_EXEC_SUCCESS ? kOk : Hr(E_OUTOFMEMORY);
}

// Leaves exactly one value, the item's object, on the stack. The first read asks the site and
// stores the object in the stash table; later reads take it from there, so a script sees the same
// object each time. A failed lookup is not stored, so the next read asks again.
void JScriptEngine::PushNamedItem(duk_context* ctx, const std::string& name) {
  duk_push_heap_stash(ctx);
  duk_get_prop_string(ctx, -1, kJsItemsKey);
  if (duk_get_prop_lstring(ctx, -1, name.data(), name.size())) {
    // The stack is stash, table, object: the object moves into the stash's slot and the table is
    // popped, which leaves the object alone.
    duk_replace(ctx, -3);
    duk_pop(ctx);
    return;
  }
  duk_pop(ctx);
  ComPtr<IUnknown> item;
  HRESULT result = site_ ? site_->GetItemInfo(Utf16FromCesu8(name).c_str(), SCRIPTINFO_IUNKNOWN, item.Out(), nullptr)
                         : Hr(E_UNEXPECTED);
  ComPtr<IDispatch> dispatch;
  if (!Failed(result)) result = item ? item->QueryInterface(IID_IDispatch, dispatch.OutVoid()) : Hr(E_NOINTERFACE);
  if (Failed(result)) {
    duk_error(ctx, DUK_ERR_REFERENCE_ERROR | kJsBlameScript, "the host has no object '%s' (0x%X)", name.c_str(),
              static_cast<unsigned>(result));
  }
  bridge_->PushDispatch(dispatch.get());
  duk_dup_top(ctx);
  duk_put_prop_lstring(ctx, -3, name.data(), name.size());
  duk_replace(ctx, -3);
  duk_pop(ctx);
}

HRESULT JScriptEngine::AddNamedItem(const char16_t* name, uint32_t flags) {
  if (!name) return Hr(E_INVALIDARG);
  if (!initialized_ || state_ == SCRIPTSTATE_CLOSED) return Hr(E_UNEXPECTED);
  items_.push_back({name, flags});
  return DefineItem(items_.back());
}

// Failure leaves the error value on the stack, and ReportError consumes it; success leaves one
// undefined, popped here. Either way the stack ends as it began.
HRESULT JScriptEngine::Compile(size_t index) {
  JsCompileCall call{&scripts_[index].code, ScriptFileName(index), index,
                     (scripts_[index].flags & SCRIPTTEXT_ISEXPRESSION) != 0};
  DukHeap::RunScope run(heap_.get());
  if (duk_safe_call(heap_->ctx(), &CompileInHeap, &call, 0, 1) != DUK_EXEC_SUCCESS) {
    ReportError(index, true);
    return SCRIPT_E_REPORTED;
  }
  duk_pop(heap_->ctx());
  return kOk;
}

HRESULT JScriptEngine::Run(size_t index, VARIANT* result) {
  // Marked before it runs, so that neither a text that fails nor one whose host calls back into
  // the engine is picked up a second time by RunPending.
  scripts_[index].ran = true;
  JsRunCall call{index, bridge_.get(), result};
  if (site_) site_->OnEnterScript();
  duk_int_t status = DUK_EXEC_SUCCESS;
  {
    DukHeap::RunScope run(heap_.get());
    status = duk_safe_call(heap_->ctx(), &RunInHeap, &call, 0, 1);
  }
  if (site_) site_->OnLeaveScript();
  if (status != DUK_EXEC_SUCCESS) {
    // The conversion may have filled part of the result before it failed.
    if (result) VariantClear(result);
    ReportError(index, false);
    return SCRIPT_E_REPORTED;
  }
  duk_pop(heap_->ctx());
  return kOk;
}

HRESULT JScriptEngine::RunPending(VARIANT* result) {
  HRESULT outcome = kOk;
  // Goes by index and reads the size on every pass, because a running text can lead the host to
  // parse another one, which grows scripts_. One failure doesn't stop the later texts; the last
  // failure is returned.
  for (size_t i = 0; i < scripts_.size(); ++i) {
    if (scripts_[i].ran) continue;
    const HRESULT ran = Run(i, result);
    if (Failed(ran)) outcome = ran;
  }
  return outcome;
}

// Expects the error value on top of the stack and removes it, even when there is no site to tell.
void JScriptEngine::ReportError(size_t index, bool compiling) {
  duk_context* ctx = heap_->ctx();
  JsErrorFacts facts;
  // The status is ignored: if reading the error throws in turn, the facts gathered up to then are
  // used.
  duk_safe_call(ctx, &ReadErrorFacts, &facts, 1, 1);
  duk_pop(ctx);
  ScriptErrorFacts error;
  error.source = compiling ? kJsCompileSource : kJsRuntimeSource;
  error.description = heap_->tripped() ? kDukTimeoutText : facts.text;
  error.scode = facts.number ? facts.number : static_cast<HRESULT>(E_FAIL);
  const ScriptText& text = scripts_[index];
  if (facts.line > 0 && (facts.file.empty() || facts.file == ScriptFileName(index))) {
    error.line = text.start_line + facts.line - 1;
    error.line_text = Utf8FromCesu8(LineOf(text.code, facts.line - 1));
  } else {
    error.line = text.start_line;
  }
  if (!site_) return;
  ComPtr<ScriptErrorRecord> record(ScriptErrorRecord::Create(std::move(error)));
  site_->OnScriptError(record.get());
}

HRESULT JScriptEngine::ParseScriptText(const char16_t* code, const char16_t*, IUnknown*, const char16_t*, uintptr_t,
                                       uint32_t starting_line_number, uint32_t flags, VARIANT* result,
                                       EXCEPINFO* excep_info) {
  if (result) VariantInit(result);
  if (excep_info) *excep_info = {};
  if (!initialized_ || !heap_ || state_ == SCRIPTSTATE_CLOSED || state_ == SCRIPTSTATE_UNINITIALIZED) {
    return Hr(E_UNEXPECTED);
  }
  scripts_.push_back({Cesu8FromUtf16(code ? code : u""), starting_line_number, flags, false});
  const size_t index = scripts_.size() - 1;
  const HRESULT compiled = Compile(index);
  if (Failed(compiled)) {
    // The failed text keeps its slot, so the indices of the others hold, but it counts as run and
    // loses its persistence: RunPending skips it and a reset drops it instead of compiling it
    // again.
    scripts_.back().ran = true;
    scripts_.back().flags &= ~SCRIPTTEXT_ISPERSISTENT;
    return compiled;
  }
  // In other states the text waits for SetScriptState to run it. That run passes no result, so an
  // expression parsed this early leaves the caller's result empty.
  if (state_ != SCRIPTSTATE_STARTED && state_ != SCRIPTSTATE_CONNECTED) return kOk;
  return Run(index, (flags & SCRIPTTEXT_ISEXPRESSION) ? result : nullptr);
}

HRESULT JScriptEngine::SetScriptState(SCRIPTSTATE state) {
  if (state_ == SCRIPTSTATE_CLOSED) return Hr(E_UNEXPECTED);
  switch (state) {
    case SCRIPTSTATE_STARTED:
    case SCRIPTSTATE_CONNECTED:
      if (!initialized_ || !site_ || !heap_) return Hr(E_UNEXPECTED);
      if (state_ != state) ChangeState(state);
      // Also done when the state doesn't change, to run texts still waiting. The outcome is
      // dropped because Run has already reported each error to the site.
      RunPending(nullptr);
      return kOk;
    // Only the state changes: heap and texts stay, and texts parsed from now on wait until the
    // engine is started again.
    case SCRIPTSTATE_DISCONNECTED:
      if (!initialized_ || !site_) return Hr(E_UNEXPECTED);
      if (state_ != state) ChangeState(state);
      return kOk;
    case SCRIPTSTATE_INITIALIZED:
    case SCRIPTSTATE_UNINITIALIZED: {
      if (!initialized_) return Hr(E_UNEXPECTED);
      if (state == SCRIPTSTATE_INITIALIZED && state_ == SCRIPTSTATE_INITIALIZED) return kOk;
      // The reset keeps only persistent items and texts, and must trim the lists before MakeHeap
      // replays them. Script globals vanish with the old heap, and the kept texts are marked as
      // not run, so the next start runs them again.
      std::erase_if(items_, [](const NamedItem& item) { return !(item.flags & SCRIPTITEM_ISPERSISTENT); });
      std::erase_if(scripts_, [](const ScriptText& text) { return !(text.flags & SCRIPTTEXT_ISPERSISTENT); });
      for (ScriptText& text : scripts_) text.ran = false;
      const HRESULT made = MakeHeap();
      if (Failed(made)) return made;
      ChangeState(state);
      // Released only after ChangeState, so the site still hears of the change.
      if (state == SCRIPTSTATE_UNINITIALIZED) site_.Reset();
      return kOk;
    }
    case SCRIPTSTATE_CLOSED:
      return Close();
  }
  return Hr(E_INVALIDARG);
}

HRESULT JScriptEngine::GetScriptState(SCRIPTSTATE* state) {
  if (!state) return Hr(E_POINTER);
  *state = state_;
  return kOk;
}

// Closing is final: the other methods refuse a closed engine's setup, parsing and state changes. A
// second Close succeeds, while SetScriptState(CLOSED) on a closed engine returns E_UNEXPECTED.
HRESULT JScriptEngine::Close() {
  if (state_ == SCRIPTSTATE_CLOSED) return kOk;
  DropHeap();
  items_.clear();
  scripts_.clear();
  ChangeState(SCRIPTSTATE_CLOSED);
  site_.Reset();
  return kOk;
}

HRESULT JScriptEngine::SetLimits(const ScriptLimits& limits) {
  // Kept as well as applied, so that limits set before InitNew, or before a reset, reach the heap
  // that MakeHeap creates later.
  limits_ = limits;
  if (heap_) heap_->SetLimits(limits_);
  return kOk;
}

HRESULT JScriptEngine::AddTypeLib(const Guid&, uint32_t, uint32_t, uint32_t) { return Hr(E_NOTIMPL); }

HRESULT JScriptEngine::GetScriptDispatch(const char16_t*, IDispatch** dispatch) {
  // The out pointer is cleared even though the call isn't supported, so the caller never holds a
  // stale one.
  if (dispatch) *dispatch = nullptr;
  return Hr(E_NOTIMPL);
}

HRESULT JScriptEngine::GetCurrentScriptThreadID(SCRIPTTHREADID*) { return Hr(E_NOTIMPL); }

HRESULT JScriptEngine::GetScriptThreadID(uint32_t, SCRIPTTHREADID*) { return Hr(E_NOTIMPL); }

HRESULT JScriptEngine::GetScriptThreadState(SCRIPTTHREADID, SCRIPTTHREADSTATE*) { return Hr(E_NOTIMPL); }

HRESULT JScriptEngine::InterruptScriptThread(SCRIPTTHREADID, const EXCEPINFO*, uint32_t) { return Hr(E_NOTIMPL); }

HRESULT JScriptEngine::Clone(IActiveScript** script) {
  if (script) *script = nullptr;
  return Hr(E_NOTIMPL);
}

HRESULT JScriptEngine::AddScriptlet(const char16_t*, const char16_t*, const char16_t*, const char16_t*,
                                    const char16_t*, const char16_t*, uintptr_t, uint32_t, uint32_t, BSTR* name,
                                    EXCEPINFO*) {
  if (name) *name = nullptr;
  return Hr(E_NOTIMPL);
}

}  // namespace platform
