// The fake script engines: their classes, their line language and their
// error records.
#include "tests/com/fake_script_engine.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "platform/com_registry.h"
#include "platform/com_stream.h"
#include "platform/com_variant.h"

namespace testing_support {
namespace {

using platform::HRESULT;
using platform::Hr;
using platform::kOk;

// A CLSID of the fake classes: the last byte tells them apart.
constexpr platform::Guid FakeClsid(uint8_t last) {
  return {0x5C1A7E00, 0x3B2D, 0x4E6F, {0x8A, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, last}};
}

// Replaces each "_" by a blank.
std::string Unscore(std::string text) {
  // Script arguments are split at blanks, so a word has to carry its blanks as "_": "a_b" becomes
  // "a b". A real underscore therefore cannot be passed.
  for (char& c : text) {
    if (c == '_') c = ' ';
  }
  return text;
}

// The text of a VARIANT for the log: "<vt>:<value>".
std::string FakeVariantText(const platform::VARIANT& value) {
  char number[64];
  switch (value.vt) {
    case platform::VT_BSTR:
      return "8:" + platform::Utf8FromBstr(value.bstrVal);
    case platform::VT_I4:
      return "3:" + std::to_string(value.lVal);
    case platform::VT_R8:
    case platform::VT_DATE:
      // Covers both floating types, so the type number is printed from the value: a VT_R8 of 1.5
      // gives "5:1.5", the same number as a VT_DATE gives "7:1.5".
      std::snprintf(number, sizeof number, "%d:%.10g", value.vt, value.dblVal);
      return number;
    case platform::VT_BOOL:
      return value.boolVal ? "11:true" : "11:false";
    default:
      // Types without a value form log only their number, so an empty VARIANT reads "0:".
      return std::to_string(value.vt) + ":";
  }
}

// One error an engine reports: counted, with the exception information's
// source and description, the 0-based line, the position and the line text.
class FakeScriptError final : public platform::IActiveScriptError {
 public:
  FakeScriptError(std::string description, uint32_t line, int32_t position, std::string source_line)
      : description_(std::move(description)), line_(line), position_(position), source_line_(std::move(source_line)) {}

  HRESULT QueryInterface(const platform::Guid& iid, void** object) override {
    return platform::AnswerInterface(this, iid, {&platform::IID_IActiveScriptError}, object);
  }
  uint32_t AddRef() override { return count_.Add(); }
  uint32_t Release() override { return platform::ReleaseCounted(this, count_); }

  HRESULT GetExceptionInfo(platform::EXCEPINFO* info) override {
    *info = {};
    info->scode = static_cast<HRESULT>(0x800A03EC);
    // Both strings are allocated anew on each call and belong to the caller, who frees them.
    info->bstrSource = platform::BstrFromUtf8("Fake script engine");
    info->bstrDescription = platform::BstrFromUtf8(description_);
    return kOk;
  }
  HRESULT GetSourcePosition(uint32_t* context, uint32_t* line, int32_t* position) override {
    *context = 0;
    *line = line_;
    *position = position_;
    return kOk;
  }
  HRESULT GetSourceLineText(platform::BSTR* text) override {
    *text = platform::BstrFromUtf8(source_line_);
    return kOk;
  }

 private:
  // Private, so that the object ends only through ReleaseCounted when its last reference goes; a
  // local or directly deleted instance does not compile.
  ~FakeScriptError() = default;
  friend uint32_t platform::ReleaseCounted<FakeScriptError>(FakeScriptError*, platform::ComRefCount&);

  platform::ComRefCount count_;
  std::string description_;
  uint32_t line_;
  int32_t position_;
  std::string source_line_;
};

// A script engine that queues lines in ParseScriptText and runs them when the state is set to
// started. The site must be set before a line can report an error or ask for the Request object,
// and Close gives both back. The fault chosen at construction makes one step fail, while the other
// steps work as usual.
class FakeEngine final : public platform::IActiveScript, public platform::IActiveScriptParse {
 public:
  explicit FakeEngine(FakeFault fault) : fault_(fault) {}

