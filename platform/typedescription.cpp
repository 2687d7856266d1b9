// The type descriptions of a loaded library: attributes, members, names,
// references to other types, and the member lookup of the generic Invoke.
#include "platform/typedescription.h"

#include <algorithm>

#include "platform/lettercase.h"
#include "platform/typelibrary.h"

namespace platform {

const Guid IID_ITypeInfo = {0x00020401, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

HRESULT TypeDescription::QueryInterface(const Guid& iid, void** object) {
  return AnswerInterface(this, iid, {&IID_ITypeInfo}, object);
}

// A description has no count of its own: a reference to one type holds the whole library, and with
// it the sibling types and the structures lent out below.
uint32_t TypeDescription::AddRef() { return library_->AddRef(); }

uint32_t TypeDescription::Release() { return library_->Release(); }

// Lends a pointer into data_ rather than a copy, as GetFuncDesc and GetVarDesc do; the matching
// Release calls are therefore empty. The caller may use it only while it holds a reference to the
// library.
HRESULT TypeDescription::GetTypeAttr(TYPEATTR** attributes) {
  if (!attributes) return Hr(E_INVALIDARG);
  *attributes = &data_.attr;
  return kOk;
}

HRESULT TypeDescription::GetFuncDesc(uint32_t index, FUNCDESC** description) {
  if (!description) return Hr(E_INVALIDARG);
  if (index >= data_.funcs.size()) return Hr(TYPE_E_ELEMENTNOTFOUND);
  *description = &data_.funcs[index];
  return kOk;
}

HRESULT TypeDescription::GetVarDesc(uint32_t index, VARDESC** description) {
  if (!description) return Hr(E_INVALIDARG);
  if (index >= data_.vars.size()) return Hr(TYPE_E_ELEMENTNOTFOUND);
  *description = &data_.vars[index];
  return kOk;
}

HRESULT TypeDescription::GetNames(MEMBERID member, BSTR* names, uint32_t max_names, uint32_t* count) {
  if (!names || !count) return Hr(E_INVALIDARG);
  *count = 0;
  const std::vector<std::string>* found = nullptr;
  std::vector<std::string> single;
  // Functions come before variables and the first match ends the search, so when several functions
  // share one id (a property's get and put, say) the one declared first gives the names.
  for (size_t i = 0; i < data_.funcs.size() && !found; ++i) {
    if (data_.funcs[i].memid == member) found = &data_.func_names[i];
  }
  for (size_t i = 0; i < data_.vars.size() && !found; ++i) {
    if (data_.vars[i].memid == member) {
      // A variable has one name and no parameters; it is wrapped in a local list so that the
      // copying below serves both cases.
      single.push_back(data_.var_names[i]);
      found = &single;
    }
  }
  // Only an id unknown here goes to the bases, in declared order. Each base searches its own bases
  // in turn and fills names and count itself, so its success is returned as it stands.
  if (!found) {
    for (const HREFTYPE reference : BaseRefs()) {
      TypeDescription* base = nullptr;
      if (GetRefTypeInfo(reference, reinterpret_cast<ITypeInfo**>(&base)) != kOk) continue;
      const HRESULT answer = base->GetNames(member, names, max_names, count);
      base->Release();
      if (answer == kOk) return kOk;
    }
    return Hr(TYPE_E_ELEMENTNOTFOUND);
  }
  // A short array is no error: three names with max_names 2 fill two entries and set count to 2.
  // Each entry is a newly made BSTR.
  const size_t n = std::min<size_t>(found->size(), max_names);
  for (size_t i = 0; i < n; ++i) names[i] = BstrFromUtf8((*found)[i]);
  *count = static_cast<uint32_t>(n);
  return kOk;
}

// Looks among this type's own members only; unlike GetNames it does not go on to the bases.
// MEMBERID_NIL asks for the type itself, the one case with a doc text: a member gets its name and
// kNone. Each output may be null when the caller does not want it.
HRESULT TypeDescription::GetDocumentation(MEMBERID member, BSTR* name, BSTR* doc, uint32_t* help_context,
                                          BSTR* help_file) {
  const std::string* member_name = nullptr;
  const std::string* text = nullptr;
  static const std::string kNone;
  if (member == MEMBERID_NIL) {
    member_name = &data_.name;
    text = &data_.doc;
  }
  for (size_t i = 0; i < data_.funcs.size() && !member_name; ++i) {
    if (data_.funcs[i].memid == member) member_name = &data_.func_names[i][0];
  }
  for (size_t i = 0; i < data_.vars.size() && !member_name; ++i) {
    if (data_.vars[i].memid == member) member_name = &data_.var_names[i];
  }
  if (!member_name) return Hr(TYPE_E_ELEMENTNOTFOUND);
  if (name) *name = BstrFromUtf8(*member_name);
  if (doc) *doc = BstrFromUtf8(text ? *text : kNone);
  if (help_context) *help_context = 0;
  if (help_file) *help_file = nullptr;
  return kOk;
}

HRESULT TypeDescription::GetRefTypeOfImplType(uint32_t index, HREFTYPE* reference) {
  if (!reference) return Hr(E_INVALIDARG);
  if (index >= data_.impl_refs.size()) return Hr(TYPE_E_ELEMENTNOTFOUND);
  *reference = data_.impl_refs[index];
  return kOk;
}

HRESULT TypeDescription::GetImplTypeFlags(uint32_t index, int32_t* flags) {
  if (!flags) return Hr(E_INVALIDARG);
  if (index >= data_.impl_flags.size()) return Hr(TYPE_E_ELEMENTNOTFOUND);
  *flags = data_.impl_flags[index];
  return kOk;
}

HRESULT TypeDescription::GetRefTypeInfo(HREFTYPE reference, ITypeInfo** info) {
  return library_->GetTypeInfo(reference, info) == kOk ? kOk : Hr(E_INVALIDARG);
}

HRESULT TypeDescription::GetContainingTypeLib(ITypeLib** library, uint32_t* index) {
  if (!library) return Hr(E_INVALIDARG);
  // The caller receives its own reference and has to release it.
  library_->AddRef();
  *library = library_;
  if (index) *index = index_;
  return kOk;
}

// names[0] is the member and the remaining names are its parameters. The member is sought among
// the functions, then the variables, then the bases, without regard to case.
HRESULT TypeDescription::GetIDsOfNames(char16_t** names, uint32_t count, MEMBERID* ids) {
  if (!names || !ids || count == 0) return Hr(E_INVALIDARG);
  // The fill marks every id as unresolved; the parameter check and the base search below both rely
  // on finding MEMBERID_NIL where nothing matched.
  std::fill(ids, ids + count, MEMBERID_NIL);
  const std::string wanted = lettercase::FoldedUtf8Name(NameOfWide(names[0]));
  for (size_t i = 0; i < data_.funcs.size(); ++i) {
    const std::vector<std::string>& func_names = data_.func_names[i];
    if (lettercase::FoldedUtf8Name(func_names[0]) != wanted) continue;
    ids[0] = data_.funcs[i].memid;
    HRESULT answer = kOk;
    for (uint32_t k = 1; k < count; ++k) {
      const std::string param = lettercase::FoldedUtf8Name(NameOfWide(names[k]));
      for (size_t j = 1; j < func_names.size(); ++j) {
        // Entry 0 of func_names is the function itself, so a parameter's id is its position less
        // one: for Move(x, y), "y" stands at j = 2 and gets id 1.
        if (lettercase::FoldedUtf8Name(func_names[j]) == param) ids[k] = static_cast<MEMBERID>(j - 1);
      }
      // The loop goes on after an unknown parameter, so the caller still gets the ids of the
      // others beside the error.
      if (ids[k] == MEMBERID_NIL) answer = Hr(DISP_E_UNKNOWNNAME);
    }
    return answer;
  }
  for (size_t i = 0; i < data_.vars.size(); ++i) {
    if (lettercase::FoldedUtf8Name(data_.var_names[i]) != wanted) continue;
    ids[0] = data_.vars[i].memid;
    // A variable takes no parameters, so any further name is unknown, though ids[0] is already
    // set.
    return count == 1 ? kOk : Hr(DISP_E_UNKNOWNNAME);
  }
  for (const HREFTYPE reference : BaseRefs()) {
    ITypeInfo* base = nullptr;
    if (GetRefTypeInfo(reference, &base) != kOk) continue;
    const HRESULT answer = base->GetIDsOfNames(names, count, ids);
    base->Release();
    // ids[0] decides, not the answer: a base that knows the member but not one of its parameters
    // ends the search with its own error.
    if (ids[0] != MEMBERID_NIL) return answer;
  }
  return Hr(DISP_E_UNKNOWNNAME);
}

// For a class impl_refs lists the interfaces it implements, which are not bases, so only the two
// interface kinds hand the list out.
std::span<const HREFTYPE> TypeDescription::BaseRefs() const {
  const TYPEKIND kind = data_.attr.typekind;
  if (kind != TKIND_INTERFACE && kind != TKIND_DISPATCH) return {};
  return data_.impl_refs;
}

// Follows the type step by step until a plain type is reached, adding up pointer levels on the
// way. The count runs on across aliases: a pointer to an alias that is itself a pointer gives 2.
void TypeDescription::ResolveType(const TYPEDESC& type, VARTYPE* vt, int* pointers) const {
  const TYPEDESC* at = &type;
  *pointers = 0;
  // An alias chain is finite: the reader refuses cycles.
  for (;;) {
    while (at->vt == VT_PTR) {
      ++*pointers;
      at = at->lptdesc;
    }
    if (at->vt == VT_SAFEARRAY) {
      VARTYPE element = VT_EMPTY;
      int element_pointers = 0;
      // The element is resolved by a call of its own, so its pointer levels stay out of the
      // array's count; only its type is joined to VT_ARRAY.
      ResolveType(*at->lptdesc, &element, &element_pointers);
      *vt = static_cast<VARTYPE>(VT_ARRAY | element);
      return;
    }
    if (at->vt != VT_USERDEFINED) {
      *vt = at->vt;
      return;
    }
    const TYPEATTR& attr = library_->type(at->hreftype).attr;
    if (attr.typekind == TKIND_ALIAS) {
      at = &attr.tdescAlias;
      continue;
    }
    // An enumeration travels as a 32-bit integer. An interface is passed by pointer anyway, so
    // VT_DISPATCH absorbs one level: "IShape*" ends with 0 pointers, "IShape**" with 1.
    if (attr.typekind == TKIND_ENUM) {
      *vt = VT_I4;
    } else if (attr.typekind == TKIND_INTERFACE || attr.typekind == TKIND_DISPATCH) {
      *vt = VT_DISPATCH;
      if (*pointers > 0) --*pointers;
    } else {
      *vt = VT_USERDEFINED;
    }
    return;
  }
}

}  // namespace platform
