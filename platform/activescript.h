// Active Scripting: the interfaces between a script host and a script
// engine (IActiveScript, IActiveScriptParse, the host's IActiveScriptSite and
// the error record IActiveScriptError), with the Windows names, numbers and
// interface identifiers, and the JavaScript engine of the system (on
// Duktape, ECMAScript 5.1) registered under the ProgIDs "JScript" and
// "JavaScript". Beside them our own entry points: the limits a running
// script keeps (time, heap, a stop request of the host) and one JavaScript
// function run in a fresh limited heap with plain values only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/com.h"
#include "platform/com_variant.h"

namespace platform {

// The states of a script engine (SCRIPTSTATE).
enum SCRIPTSTATE : int32_t {
  SCRIPTSTATE_UNINITIALIZED = 0,
  SCRIPTSTATE_STARTED = 1,
  SCRIPTSTATE_CONNECTED = 2,
  SCRIPTSTATE_DISCONNECTED = 3,
  SCRIPTSTATE_CLOSED = 4,
  SCRIPTSTATE_INITIALIZED = 5,
};

// The states of a script thread (SCRIPTTHREADSTATE) and its ids.
enum SCRIPTTHREADSTATE : int32_t {
  SCRIPTTHREADSTATE_NOTINSCRIPT = 0,
  SCRIPTTHREADSTATE_RUNNING = 1,
};
using SCRIPTTHREADID = uint32_t;
inline constexpr SCRIPTTHREADID SCRIPTTHREADID_CURRENT = 0xFFFFFFFD;
inline constexpr SCRIPTTHREADID SCRIPTTHREADID_BASE = 0xFFFFFFFE;
inline constexpr SCRIPTTHREADID SCRIPTTHREADID_ALL = 0xFFFFFFFF;

// Flags of AddNamedItem.
inline constexpr uint32_t SCRIPTITEM_ISVISIBLE = 0x00000002;
inline constexpr uint32_t SCRIPTITEM_ISSOURCE = 0x00000004;
inline constexpr uint32_t SCRIPTITEM_GLOBALMEMBERS = 0x00000008;
inline constexpr uint32_t SCRIPTITEM_ISPERSISTENT = 0x00000040;
inline constexpr uint32_t SCRIPTITEM_CODEONLY = 0x00000200;
inline constexpr uint32_t SCRIPTITEM_NOCODE = 0x00000400;

// What GetItemInfo is asked for.
inline constexpr uint32_t SCRIPTINFO_IUNKNOWN = 0x00000001;
inline constexpr uint32_t SCRIPTINFO_ITYPEINFO = 0x00000002;

// Flags of ParseScriptText and AddScriptlet.
inline constexpr uint32_t SCRIPTTEXT_DELAYEXECUTION = 0x00000001;
inline constexpr uint32_t SCRIPTTEXT_ISVISIBLE = 0x00000002;
inline constexpr uint32_t SCRIPTTEXT_ISEXPRESSION = 0x00000020;
inline constexpr uint32_t SCRIPTTEXT_ISPERSISTENT = 0x00000040;

// Flags of InterruptScriptThread.
inline constexpr uint32_t SCRIPTINTERRUPT_DEBUG = 0x00000001;
inline constexpr uint32_t SCRIPTINTERRUPT_RAISEEXCEPTION = 0x00000002;

// Results of the script interfaces: the error was already handed to the
// site's OnScriptError; the error was recorded for a later call.
inline constexpr HRESULT SCRIPT_E_REPORTED = static_cast<HRESULT>(0x80020101u);
inline constexpr HRESULT SCRIPT_E_RECORDED = static_cast<HRESULT>(0x86664004u);
inline constexpr HRESULT SCRIPT_E_INVALIDHANDLE = static_cast<HRESULT>(0x86664008u);

// The interface identifiers (the 64-bit IActiveScriptParse).
extern const Guid IID_IActiveScript;
extern const Guid IID_IActiveScriptParse;
extern const Guid IID_IActiveScriptSite;
extern const Guid IID_IActiveScriptError;
// Our own: the limits interface of the system's engine.
extern const Guid IID_IActiveScriptLimits;

// The class of the system's JavaScript engine (our own number), created
// in process by CoCreateInstance under the ProgIDs "JScript" and
// "JavaScript".
extern const Guid CLSID_JScript;
inline constexpr const char* kJScriptProgId = "JScript";
inline constexpr const char* kJavaScriptProgId = "JavaScript";

// The record of one script error an engine hands to its site.
// GetSourcePosition counts lines from the starting line given to the parse
// (0-based) and the character position within that line from 0.
class IActiveScriptError : public IUnknown {
 public:
  virtual HRESULT GetExceptionInfo(EXCEPINFO* excep_info) = 0;
  virtual HRESULT GetSourcePosition(uint32_t* source_context, uint32_t* line_number, int32_t* char_position) = 0;
  virtual HRESULT GetSourceLineText(BSTR* source_line) = 0;