  HRESULT QueryInterface(const platform::Guid& iid, void** object) override {
    if (!object) return Hr(platform::E_POINTER);
    *object = nullptr;
    // Both bases derive from IUnknown, so one of them has to stand for the object's identity:
    // IUnknown is always answered with the IActiveScript pointer. The casts matter because each
    // base has its own address within the object.
    if (iid == platform::IID_IUnknown || iid == platform::IID_IActiveScript) {
      *object = static_cast<platform::IActiveScript*>(this);
    } else if (iid == platform::IID_IActiveScriptParse && fault_ != FakeFault::kNoParseInterface) {
      *object = static_cast<platform::IActiveScriptParse*>(this);
    } else {
      return Hr(platform::E_NOINTERFACE);
    }
    AddRef();
    return kOk;
  }
  uint32_t AddRef() override { return count_.Add(); }
  uint32_t Release() override { return platform::ReleaseCounted(this, count_); }

  HRESULT SetScriptSite(platform::IActiveScriptSite* site) override {
    if (fault_ == FakeFault::kSetSite) return Hr(platform::E_NOTIMPL);
    // Kept as a raw pointer with a reference counted by hand; the matching Release is in Close. A
    // refused site is never stored.
    site_ = site;
    site_->AddRef();
    return kOk;
  }
  HRESULT SetScriptState(platform::SCRIPTSTATE state) override {
    if (state == platform::SCRIPTSTATE_INITIALIZED) {
      // The refusal comes before the log entry, so "reset" in the log means the state really
      // changed. Queued lines, the site and the cached Request object are left as they are.
      if (fault_ == FakeFault::kReset) return Hr(platform::E_NOTIMPL);
      FakeEngineLog().push_back("reset");
      state_ = state;
      return kOk;
    }
    if (state != platform::SCRIPTSTATE_STARTED) return Hr(platform::E_NOTIMPL);
    if (fault_ == FakeFault::kSetState) return Hr(platform::E_NOTIMPL);
    // Set before the lines run, so a site that asks for the state during a callback already sees
    // the started one.
    state_ = state;
    // Lines run in the order they were parsed. A "throw" line reports its error to the site but
    // does not stop the lines after it, and the call still returns kOk.
    for (const std::string& line : lines_) RunLine(line);
    // Without this a second start would run the same lines again.
    lines_.clear();
    return kOk;
  }
  HRESULT GetScriptState(platform::SCRIPTSTATE* state) override {
    if (fault_ == FakeFault::kGetState) return Hr(platform::E_NOTIMPL);
    *state = state_;
    return kOk;
  }
  HRESULT Close() override {
    FakeEngineLog().push_back("closed");
    // The test and the reset to null let Close run without a site, or twice, without releasing a
    // reference it does not hold.
    if (site_) site_->Release();
    site_ = nullptr;
    request_.Reset();
    // With the kClose fault the references are given back all the same; only the result reports a
    // failure.
    return fault_ == FakeFault::kClose ? Hr(platform::E_NOTIMPL) : kOk;
  }
  HRESULT AddNamedItem(const char16_t* name, uint32_t flags) override {
    if (fault_ == FakeFault::kAddItem) return Hr(platform::E_NOTIMPL);
    char text[32];
    std::snprintf(text, sizeof text, " 0x%X", flags);
    // The name is a plain zero-terminated string without a BSTR length, so its length is counted
    // here. Flags of 2 on "Request" give "item Request 0x2".
    FakeEngineLog().push_back("item " + platform::Utf8FromBstr(name, std::char_traits<char16_t>::length(name)) + text);
    return kOk;
  }
  HRESULT GetScriptSite(const platform::Guid&, void**) override { return Hr(platform::E_NOTIMPL); }
  HRESULT AddTypeLib(const platform::Guid&, uint32_t, uint32_t, uint32_t) override { return Hr(platform::E_NOTIMPL); }
  HRESULT GetScriptDispatch(const char16_t*, platform::IDispatch**) override { return Hr(platform::E_NOTIMPL); }
  HRESULT GetCurrentScriptThreadID(platform::SCRIPTTHREADID*) override { return Hr(platform::E_NOTIMPL); }
  HRESULT GetScriptThreadID(uint32_t, platform::SCRIPTTHREADID*) override { return Hr(platform::E_NOTIMPL); }
  HRESULT GetScriptThreadState(platform::SCRIPTTHREADID, platform::SCRIPTTHREADSTATE*) override {
    return Hr(platform::E_NOTIMPL);
  }
  HRESULT InterruptScriptThread(platform::SCRIPTTHREADID, const platform::EXCEPINFO*, uint32_t) override {
    return Hr(platform::E_NOTIMPL);
  }
  HRESULT Clone(platform::IActiveScript**) override { return Hr(platform::E_NOTIMPL); }

