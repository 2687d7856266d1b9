// One type description of a loaded library: ITypeInfo over the data the
// XML reader built, with the generic Invoke over the C++ members
// registered for its interface.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/typeinfo.h"

namespace platform {

class TypeLibrary;

// One type of a library as the reader built it. The descriptions point
// into the library's stores and live as long as the library.
struct TypeData {
  std::string name;
  std::string doc;
  // A class's ProgID.
  std::string prog_id;
  TYPEATTR attr{};
  std::vector<FUNCDESC> funcs;
  // Per function: its name, then its parameters' names.
  std::vector<std::vector<std::string>> func_names;
  std::vector<VARDESC> vars;
  std::vector<std::string> var_names;
  // The implemented or inherited types (indexes of the library) and their
  // IMPLTYPEFLAG_ flags.
  std::vector<HREFTYPE> impl_refs;
  std::vector<int32_t> impl_flags;
};

// A type of a library; counted with its library, which owns it.
class TypeDescription final : public ITypeInfo {
 public:
  TypeDescription(TypeLibrary* library, uint32_t index) : library_(library), index_(index) {}

  HRESULT QueryInterface(const Guid& iid, void** object) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

  HRESULT GetTypeAttr(TYPEATTR** attributes) override;
  void ReleaseTypeAttr(TYPEATTR*) override {}
  HRESULT GetFuncDesc(uint32_t index, FUNCDESC** description) override;
  void ReleaseFuncDesc(FUNCDESC*) override {}
  HRESULT GetVarDesc(uint32_t index, VARDESC** description) override;
  void ReleaseVarDesc(VARDESC*) override {}
  HRESULT GetNames(MEMBERID member, BSTR* names, uint32_t max_names, uint32_t* count) override;
  HRESULT GetDocumentation(MEMBERID member, BSTR* name, BSTR* doc, uint32_t* help_context,
                           BSTR* help_file) override;
  HRESULT GetRefTypeOfImplType(uint32_t index, HREFTYPE* reference) override;
  HRESULT GetImplTypeFlags(uint32_t index, int32_t* flags) override;
  HRESULT GetRefTypeInfo(HREFTYPE reference, ITypeInfo** info) override;
  HRESULT GetContainingTypeLib(ITypeLib** library, uint32_t* index) override;
  HRESULT GetIDsOfNames(char16_t** names, uint32_t count, MEMBERID* ids) override;
  HRESULT Invoke(void* instance, MEMBERID member, uint16_t flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO* excep_info, uint32_t* arg_error) override;

  TypeData& data() { return data_; }
  TypeLibrary* library() const { return library_; }

  // A member the generic Invoke found: its type (this one or a base), its
  // function (or null for a dispatch variable) and the bound C++ member.
  struct Target {
    TypeDescription* owner = nullptr;
    const FUNCDESC* func = nullptr;
    const VARDESC* var = nullptr;
    BoundMember call = nullptr;
  };
  // The member of id member that a call of kind flags reaches here or in a
  // base: DISP_E_MEMBERNOTFOUND when there is none or it is not bound.
  HRESULT FindTarget(MEMBERID member, uint16_t flags, Target* target);
  // The type a parameter or result resolves to: aliases and enumerations
  // followed; pointer levels counted (an interface takes one level itself).
  void ResolveType(const TYPEDESC& type, VARTYPE* vt, int* pointers) const;

 private:
  // Invoke's call of a member it found, but for the plain property get.
  HRESULT CallMember(void* instance, const Target& target, uint16_t flags, DISPPARAMS* params, VARIANT* result,
                     EXCEPINFO* excep_info, uint32_t* arg_error);
  // The interfaces an interface is based on (none for other kinds).
  std::span<const HREFTYPE> BaseRefs() const;
  // The bound C++ members of the functions and of the variables (get, put)
  // as of one generation of the registrations.
  struct BoundTable {
    // A function or dispatch variable by member id.
    struct Slot {
      MEMBERID memid;
      bool var;
      uint32_t index;
    };
    uint64_t generation = 0;
    std::vector<BoundMember> funcs;
    std::vector<BoundMember> var_gets;
    std::vector<BoundMember> var_puts;
    // Ordered by member id, then functions before variables, each in
    // declared order.
    std::vector<Slot> by_id;
    // For the small member ids (0 to kDirectIds - 1), where their slots in
    // by_id begin (by_id.size() when there are none): found without a search.
    static constexpr MEMBERID kDirectIds = 1024;
    std::vector<uint32_t> first_slot;
  };
  // The table of the current registrations, made on the first call after
  // they changed.
  const BoundTable& BindMembers();

  TypeLibrary* library_;
  uint32_t index_;
  TypeData data_;
  // The current table; earlier ones stay until the library goes, since a
  // call on another thread may still read one.
  std::mutex bind_lock_;
  std::atomic<const BoundTable*> bound_{nullptr};
  std::vector<std::unique_ptr<BoundTable>> tables_;
};

}  // namespace platform