 protected:
  ~IActiveScriptError() = default;
};

// The host's side: named items on demand, errors, state changes.
class IActiveScriptSite : public IUnknown {
 public:
  virtual HRESULT GetLCID(LCID* locale) = 0;
  virtual HRESULT GetItemInfo(const char16_t* name, uint32_t return_mask, IUnknown** item, ITypeInfo** type_info) = 0;
  virtual HRESULT GetDocVersionString(BSTR* version) = 0;
  virtual HRESULT OnScriptTerminate(const VARIANT* result, const EXCEPINFO* excep_info) = 0;
  virtual HRESULT OnStateChange(SCRIPTSTATE state) = 0;
  virtual HRESULT OnScriptError(IActiveScriptError* error) = 0;
  virtual HRESULT OnEnterScript() = 0;
  virtual HRESULT OnLeaveScript() = 0;

 protected:
  ~IActiveScriptSite() = default;
};

// A script engine: its site, its state, its named items.
class IActiveScript : public IUnknown {
 public:
  virtual HRESULT SetScriptSite(IActiveScriptSite* site) = 0;
  virtual HRESULT GetScriptSite(const Guid& iid, void** object) = 0;
  virtual HRESULT SetScriptState(SCRIPTSTATE state) = 0;
  virtual HRESULT GetScriptState(SCRIPTSTATE* state) = 0;
  virtual HRESULT Close() = 0;
  virtual HRESULT AddNamedItem(const char16_t* name, uint32_t flags) = 0;
  virtual HRESULT AddTypeLib(const Guid& type_lib, uint32_t major, uint32_t minor, uint32_t flags) = 0;
  virtual HRESULT GetScriptDispatch(const char16_t* item_name, IDispatch** dispatch) = 0;
  virtual HRESULT GetCurrentScriptThreadID(SCRIPTTHREADID* thread) = 0;
  virtual HRESULT GetScriptThreadID(uint32_t win32_thread, SCRIPTTHREADID* thread) = 0;
  virtual HRESULT GetScriptThreadState(SCRIPTTHREADID thread, SCRIPTTHREADSTATE* state) = 0;
  virtual HRESULT InterruptScriptThread(SCRIPTTHREADID thread, const EXCEPINFO* excep_info, uint32_t flags) = 0;
  virtual HRESULT Clone(IActiveScript** script) = 0;

 protected:
  ~IActiveScript() = default;
};

// Script text into an engine.
class IActiveScriptParse : public IUnknown {
 public:
  virtual HRESULT InitNew() = 0;
  virtual HRESULT AddScriptlet(const char16_t* default_name, const char16_t* code, const char16_t* item_name,
                               const char16_t* sub_item_name, const char16_t* event_name,
                               const char16_t* delimiter, uintptr_t source_context_cookie,
                               uint32_t starting_line_number, uint32_t flags, BSTR* name,
                               EXCEPINFO* excep_info) = 0;
  virtual HRESULT ParseScriptText(const char16_t* code, const char16_t* item_name, IUnknown* context,
                                  const char16_t* delimiter, uintptr_t source_context_cookie,
                                  uint32_t starting_line_number, uint32_t flags, VARIANT* result,
                                  EXCEPINFO* excep_info) = 0;

 protected:
  ~IActiveScriptParse() = default;
};

// What a running script may use. A script that passes a limit ends with a
// RangeError, reported like any other runtime error.
struct ScriptLimits {
  // The longest one run of script code may take, in milliseconds; 0 none.
  uint32_t time_ms = 0;
  // The most bytes the script's heap may hold; 0 none.
  size_t heap_bytes = 0;
  // Asked while the script runs (at least every few milliseconds of
  // script work); true ends the script (a restart or shutdown of the host).
  std::function<bool()> stop;
};

// Our own interface of the system's engine (QueryInterface with
// IID_IActiveScriptLimits): the limits of the scripts it runs from now on.
class IActiveScriptLimits : public IUnknown {
 public:
  virtual HRESULT SetLimits(const ScriptLimits& limits) = 0;

 protected:
  ~IActiveScriptLimits() = default;
};

// Makes a new engine of the system's JavaScript class with one reference
// on the asked interface (the class factory of CLSID_JScript).
HRESULT CreateJScriptEngine(const Guid& iid, void** object);

// A plain value crossing into or out of a limited heap: undefined or null
// (monostate), a boolean, a number, or a UTF-8 text.
using PlainScriptValue = std::variant<std::monostate, bool, double, std::string>;

// Why a limited-heap script failed: the error's text ("SyntaxError: ...")
// and its line counted from 1 (0 when unknown).
struct PlainScriptFailure {
  std::string message;
  uint32_t line = 0;
};

// One script text compiled once (for one stylesheet) and run per call, each
// call in a fresh heap under the limits, with no named items and no
// ActiveXObject: only the language's own objects.
class PlainScript {
 public:
  // Compiles the text: the script or null with failure filled.
  static std::shared_ptr<const PlainScript> Compile(std::string_view source, PlainScriptFailure* failure);

  // Runs the script's global code in a fresh heap, then calls its global
  // function named function with the arguments; true with result, or false
  // with failure filled (no such function, a throw, a limit passed).
  bool Call(std::string_view function, const std::vector<PlainScriptValue>& arguments, const ScriptLimits& limits,
            PlainScriptValue* result, PlainScriptFailure* failure) const;

  explicit PlainScript(std::string bytecode) : bytecode_(std::move(bytecode)) {}

 private:
  std::string bytecode_;
};

}  // namespace platform