  HRESULT InitNew() override {
    if (fault_ == FakeFault::kInitNew) return Hr(platform::E_NOTIMPL);
    state_ = platform::SCRIPTSTATE_INITIALIZED;
    return kOk;
  }
  HRESULT AddScriptlet(const char16_t*, const char16_t*, const char16_t*, const char16_t*, const char16_t*,
                       const char16_t*, uintptr_t, uint32_t, uint32_t, platform::BSTR*,
                       platform::EXCEPINFO*) override {
    return Hr(platform::E_NOTIMPL);
  }
  // Splits the code into lines and queues them; nothing runs here. Only lines starting with
  // "syntax " are judged at once, and parsing goes on after one, so several bad lines give several
  // reports.
  HRESULT ParseScriptText(const char16_t* code, const char16_t*, platform::IUnknown*, const char16_t*, uintptr_t,
                          uint32_t, uint32_t, platform::VARIANT*, platform::EXCEPINFO*) override {
    // Fails without telling the site and without a log entry, unlike the SCRIPT_E_REPORTED path
    // below, where the site has already received the error.
    if (fault_ == FakeFault::kParseSilently) return Hr(platform::E_FAIL);
    const std::string text = platform::Utf8FromBstr(code, std::char_traits<char16_t>::length(code));
    FakeEngineLog().push_back("parsed " + text);
    std::istringstream lines(text);
    std::string line;
    bool failed = false;
    while (std::getline(lines, line)) {
      if (line.rfind("syntax ", 0) == 0) {
        Report(line);
        failed = true;
      } else {
        lines_.push_back(line);
      }
    }
    if (failed) {
      // One syntax error drops the whole queue, including lines left from an earlier parse that
      // have not run yet.
      lines_.clear();
      return platform::SCRIPT_E_REPORTED;
    }
    return kOk;
  }

 private:
  ~FakeEngine() = default;
  friend uint32_t platform::ReleaseCounted<FakeEngine>(FakeEngine*, platform::ComRefCount&);

  // "syntax|throw LINE POS TEXT" to the site.
  void Report(const std::string& line) {
    // For "throw 3 7 Bad value" the line is 3, the position 7 and the description "Bad value",
    // while the source line text is the whole line with its command. If the numbers cannot be
    // read, they are 0 and the description is empty.
    std::istringstream words(line);
    std::string kind;
    uint32_t at = 0;
    int32_t position = 0;
    std::string text;
    words >> kind >> at >> position;
    std::getline(words >> std::ws, text);
    // The pointer holds the error only for the length of the callback; a site that wants it longer
    // needs its own reference.
    platform::ComPtr<FakeScriptError> error(new FakeScriptError(text, at, position, line));
    site_->OnScriptError(error.get());
  }

  // Fetches the host's Request item on first use and caches it. The returned pointer is borrowed
  // from request_, so callers must not release it. A failure is not cached: null is returned and
  // the next use asks the site again.
  platform::IDispatch* Request() {
    if (request_) return request_.get();
    platform::ComPtr<platform::IUnknown> item;
    if (platform::Failed(site_->GetItemInfo(u"Request", platform::SCRIPTINFO_IUNKNOWN, item.Out(), nullptr)) || !item) {
      return nullptr;
    }
    // The result is not checked, because an item without IDispatch leaves request_ null, which
    // callers test for.
    item->QueryInterface(platform::IID_IDispatch, request_.OutVoid());
    return request_.get();
  }

  // Runs one queued line by its first word. Empty lines and unknown commands are passed over
  // without a log entry.
  void RunLine(const std::string& line) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    if (command == "throw") {
      Report(line);
    } else if (command == "keep") {
      KeptRequestObject() = platform::ComPtr<platform::IDispatch>(Request());
      // The pointer stored above takes over a reference instead of adding one, so it is supplied
      // here. request_ keeps its own, and the kept object can outlive the engine.
      if (Request()) Request()->AddRef();
    } else if (command == "stream") {
      std::string text;
      // The rest of the line is taken whole, so blanks inside the text survive; only those before
      // it are skipped.
      std::getline(words >> std::ws, text);
      Stream(text);
    } else if (command == "call") {
      std::string method;
      words >> method;
      std::vector<std::string> arguments;
      for (std::string word; words >> word;) arguments.push_back(word);
      Call(method, arguments);
    }
  }

