// The bridge between JavaScript values of a Duktape heap and automation
// values: VARIANT <-> JavaScript (BSTR as UTF-16 <-> Duktape's CESU-8
// strings, VT_DATE <-> Date, numbers, booleans, EMPTY/NULL <->
// undefined/null), IDispatch objects as JavaScript objects whose members
// go through GetIDsOfNames and Invoke, and JavaScript objects handed out as
// IDispatch (one wrapper per object, see JsObjectDispatch).
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/com.h"
#include "platform/com_variant.h"
#include "platform/duktape/dukheap.h"

namespace platform {

class JsObjectDispatch;

// UTF-16 <-> CESU-8 (each UTF-16 unit its own sequence of one to three
// bytes, as Duktape keeps strings), and UTF-8 <-> CESU-8.
std::string Cesu8FromUtf16(std::u16string_view text);
std::u16string Utf16FromCesu8(std::string_view text);
std::string Cesu8FromUtf8(std::string_view text);
std::string Utf8FromCesu8(std::string_view text);

// OLE dates <-> the milliseconds since 1970 of JavaScript dates (UTC).
double JsTimeFromOleDate(DATE date);
DATE OleDateFromJsTime(double milliseconds);

// The bridge of one heap; it lives as long as the heap. Every member that
// pushes or converts may throw a Duktape error, so they are called inside a
// protected call of the heap.
class JsBridge {
 public:
  // Installs the bridge into the heap: the handler of dispatch objects and
  // the bridge's pointer in the heap stash.
  explicit JsBridge(duk_context* ctx);
  JsBridge(const JsBridge&) = delete;
  JsBridge& operator=(const JsBridge&) = delete;
  // Disconnects every JavaScript object still handed out.
  ~JsBridge();

  // The bridge of the heap of ctx.
  static JsBridge* Of(duk_context* ctx);

  // Pushes the value of a VARIANT; a type without a script form throws a
  // TypeError.
  void PushVariant(const VARIANT& value);
  // Pushes an object for the IDispatch (null for null); the object holds a
  // reference.
  void PushDispatch(IDispatch* dispatch);
  // Fills out (VT_EMPTY on entry) with the value at index.
  void ToVariant(duk_idx_t index, VARIANT* out);
  // Pushes the text as a string.
  static void PushUtf16(duk_context* ctx, std::u16string_view text);
  // The string at index as UTF-16 (coerced to a string first).
  static std::u16string ToUtf16(duk_context* ctx, duk_idx_t index);

  // Defines the global constructor ActiveXObject, which creates the
  // in-process classes of the class registry by ProgID.
  void DefineActiveXObject();

  // Throws the error of a failed Invoke or GetIDsOfNames: an exception's
  // record (DISP_E_EXCEPTION, its deferred part filled in) becomes an Error
  // with the description as message and "number", "description" and
  // "source"; another result an Error naming the member, the result's
  // system text and its code, with the result as "number". Frees the
  // record's texts.
  [[noreturn]] void ThrowComError(HRESULT result, EXCEPINFO* info, std::string_view member);

  // The wrappers of the heap's JavaScript objects handed out, by the
  // object's heap pointer (the stash keeps each such object alive).
  JsObjectDispatch* FindWrapper(void* object) const;
  void AddWrapper(void* object, JsObjectDispatch* wrapper);
  void ForgetWrapper(void* object);
  // A new key of the stash's table of objects handed out.
  uint32_t NextKey() { return next_key_++; }

 private:
  duk_context* ctx_;
  std::unordered_map<void*, JsObjectDispatch*> wrappers_;
  uint32_t next_key_ = 0;
};

// Added to the code of an error raised in a native function: the error
// names the script's file and line, not the C++ source's (Duktape's
// DUK_ERRCODE_FLAG_NOBLAME_FILELINE, which its public header lacks).
inline constexpr duk_errcode_t kJsBlameScript = duk_errcode_t{1} << 24;

// The heap stash's table of the JavaScript objects handed out as IDispatch.
inline constexpr const char* kJsHandedOutKey = "\xFF" "handedOut";

}  // namespace platform
