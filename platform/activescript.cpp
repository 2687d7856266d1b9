// The identifiers of the Active Scripting interfaces, the class factory of
// the JavaScript engine, and scripts run in a fresh limited heap.
#include "platform/activescript.h"

#include <cstring>

#include "platform/duktape/dukheap.h"
#include "platform/jsbridge.h"
#include "platform/jscript_engine.h"

namespace platform {

const Guid IID_IActiveScript = {0xBB1A2AE1, 0xA4F9, 0x11CF, {0x8F, 0x20, 0x00, 0x80, 0x5F, 0x2C, 0xD0, 0x64}};
const Guid IID_IActiveScriptParse = {0xC7EF7658, 0xE1EE, 0x480E, {0x97, 0xEA, 0xD5, 0x2C, 0xB4, 0xD7, 0x6D, 0x17}};
const Guid IID_IActiveScriptSite = {0xDB01A1E3, 0xA42B, 0x11CF, {0x8F, 0x20, 0x00, 0x80, 0x5F, 0x2C, 0xD0, 0x64}};
const Guid IID_IActiveScriptError = {0xEAE1BA61, 0xA4ED, 0x11CF, {0x8F, 0x20, 0x00, 0x80, 0x5F, 0x2C, 0xD0, 0x64}};
// This differs from CLSID_JScript below in the last byte alone: QueryInterface takes this one,
// CoCreateInstance the other.
const Guid IID_IActiveScriptLimits = {0x3D9C6E52, 0x8F14, 0x4B7A, {0xA5, 0xE2, 0x7C, 0x0B, 0x5D, 0x19, 0xE3, 0x02}};
const Guid CLSID_JScript = {0x3D9C6E52, 0x8F14, 0x4B7A, {0xA5, 0xE2, 0x7C, 0x0B, 0x5D, 0x19, 0xE3, 0x01}};

HRESULT CreateJScriptEngine(const Guid& iid, void** object) {
  if (!object) return Hr(E_POINTER);
  // QueryInterface gives the caller its own reference and this local one goes on return, so an iid
  // the engine refuses leaves no engine behind.
  ComPtr<JScriptEngine> engine(JScriptEngine::Create());
  return engine->QueryInterface(iid, object);
}

namespace {

// The file name of stylesheet scripts in error texts.
constexpr const char* kPlainScriptFile = "script";

// Fills failure from the error value at the top of the stack.
duk_ret_t ReadPlainFailure(duk_context* ctx, void* data) {
  auto* failure = static_cast<PlainScriptFailure*>(data);
  // A script may throw a plain value, as in throw "x"; it has no lineNumber, so the line stays 0.
  if (duk_is_object(ctx, -1)) {
    duk_get_prop_string(ctx, -1, "lineNumber");
    if (duk_is_number(ctx, -1)) failure->line = static_cast<uint32_t>(duk_get_uint(ctx, -1));
    duk_pop(ctx);
  }
  failure->message = Utf8FromCesu8(duk_safe_to_string(ctx, -1));
  return 0;
}

void TakeFailure(duk_context* ctx, PlainScriptFailure* failure) {
  // The error value stays on the stack here; both callers give up the heap right afterwards.
  if (!failure) return;
  *failure = {};
  // Reading the error can itself run script code, such as a lineNumber getter that throws, hence
  // the second protected call. It consumes the error as its one argument and leaves one value,
  // popped below.
  if (duk_safe_call(ctx, &ReadPlainFailure, failure, 1, 1) != DUK_EXEC_SUCCESS) {
    failure->message = "the error could not be read";
  }
  duk_pop(ctx);
}

// Carries the arguments through the single void pointer of duk_safe_call; the pointers are
// borrowed for that call.
struct PlainCompileCall {
  std::string_view source;
  std::string* bytecode;
};

duk_ret_t CompilePlain(duk_context* ctx, void* data) {
  auto* call = static_cast<PlainCompileCall*>(data);
  // Duktape keeps characters past U+FFFF as surrogate pairs of three bytes each, so UTF-8 text is
  // converted on the way in and back on the way out.
  const std::string source = Cesu8FromUtf8(call->source);
  duk_push_lstring(ctx, source.data(), source.size());
  duk_push_string(ctx, kPlainScriptFile);
  // Takes the text and the file name off the stack and leaves the global code as a function, not
  // yet run. A syntax error unwinds to the duk_safe_call in Compile.
  duk_compile(ctx, 0);
  duk_dump_function(ctx);
  duk_size_t size = 0;
  const void* bytes = duk_get_buffer(ctx, -1, &size);
  // The buffer belongs to the heap, which ends with Compile, so the bytes are copied out.
  call->bytecode->assign(static_cast<const char*>(bytes), size);
  return 0;
}

struct PlainCallCall {
  const std::string* bytecode;
  std::string_view function;
  const std::vector<PlainScriptValue>* arguments;
  PlainScriptValue* result;
};

void PushPlain(duk_context* ctx, const PlainScriptValue& value) {
  if (const bool* flag = std::get_if<bool>(&value)) {
    duk_push_boolean(ctx, *flag);
  } else if (const double* number = std::get_if<double>(&value)) {
    duk_push_number(ctx, *number);
  } else if (const std::string* text = std::get_if<std::string>(&value)) {
    const std::string bytes = Cesu8FromUtf8(*text);
    duk_push_lstring(ctx, bytes.data(), bytes.size());
  } else {
    duk_push_undefined(ctx);
  }
}

// Rebuilds the function from bytecode, runs the global code, then calls the named function. An
// error at any step unwinds to the duk_safe_call in Call.
duk_ret_t CallPlain(duk_context* ctx, void* data) {
  auto* call = static_cast<PlainCallCall*>(data);
  // duk_load_function does not validate its input: the bytes must come from duk_dump_function of a
  // matching Duktape build.
  void* buffer = duk_push_fixed_buffer(ctx, call->bytecode->size());
  std::memcpy(buffer, call->bytecode->data(), call->bytecode->size());
  duk_load_function(ctx);
  // Running the global code is what defines the script's functions, so it must precede the lookup
  // by name; its own value is dropped.
  duk_call(ctx, 0);
  duk_pop(ctx);
  const std::string name = Cesu8FromUtf8(call->function);
  duk_get_global_lstring(ctx, name.data(), name.size());
  if (!duk_is_callable(ctx, -1)) {
    return duk_error(ctx, DUK_ERR_TYPE_ERROR | kJsBlameScript, "the script has no function '%s'", name.c_str());
  }
  for (const PlainScriptValue& argument : *call->arguments) PushPlain(ctx, argument);
  // Replaces the function and its arguments with one result: f, a, b becomes the value of f(a, b).
  duk_call(ctx, static_cast<duk_idx_t>(call->arguments->size()));
  switch (duk_get_type(ctx, -1)) {
    case DUK_TYPE_BOOLEAN:
      *call->result = duk_get_boolean(ctx, -1) != 0;
      break;
    case DUK_TYPE_NUMBER:
      *call->result = duk_get_number(ctx, -1);
      break;
    case DUK_TYPE_UNDEFINED:
    case DUK_TYPE_NULL:
      *call->result = std::monostate{};
      break;
    // Strings and objects come back as text, so the array [1, 2] gives "1,2". An object's toString
    // may throw, which fails the call.
    default:
      *call->result = Utf8FromCesu8(duk_to_string(ctx, -1));
      break;
  }
  return 0;
}

}  // namespace

std::shared_ptr<const PlainScript> PlainScript::Compile(std::string_view source, PlainScriptFailure* failure) {
  try {
    DukHeap heap;
    std::string bytecode;
    PlainCompileCall call{source, &bytecode};
    if (duk_safe_call(heap.ctx(), &CompilePlain, &call, 0, 1) != DUK_EXEC_SUCCESS) {
      TakeFailure(heap.ctx(), failure);
      return nullptr;
    }
    return std::make_shared<const PlainScript>(std::move(bytecode));
  } catch (const std::bad_alloc&) {
    if (failure) *failure = {"out of memory", 0};
    return nullptr;
  }
}

// Nothing survives from one call to the next: with "var n = 0; function next() { return ++n; }"
// each call of next gives 1.
bool PlainScript::Call(std::string_view function, const std::vector<PlainScriptValue>& arguments,
                       const ScriptLimits& limits, PlainScriptValue* result, PlainScriptFailure* failure) const {
  try {
    DukHeap heap;
    heap.SetLimits(limits);
    PlainScriptValue value;
    PlainCallCall call{&bytecode_, function, &arguments, &value};
    // One scope spans the global code and the function call. It is declared after the heap, so it
    // ends before the heap does.
    DukHeap::RunScope run(&heap);
    if (duk_safe_call(heap.ctx(), &CallPlain, &call, 0, 1) != DUK_EXEC_SUCCESS) {
      TakeFailure(heap.ctx(), failure);
      // Replaces the text read from the error once a limit has tripped, but keeps the line.
      if (failure && heap.tripped()) failure->message = kDukTimeoutText;
      return false;
    }
    // Reached on success alone, so a failed call leaves the caller's result as it was.
    if (result) *result = std::move(value);
    return true;
  } catch (const std::bad_alloc&) {
    if (failure) *failure = {"out of memory", 0};
    return false;
  }
}

}  // namespace platform