  // Writes text through the stream side, commits, and tries a seek.
  void Stream(const std::string& text) {
    platform::ComPtr<platform::IStream> stream;
    if (!Request() || platform::Failed(Request()->QueryInterface(platform::IID_IStream, stream.OutVoid()))) {
      FakeEngineLog().push_back("no stream");
      return;
    }
    uint32_t written = 0;
    stream->Write(text.data(), static_cast<uint32_t>(text.size()), &written);
    // Failures of these calls do not end the method: both results go to the log in hex, where
    // success reads 0x0, next to the byte count.
    const HRESULT committed = stream->Commit(0);
    const HRESULT sought = stream->Seek(0, platform::STREAM_SEEK_SET, nullptr);
    char line[96];
    std::snprintf(line, sizeof line, "stream wrote %u commit 0x%X seek 0x%X", written, static_cast<unsigned>(committed),
                  static_cast<unsigned>(sought));
    FakeEngineLog().push_back(line);
  }

  // Calls a method of the Request object by name, as a late-bound script does: look up the id,
  // build the arguments, invoke, then log one line for the outcome.
  void Call(const std::string& method, const std::vector<std::string>& arguments) {
    platform::IDispatch* request = Request();
    if (!request) {
      FakeEngineLog().push_back(method + " without Request");
      return;
    }
    // A named object, since names only points into its buffer and the lookup needs that buffer
    // alive.
    const platform::Bstr name(method);
    char16_t* names[] = {name.get()};
    platform::DISPID id = 0;
    HRESULT result = request->GetIDsOfNames(platform::IID_NULL, names, 1, 0, &id);
    if (platform::Failed(result)) {
      char text[64];
      std::snprintf(text, sizeof text, " unknown 0x%X", static_cast<unsigned>(result));
      FakeEngineLog().push_back(method + text);
      return;
    }
    // The arguments last-first.
    std::vector<platform::VARIANT> slots(arguments.size());
    for (size_t i = 0; i < arguments.size(); ++i) {
      // With three arguments, the first goes to slots[2] and the last to slots[0], the order
      // Invoke expects.
      platform::VARIANT& slot = slots[arguments.size() - 1 - i];
      // A word that matches none of the forms below stays an empty VARIANT and is still passed, so
      // the argument count holds.
      platform::VariantInit(&slot);
      const std::string& word = arguments[i];
      // The length test keeps substr from throwing on a one-character word; "s:" alone passes an
      // empty string.
      const std::string rest = word.size() > 2 ? word.substr(2) : "";
      if (word.rfind("s:", 0) == 0) {
        slot.vt = platform::VT_BSTR;
        slot.bstrVal = platform::BstrFromUtf8(Unscore(rest));
      } else if (word.rfind("i:", 0) == 0) {
        slot.vt = platform::VT_I4;
        slot.lVal = std::atoi(rest.c_str());
      } else if (word.rfind("n:", 0) == 0 || word.rfind("d:", 0) == 0) {
        slot.vt = word[0] == 'n' ? platform::VT_R8 : platform::VT_DATE;
        slot.dblVal = std::strtod(rest.c_str(), nullptr);
      } else if (word.rfind("b:", 0) == 0) {
        slot.vt = platform::VT_BOOL;
        slot.boolVal = rest == "1" ? platform::VARIANT_TRUE : platform::VARIANT_FALSE;
      } else if (word == "null") {
        slot.vt = platform::VT_NULL;
      } else if (word == "obj") {
        // This word passes no object but a VT_ERROR with code 0, an argument type the other forms
        // do not produce.
        slot.vt = platform::VT_ERROR;
        slot.scode = 0;
      }
    }
    platform::DISPPARAMS params{slots.data(), nullptr, static_cast<uint32_t>(slots.size()), 0};
    platform::VARIANT value;
    platform::VariantInit(&value);
    // Zeroed, so that the strings are null rather than garbage if the callee fails without filling
    // them.
    platform::EXCEPINFO info{};
    uint32_t arg_error = 0;
    result = request->Invoke(id, platform::IID_NULL, 0, platform::DISPATCH_METHOD, &params, &value, &info, &arg_error);
    // The caller owns the arguments, so their strings are freed here, before the branch, for
    // success and failure alike.
    for (platform::VARIANT& slot : slots) platform::VariantClear(&slot);
    if (platform::Failed(result)) {
      char text[64];
      std::snprintf(text, sizeof text, " failed 0x%X | ", static_cast<unsigned>(result));
      FakeEngineLog().push_back(method + text + platform::Utf8FromBstr(info.bstrSource) + " | " +
                                platform::Utf8FromBstr(info.bstrDescription));
      // The strings in the exception information pass to the caller, and the log entry above has
      // already copied their text.
      platform::SysFreeString(info.bstrSource);
      platform::SysFreeString(info.bstrDescription);
      return;
    }
    FakeEngineLog().push_back(method + " -> " + FakeVariantText(value));
    // Must follow the log entry, since clearing frees a returned string.
    platform::VariantClear(&value);
  }

