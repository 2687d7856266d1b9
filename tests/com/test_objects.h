// Automation objects written for the tests: an object whose Invoke answers
// by member id (no type information; names through GetIDsOfNames) and
// records each call, and a helper that fills a class's member table
// directly, as the type-library loader will.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/com/comclass.h"
#include "platform/com.h"
#include "platform/com_variant.h"

namespace comtest {

// The member ids of TestAutomation.
enum TestMember : platform::DISPID {
  kTitle = 1,     // property get/put: a text
  kCount = 2,     // property get: a long; get with one argument fails
  kSwap = 3,      // method (a, b): swaps its two VARIANT arguments in place
  kFail = 4,      // method (mode): raises an exception (see TestAutomation)
  kEcho = 5,      // method: returns the number of arguments it was given
  kRefuse = 6,    // method (x): DISP_E_TYPEMISMATCH with the argument index 0
  kDate = 7,      // property get: the OLE date -1.25
  kWide = 8,      // property get: a long long (no script form)
  kItem = 9,      // property get (index): the index times ten
};

// What one Invoke was given.
struct TestCall {
  platform::DISPID member = 0;
  uint16_t flags = 0;
  // The argument types, slot 0 (the last argument) first.
  std::vector<platform::VARTYPE> types;
  std::vector<int32_t> scodes;
  std::vector<double> numbers;
  uint32_t named = 0;
  platform::DISPID named_id = 0;
};

// An automation object of the tests. "fail" takes a mode: 1 raises with
// wCode 1001, 2 with scode E_INVALIDARG and no description, 3 leaves the
// record to a deferred fill-in that writes the description "filled late".
class TestAutomation final : public platform::IDispatch {
 public:
  // A new object with one reference.
  static TestAutomation* Create() { return new TestAutomation; }

  platform::HRESULT QueryInterface(const platform::Guid& iid, void** object) override;
  uint32_t AddRef() override { return count_.Add(); }
  uint32_t Release() override { return platform::ReleaseCounted(this, count_); }

  platform::HRESULT GetTypeInfoCount(uint32_t* count) override;
  platform::HRESULT GetTypeInfo(uint32_t index, platform::LCID locale, platform::ITypeInfo** info) override;
  platform::HRESULT GetIDsOfNames(const platform::Guid& iid, char16_t** names, uint32_t count,
                                  platform::LCID locale, platform::DISPID* ids) override;
  platform::HRESULT Invoke(platform::DISPID member, const platform::Guid& iid, platform::LCID locale, uint16_t flags,
                           platform::DISPPARAMS* params, platform::VARIANT* result,
                           platform::EXCEPINFO* excep_info, uint32_t* arg_error) override;

  // The calls so far (read while no other thread calls).
  const std::vector<TestCall>& calls() const { return calls_; }
  int name_lookups() const { return name_lookups_; }
  const std::string& title() const { return title_; }

 private:
  TestAutomation() = default;

  platform::ComRefCount count_;
  // Guards the records and the title: several threads may call at once.
  std::mutex lock_;
  std::vector<TestCall> calls_;
  int name_lookups_ = 0;
  std::string title_ = "first";
};

// One member row for FillMembers: name, kind, id, optional count (-1 a
// variable list), and the parameter types with their flags.
struct MemberRow {
  const char* name;
  int kind;
  platform::DISPID dispid;
  int optional_count;
  std::vector<platform::VARTYPE> types;
  std::vector<uint16_t> flags;
};

// The member table of TestAutomation as a type library would describe it.
std::vector<MemberRow> TestAutomationMembers();

// Enters the rows into the class's member table.
void FillMembers(GComClass& component_class, const std::vector<MemberRow>& rows);

}  // namespace comtest

// The bytes the integrity checks of class entries and members cover, for
// the tests that damage them.
class GComClassTestPeer {
 public:
  static unsigned char* HeaderBytes(GComClass& component_class) {
    return reinterpret_cast<unsigned char*>(&component_class.header_);
  }
  static size_t HeaderSize() { return sizeof(GComClass::Header); }
  static unsigned char* FieldBytes(GComMethod& method) { return reinterpret_cast<unsigned char*>(&method.fields_); }
  // The offset of the member id among a member's fields.
  static size_t DispIdOffset() { return offsetof(GComMethod::Fields, dispid); }
  static size_t ClsidOffset() { return offsetof(GComClass::Header, clsid); }
};
