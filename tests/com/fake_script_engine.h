// Script engines for tests, registered under test ProgIDs: each runs a
// tiny line language against the site and the "Request" named item, and
// each class fails at one step of its use, so that the site and the
// zscript tag can be driven through every path without a real engine.
//
// The lines (one command each; words separated by blanks):
//   syntax LINE POS TEXT   at the parse: reports an error, parse fails
//   throw LINE POS TEXT    at the run: reports an error, the run goes on
//   call METHOD ARG...     at the run: calls the Request object's method
//                          through IDispatch; an argument is s:TEXT (a
//                          BSTR, "_" for blanks), i:N (VT_I4), n:X (VT_R8),
//                          d:X (VT_DATE), b:0/1, null, empty, or obj (an
//                          IDispatch); the result goes to the log
//   stream TEXT            writes TEXT through the stream side, commits
//                          and seeks; the results go to the log
//   keep                   keeps the Request object after the run
#pragma once

#include <string>
#include <vector>

#include "platform/activescript.h"
#include "platform/com.h"

namespace testing_support {

// Where a fake engine class fails (kNone: nowhere).
enum class FakeFault {
  kNone,
  kNoParseInterface,
  kSetSite,
  kInitNew,
  kAddItem,
  kParseSilently,
  kGetState,
  kSetState,
  kClose,
  kReset,
};

struct FakeEngineClass {
  const char* prog_id;
  platform::Guid clsid;
  FakeFault fault;
};

// The fake classes, one per fault.
const std::vector<FakeEngineClass>& FakeEngineClasses();
// The registry file text that maps each fake ProgID to its CLSID under
// HKEY_CLASSES_ROOT, and a ProgID whose CLSID no class answers to.
std::string FakeEngineRegistry();
inline constexpr char kUnmadeEngineProgId[] = "Fennor.Test.Unmade";

// The engine maker for the site's test seam: a fake of its class, else
// the system's CoCreateInstance.
platform::HRESULT MakeFakeEngine(const platform::Guid& clsid, const platform::Guid& iid, void** object);

// What the fake engines did, one line per event ("GetVariable -> 5:3.5",
// "WriteText failed 0x80020009 | src | description", "closed").
std::vector<std::string>& FakeEngineLog();
// The Request object a script kept with "keep" (empty until then).
platform::ComPtr<platform::IDispatch>& KeptRequestObject();

}  // namespace testing_support