  FakeFault fault_;
  platform::ComRefCount count_;
  platform::IActiveScriptSite* site_ = nullptr;
  platform::SCRIPTSTATE state_ = platform::SCRIPTSTATE_UNINITIALIZED;
  // Lines parsed but not yet run; emptied by a start or by a syntax error.
  std::vector<std::string> lines_;
  platform::ComPtr<platform::IDispatch> request_;
};

}  // namespace

// The table behind both the registry text and MakeFakeEngine. Each row needs its own CLSID byte,
// because the lookup takes the first match.
const std::vector<FakeEngineClass>& FakeEngineClasses() {
  static const std::vector<FakeEngineClass> classes = {
      {"Fennor.Test.Script", FakeClsid(1), FakeFault::kNone},
      {"Fennor.Test.NoParse", FakeClsid(2), FakeFault::kNoParseInterface},
      {"Fennor.Test.NoSite", FakeClsid(3), FakeFault::kSetSite},
      {"Fennor.Test.NoInit", FakeClsid(4), FakeFault::kInitNew},
      {"Fennor.Test.NoItem", FakeClsid(5), FakeFault::kAddItem},
      {"Fennor.Test.SilentParse", FakeClsid(6), FakeFault::kParseSilently},
      {"Fennor.Test.NoGetState", FakeClsid(7), FakeFault::kGetState},
      {"Fennor.Test.NoSetState", FakeClsid(8), FakeFault::kSetState},
      {"Fennor.Test.NoClose", FakeClsid(9), FakeFault::kClose},
      {"Fennor.Test.NoReset", FakeClsid(10), FakeFault::kReset},
  };
  return classes;
}

std::string FakeEngineRegistry() {
  std::string text = "Windows Registry Editor Version 5.00\n\n";
  auto add = [&text](const std::string& prog_id, const platform::Guid& clsid) {
    char guid[64];
    // The last byte 1 gives {5C1A7E00-3B2D-4E6F-8A11-223344556601}: 38 characters, well within the
    // buffer.
    std::snprintf(guid, sizeof guid, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", clsid.data1, clsid.data2,
                  clsid.data3, clsid.data4[0], clsid.data4[1], clsid.data4[2], clsid.data4[3], clsid.data4[4],
                  clsid.data4[5], clsid.data4[6], clsid.data4[7]);
    text += "[HKEY_CLASSES_ROOT\\" + prog_id + "\\CLSID]\n@=\"" + guid + "\"\n\n";
  };
  for (const FakeEngineClass& row : FakeEngineClasses()) add(row.prog_id, row.clsid);
  // Registered without a row in the table, so the name resolves to a CLSID but MakeFakeEngine
  // finds no engine for it.
  add(kUnmadeEngineProgId, FakeClsid(0xFF));
  return text;
}

HRESULT MakeFakeEngine(const platform::Guid& clsid, const platform::Guid& iid, void** object) {
  for (const FakeEngineClass& row : FakeEngineClasses()) {
    if (row.clsid == clsid) {
      // Holds the first reference until return. QueryInterface adds the caller's own, and if it
      // fails the engine is destroyed here.
      platform::ComPtr<FakeEngine> engine(new FakeEngine(row.fault));
      return engine->QueryInterface(iid, object);
    }
  }
  // A CLSID outside the table goes to the ordinary creation call, whose result is returned
  // unchanged.
  return platform::CoCreateInstance(clsid, nullptr, platform::CLSCTX_INPROC_SERVER, iid, object);
}

// One log shared by all engines. It grows until a caller clears it through the returned reference,
// so entries from an earlier engine remain.
std::vector<std::string>& FakeEngineLog() {
  static std::vector<std::string> log;
  return log;
}

// Filled by the "keep" command and untouched by Close, so the object stays referenced after the
// engine is gone, until the holder is reset or refilled.
platform::ComPtr<platform::IDispatch>& KeptRequestObject() {
  static platform::ComPtr<platform::IDispatch> kept;
  return kept;
}

}  // namespace testing_support
