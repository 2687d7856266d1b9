// The generic Invoke over type information: the registered C++ members of
// each interface, the lookup of the member a call reaches, the arguments
// put into declared order and converted to the declared types, and the
// failures of a member turned into exception records.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/lettercase.h"
#include "platform/typelibrary.h"

namespace platform {
namespace {

// One registered member, its name folded.
struct RegisteredMember {
  std::string name;
  INVOKEKIND kind;
  // Called as call(instance, args, result): a property read passes null arguments, a property
  // write a null result, and a method that declares no result gets a null result too.
  BoundMember call;
};

struct RegisteredInterface {
  Guid iid;
  std::vector<RegisteredMember> members;
};

// The registered interfaces.
struct MemberRegistry {
  // Guards interfaces. BindMembers takes it while already holding a description's bind_lock_, so
  // code holding this lock must not wait for a bind_lock_.
  std::mutex lock;
  std::vector<RegisteredInterface> interfaces;
};

// Every registration advances the generation (under the registry's lock),
// so that type descriptions bound earlier bind again. A plain global: the
// calls read it without a guard of a function's static.
std::atomic<uint64_t> g_member_generation{1};

// Allocated on the first call and not destroyed, so registrations during static initialisation and
// calls at process exit still find it.
MemberRegistry& RegisteredMembers() {
  static MemberRegistry* registry = new MemberRegistry;
  return *registry;
}

// The bound member of the interface iid with the name and kind, or null.
// The caller holds the registry's lock.
BoundMember LookUpMember(const MemberRegistry& registry, const Guid& iid, const std::string& name, INVOKEKIND kind) {
  const std::string folded = lettercase::FoldedUtf8Name(name);
  // The kind is part of the key: get and put of one property share a name but are separate
  // entries. Of duplicates the first registered wins.
  for (const RegisteredInterface& entry : registry.interfaces) {
    if (!(entry.iid == iid)) continue;
    for (const RegisteredMember& member : entry.members) {
      if (member.kind == kind && member.name == folded) return member.call;
    }
  }
  // Null is kept in the bound table as it is; FindTarget turns it into DISP_E_MEMBERNOTFOUND when
  // a call reaches that member.
  return nullptr;
}

// VT_BOOL, VT_CY and VT_ERROR are left out because CoerceValue converts them by rules of their
// own, without IntegerRange.
bool IsIntegerType(VARTYPE vt) {
  switch (vt) {
    case VT_I1: case VT_I2: case VT_I4: case VT_I8: case VT_INT:
    case VT_UI1: case VT_UI2: case VT_UI4: case VT_UI8: case VT_UINT:
      return true;
    default:
      return false;
  }
}

// The range of an integer type.
void IntegerRange(VARTYPE vt, double* low, double* high) {
  // VT_I8 has no case of its own and comes out of the default, so a type added to IsIntegerType
  // but not here would silently get the signed 64-bit range.
  switch (vt) {
    case VT_I1: *low = INT8_MIN; *high = INT8_MAX; return;
    case VT_I2: *low = INT16_MIN; *high = INT16_MAX; return;
    case VT_I4: case VT_INT: *low = INT32_MIN; *high = INT32_MAX; return;
    case VT_UI1: *low = 0; *high = UINT8_MAX; return;
    case VT_UI2: *low = 0; *high = UINT16_MAX; return;
    case VT_UI4: case VT_UINT: *low = 0; *high = UINT32_MAX; return;
    case VT_UI8: *low = 0; *high = 18446744073709551615.0; return;
    default: *low = static_cast<double>(INT64_MIN); *high = 9223372036854775807.0; return;
  }
}

// The number a value holds: false for a value that is none.
bool NumberOfValue(const VARIANT& value, double* number) {
  // Numbers pass through a double, which holds whole numbers exactly only up to 2 to the 53rd.
  // TextOfNumber, and CoerceValue between 64-bit types, therefore go back to the 64-bit fields.
  switch (value.vt) {
    case VT_EMPTY: *number = 0; return true;
    case VT_I1: *number = value.cVal; return true;
    case VT_I2: *number = value.iVal; return true;
    case VT_I4: case VT_INT: *number = value.lVal; return true;
    case VT_I8: *number = static_cast<double>(value.llVal); return true;
    case VT_UI1: *number = value.bVal; return true;
    case VT_UI2: *number = value.uiVal; return true;
    case VT_UI4: case VT_UINT: *number = value.ulVal; return true;
    case VT_UI8: *number = static_cast<double>(value.ullVal); return true;
    case VT_R4: *number = value.fltVal; return true;
    case VT_R8: case VT_DATE: *number = value.dblVal; return true;
    // Currency is a whole number of ten-thousandths: 12345 in int64 reads as 1.2345. CoerceValue
    // multiplies by the same 10000 on the way back.
    case VT_CY: *number = static_cast<double>(value.cyVal.int64) / 10000; return true;
    // True is -1 in automation, so it converts to VT_I4 as -1, and to an unsigned type it gives
    // DISP_E_OVERFLOW.
    case VT_BOOL: *number = value.boolVal ? -1 : 0; return true;
    // Blanks around the number are dropped, and strtod must stop exactly at the end: " 12 " gives
    // 12, "12px" is refused. The finiteness check also refuses "inf", "nan" and "1e999", which
    // strtod itself takes.
    case VT_BSTR: {
      std::string text = Utf8FromBstr(value.bstrVal);
      const size_t first = text.find_first_not_of(" \t");
      const size_t last = text.find_last_not_of(" \t");
      if (first == std::string::npos) return false;
      text = text.substr(first, last - first + 1);
      char* end = nullptr;
      *number = std::strtod(text.c_str(), &end);
      return *end == '\0' && std::isfinite(*number);
    }
    default:
      return false;
  }
}

// The text of a number as an automation text.
BSTR TextOfNumber(const VARIANT& value, double number) {
  char text[64];
  if (value.vt == VT_BOOL) return BstrFromUtf8(value.boolVal ? "True" : "False");
  // 64-bit integers are printed from their own field, since number may be rounded:
  // 9007199254740993 would come out as 9007199254740992.
  if (value.vt == VT_I8) {
    std::snprintf(text, sizeof text, "%lld", static_cast<long long>(value.llVal));
  } else if (value.vt == VT_UI8) {
    std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(value.ullVal));
  } else {
    // Fifteen digits give the short text where they suffice, so 0.1 prints as "0.1". When reading
    // it back gives another double, seventeen digits are used: 0.1 + 0.2 becomes
    // "0.30000000000000004".
    std::snprintf(text, sizeof text, "%.15g", number);
    if (std::strtod(text, nullptr) != number) std::snprintf(text, sizeof text, "%.17g", number);
  }
  return BstrFromUtf8(text);
}

// The value a by-reference value points at, as a direct value that owns
// nothing.
VARIANT DirectValue(const VARIANT& value) {
  // The copy is shallow: text and references still belong to the source, so the result must not be
  // cleared or outlive it.
  if (!(value.vt & VT_BYREF)) return value;
  // A referenced VARIANT may itself be a reference, hence the recursion; the result has no
  // VT_BYREF bit left.
  if (value.vt == (VT_BYREF | VT_VARIANT)) return DirectValue(*value.pvarVal);
  VARIANT direct;
  VariantInit(&direct);
  direct.vt = static_cast<VARTYPE>(value.vt & ~VT_BYREF);
  if (direct.vt & VT_ARRAY) {
    direct.parray = *value.pparray;
  } else {
    const uint32_t size = direct.vt == VT_DECIMAL ? sizeof(DECIMAL) : SafeArrayElementSize(direct.vt);
    if (size > 0 && size <= sizeof(DECIMAL)) std::memcpy(&direct.llVal, value.byref, size);
  }
  return direct;
}

// Converts value (direct) to type to in *out, which then owns its text or
// reference: DISP_E_TYPEMISMATCH or DISP_E_OVERFLOW when it cannot.
HRESULT CoerceValue(const VARIANT& value, VARTYPE to, VARIANT* out) {
  // out is initialised, not cleared, so callers pass a VARIANT that owns nothing. The failure
  // returns below leave its vt at VT_EMPTY, so clearing it afterwards frees nothing.
  VariantInit(out);
  // Copied by length, so embedded nulls survive. This must come ahead of the number path, which
  // would refuse a text such as "abc".
  if (to == VT_BSTR && value.vt == VT_BSTR) {
    out->vt = VT_BSTR;
    out->bstrVal = SysAllocStringLen(value.bstrVal, SysStringLen(value.bstrVal));
    return kOk;
  }
  if (to == VT_DISPATCH || to == VT_UNKNOWN) {
    if (value.vt == VT_EMPTY) {
      out->vt = to;
      return kOk;
    }
    if (value.vt != VT_DISPATCH && value.vt != VT_UNKNOWN) return Hr(DISP_E_TYPEMISMATCH);
    if (!value.punkVal) {
      out->vt = to;
      return kOk;
    }
    // QueryInterface returns an added reference of its own. In the other cases the pointer already
    // fits, since IDispatch derives from IUnknown, and AddRef makes out an owner beside the
    // source.
    if (to == VT_DISPATCH && value.vt == VT_UNKNOWN) {
      if (Failed(value.punkVal->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&out->pdispVal)))) {
        return Hr(DISP_E_TYPEMISMATCH);
      }
    } else {
      value.punkVal->AddRef();
      out->punkVal = value.punkVal;
    }
    out->vt = to;
    return kOk;
  }
  if (to == VT_ERROR) {
    if (value.vt != VT_ERROR && value.vt != VT_I4) return Hr(DISP_E_TYPEMISMATCH);
    out->vt = VT_ERROR;
    out->scode = value.scode;
    return kOk;
  }
  double number = 0;
  if (!NumberOfValue(value, &number)) {
    // Reached only by text that is no number; "0" and "-1" have already been read as numbers and
    // convert to VT_BOOL by value.
    if (to == VT_BOOL && value.vt == VT_BSTR) {
      const std::string text = lettercase::FoldedUtf8Name(Utf8FromBstr(value.bstrVal));
      if (text == "true" || text == "false") {
        out->vt = VT_BOOL;
        out->boolVal = text == "true" ? VARIANT_TRUE : VARIANT_FALSE;
        return kOk;
      }
    }
    return Hr(DISP_E_TYPEMISMATCH);
  }
  if (IsIntegerType(to)) {
    double low = 0;
    double high = 0;
    IntegerRange(to, &low, &high);
    // In the default rounding mode halves go to the even number: 2.5 gives 2, 3.5 gives 4.
    // Rounding precedes the check, so 255.4 fits VT_UI1 while 255.5 becomes 256 and overflows. The
    // negated condition also refuses NaN, which fails both comparisons.
    const double whole = std::nearbyint(number);
    if (!(whole >= low && whole <= high)) return Hr(DISP_E_OVERFLOW);
    // Between 64-bit types the bits are taken over unrounded. The range check above has already
    // run, so a negative VT_I8 does not reach VT_UI8 this way.
    const bool exact64 = (value.vt == VT_I8 || value.vt == VT_UI8) && (to == VT_I8 || to == VT_UI8);
    if (exact64) {
      out->ullVal = value.ullVal;
    } else if (to == VT_UI8 || to == VT_UI4 || to == VT_UINT || to == VT_UI2 || to == VT_UI1) {
      // Writing the full 64 bits fills the narrower fields too, as they are the low bytes of the
      // union on a little-endian machine.
      out->ullVal = static_cast<uint64_t>(whole);
    } else {
      out->llVal = static_cast<int64_t>(whole);
    }
    out->vt = to;
    return kOk;
  }
  switch (to) {
    case VT_R4:
      if (std::fabs(number) > 3.402823466e38) return Hr(DISP_E_OVERFLOW);
      out->fltVal = static_cast<float>(number);
      break;
    case VT_R8:
    case VT_DATE:
      out->dblVal = number;
      break;
    case VT_CY:
      // The limit is the 64-bit range divided by 10000, cut to whole units, so that the product
      // below stays within what llround can return.
      if (std::fabs(number) >= 922337203685477.0) return Hr(DISP_E_OVERFLOW);
      out->cyVal.int64 = std::llround(number * 10000);
      break;
    case VT_BOOL:
      out->boolVal = number != 0 ? VARIANT_TRUE : VARIANT_FALSE;
      break;
    case VT_BSTR:
      out->bstrVal = TextOfNumber(value, number);
      break;
    default:
      return Hr(DISP_E_TYPEMISMATCH);
  }
  out->vt = to;
  return kOk;
}

// A copy of a direct value that owns its own text or reference.
HRESULT CopyOwnedValue(const VARIANT& value, VARIANT* out) {
  // Arrays are refused because only the pointer would be copied, and two owners would free one
  // array. Texts and references go through CoerceValue to their own type, which duplicates the
  // text or adds a reference.
  if (value.vt & VT_ARRAY) return Hr(DISP_E_TYPEMISMATCH);
  if (value.vt == VT_BSTR || value.vt == VT_DISPATCH || value.vt == VT_UNKNOWN) return CoerceValue(value, value.vt, out);
  *out = value;
  return kOk;
}

// A failed member's result as the exception record of its call, with the
// texts of the thread's error object when it left one.
HRESULT RaiseMemberFailure(HRESULT failure, EXCEPINFO* excep_info) {
  // The caller gets DISP_E_EXCEPTION whatever the member returned; the member's own code survives
  // only in scode and is lost when no record was passed.
  if (excep_info) {
    *excep_info = EXCEPINFO{};
    excep_info->scode = failure;
    ComPtr<IErrorInfo> error;
    if (GetErrorInfo(error.Out()) == kOk && error) {
      std::u16string text;
      if (error->GetSource(&text) == kOk) {
        excep_info->bstrSource = SysAllocStringLen(text.data(), static_cast<uint32_t>(text.size()));
      }
      if (error->GetDescription(&text) == kOk) {
        excep_info->bstrDescription = SysAllocStringLen(text.data(), static_cast<uint32_t>(text.size()));
      }
    }
  }
  return Hr(DISP_E_EXCEPTION);
}

// The values an Invoke made for a call: freed when the call is over; by-
// reference copies are written back to the caller's VARIANTs first.
class InvokeValues {
 public:
  // The count is fixed for the whole call: arguments point into owned_, and growing the vector
  // would leave those pointers dangling.
  explicit InvokeValues(size_t count) : owned_(count), write_back_(count, nullptr) {
    for (VARIANT& value : owned_) VariantInit(&value);
  }
  InvokeValues(const InvokeValues&) = delete;
  InvokeValues& operator=(const InvokeValues&) = delete;
  // Runs on each way out of CallMember, early refusals included, so a slot must own its contents
  // or be reset with VariantInit before this point.
  ~InvokeValues() {
    for (VARIANT& value : owned_) VariantClear(&value);
  }
  VARIANT& owned(size_t i) { return owned_[i]; }
  void WriteBackTo(size_t i, VARIANT* target) { write_back_[i] = target; }
  void WriteBack() {
    for (size_t i = 0; i < owned_.size(); ++i) {
      if (!write_back_[i]) continue;
      // The caller's old content is released, the new one moved in, and the own slot reset;
      // without the reset the destructor would free what the caller now holds.
      VariantClear(write_back_[i]);
      *write_back_[i] = owned_[i];
      VariantInit(&owned_[i]);
    }
  }

 private:
  std::vector<VARIANT> owned_;
  std::vector<VARIANT*> write_back_;
};

}  // namespace

void RegisterInterfaceMembers(const Guid& iid, std::initializer_list<MemberBinding> members) {
  MemberRegistry& registry = RegisteredMembers();
  std::lock_guard<std::mutex> hold(registry.lock);
  RegisteredInterface* entry = nullptr;
  for (RegisteredInterface& existing : registry.interfaces) {
    if (existing.iid == iid) entry = &existing;
  }
  if (!entry) entry = &registry.interfaces.emplace_back(RegisteredInterface{iid, {}});
  // LookUpMember returns the first match, so old members left in place would win over the new
  // ones.
  entry->members.clear();
  for (const MemberBinding& member : members) {
    entry->members.push_back({lettercase::FoldedUtf8Name(member.name), member.kind, member.call});
  }
  // Advanced while the lock is held and after the members are in place. BindMembers reads the
  // generation under the same lock, so a table's number matches its contents.
  g_member_generation.fetch_add(1);
}

// Returns the description's table of member calls, built on first use and again after a
// registration. A current table is found with two atomic loads and no lock.
const TypeDescription::BoundTable& TypeDescription::BindMembers() {
  const BoundTable* current = bound_.load(std::memory_order_acquire);
  if (current && current->generation == g_member_generation.load(std::memory_order_acquire)) return *current;
  MemberRegistry& registry = RegisteredMembers();
  std::lock_guard<std::mutex> bind(bind_lock_);
  std::lock_guard<std::mutex> hold(registry.lock);
  auto table = std::make_unique<BoundTable>();
  table->generation = g_member_generation.load();
  const Guid& iid = data_.attr.guid;
  // funcs, var_gets and var_puts run parallel to the descriptions in data_; a member without a
  // registration gets null to keep the positions.
  for (size_t i = 0; i < data_.funcs.size(); ++i) {
    table->funcs.push_back(LookUpMember(registry, iid, data_.func_names[i][0], data_.funcs[i].invkind));
  }
  for (size_t i = 0; i < data_.vars.size(); ++i) {
    table->var_gets.push_back(LookUpMember(registry, iid, data_.var_names[i], INVOKE_PROPERTYGET));
    table->var_puts.push_back(LookUpMember(registry, iid, data_.var_names[i], INVOKE_PROPERTYPUT));
  }
  for (size_t i = 0; i < data_.funcs.size(); ++i) {
    table->by_id.push_back({data_.funcs[i].memid, false, static_cast<uint32_t>(i)});
  }
  for (size_t i = 0; i < data_.vars.size(); ++i) {
    if (data_.vars[i].varkind == VAR_DISPATCH) {
      table->by_id.push_back({data_.vars[i].memid, true, static_cast<uint32_t>(i)});
    }
  }
  // The stable sort keeps insertion order within an id: functions as declared, then variables.
  // FindTarget relies on this to see the get, put and putref of one property side by side.
  std::stable_sort(table->by_id.begin(), table->by_id.end(),
                   [](const BoundTable::Slot& a, const BoundTable::Slot& b) { return a.memid < b.memid; });
  // Runs backwards so that the lowest slot of an id is written last and stays. Ids without a
  // member keep by_id.size(), which FindTarget reads as the end: sorted ids 1, 1, 3 give
  // first_slot 3, 0, 3, 2. Negative ids and those from kDirectIds up are left to the binary
  // search.
  for (size_t k = table->by_id.size(); k-- > 0;) {
    const MEMBERID id = table->by_id[k].memid;
    if (id < 0 || id >= BoundTable::kDirectIds) continue;
    if (table->first_slot.size() <= static_cast<size_t>(id)) {
      table->first_slot.resize(static_cast<size_t>(id) + 1, static_cast<uint32_t>(table->by_id.size()));
    }
    table->first_slot[static_cast<size_t>(id)] = static_cast<uint32_t>(k);
  }
  // Older tables stay in tables_, because another thread may still be using one. The release store
  // pairs with the acquire load at the top, so whoever sees the pointer also sees the filled
  // table.
  current = tables_.emplace_back(std::move(table)).get();
  bound_.store(current, std::memory_order_release);
  return *current;
}

// Finds the function or variable that the id and flags reach: first an exact kind among the type's
// own members, then the fallback, then the bases in order. An own member without a registered call
// ends the search; the bases are not asked then.
HRESULT TypeDescription::FindTarget(MEMBERID member, uint16_t flags, Target* target) {
  const BoundTable& bound = BindMembers();
  size_t fallback = data_.funcs.size();
  auto slot = bound.by_id.end();
  // An id below kDirectIds but past first_slot has no member here: slot stays at the end and the
  // search moves on to the bases.
  if (member >= 0 && static_cast<size_t>(member) < bound.first_slot.size()) {
    slot = bound.by_id.begin() + bound.first_slot[static_cast<size_t>(member)];
  } else if (member < 0 || member >= BoundTable::kDirectIds) {
    slot = std::lower_bound(bound.by_id.begin(), bound.by_id.end(), member,
                            [](const BoundTable::Slot& at, MEMBERID id) { return at.memid < id; });
  }
  for (; slot != bound.by_id.end() && slot->memid == member; ++slot) {
    const size_t i = slot->index;
    if (slot->var) {
      const VARDESC& var = data_.vars[i];
      // A write to a read-only property leaves this null even if a put is registered, and so
      // answers DISP_E_MEMBERNOTFOUND.
      BoundMember call = nullptr;
      if (flags & DISPATCH_PROPERTYGET) {
        call = bound.var_gets[i];
      } else if ((flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) && !(var.wVarFlags & VARFLAG_FREADONLY)) {
        call = bound.var_puts[i];
      }
      *target = {this, nullptr, &var, call};
      return call ? kOk : Hr(DISP_E_MEMBERNOTFOUND);
    }
    const FUNCDESC& func = data_.funcs[i];
    if (func.invkind & flags) {
      *target = {this, &func, nullptr, bound.funcs[i]};
      return target->call ? kOk : Hr(DISP_E_MEMBERNOTFOUND);
    }
    // Looser matches are only remembered, since an exact kind may follow under the same id. A get
    // may reach a method, and a put a property that has just a putref.
    const bool get_of_method = (flags & DISPATCH_PROPERTYGET) && func.invkind == INVOKE_FUNC;
    const bool put_of_putref = (flags & DISPATCH_PROPERTYPUT) && func.invkind == INVOKE_PROPERTYPUTREF;
    if ((get_of_method || put_of_putref) && fallback == data_.funcs.size()) fallback = i;
  }
  if (fallback < data_.funcs.size()) {
    *target = {this, &data_.funcs[fallback], nullptr, bound.funcs[fallback]};
    return target->call ? kOk : Hr(DISP_E_MEMBERNOTFOUND);
  }
  for (const HREFTYPE reference : BaseRefs()) {
    ITypeInfo* base = nullptr;
    if (GetRefTypeInfo(reference, &base) != kOk) continue;
    // A target found in a base names that base as its owner, so CallMember resolves the parameter
    // types there.
    const HRESULT found = static_cast<TypeDescription*>(base)->FindTarget(member, flags, target);
    base->Release();
    if (found == kOk) return kOk;
  }
  return Hr(DISP_E_MEMBERNOTFOUND);
}

// Checks the call, finds the target and passes it to CallMember; reading a variable into a result
// is answered directly. Refusals return their own codes, while a failure of the member becomes
// DISP_E_EXCEPTION.
HRESULT TypeDescription::Invoke(void* instance, MEMBERID member, uint16_t flags, DISPPARAMS* params, VARIANT* result,
                                EXCEPINFO* excep_info, uint32_t* arg_error) {
  if (!instance) return Hr(E_INVALIDARG);
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  if (!params) params = &none;
  // CallMember subtracts the two counts, and the unsigned difference would wrap round to a huge
  // number.
  if (params->cNamedArgs > params->cArgs) return Hr(E_INVALIDARG);
  Target target;
  const HRESULT found = FindTarget(member, flags, &target);
  if (Failed(found)) return found;
  if (target.var && (flags & DISPATCH_PROPERTYGET) && result) {
    result->vt = VT_EMPTY;
    const HRESULT answer = target.call(instance, nullptr, result);
    return Failed(answer) ? RaiseMemberFailure(answer, excep_info) : kOk;
  }
  return CallMember(instance, target, flags, params, result, excep_info, arg_error);
}

// Works in a fixed order: count the arguments, find the slot feeding each input, convert, call,
// write back. args holds shallow values that own nothing; what is made for the call belongs to
// values.
HRESULT TypeDescription::CallMember(void* instance, const Target& target, uint16_t flags, DISPPARAMS* params,
                                    VARIANT* result, EXCEPINFO* excep_info, uint32_t* arg_error) {
  VARIANT scratch;
  VariantInit(&scratch);
  VARIANT* out = result ? result : &scratch;
  if (result) VariantInit(result);

  if (target.var) {
    if (flags & DISPATCH_PROPERTYGET) {
      const HRESULT answer = target.call(instance, nullptr, out);
      if (!result) VariantClear(&scratch);
      return Failed(answer) ? RaiseMemberFailure(answer, excep_info) : kOk;
    }
    if (params->cArgs != 1) return Hr(DISP_E_BADPARAMCOUNT);
    VARTYPE vt = VT_EMPTY;
    int pointers = 0;
    target.owner->ResolveType(target.var->elemdescVar.tdesc, &vt, &pointers);
    InvokeValues values(1);
    VARIANT* arg = &params->rgvarg[0];
    // A VARIANT property takes the value unconverted. The slot only borrows the caller's text or
    // reference, so it is reset after the call, before the destructor of values could free it.
    if (vt == VT_VARIANT) {
      values.owned(0) = DirectValue(*arg);
      const HRESULT answer = target.call(instance, &values.owned(0), nullptr);
      VariantInit(&values.owned(0));
      return Failed(answer) ? RaiseMemberFailure(answer, excep_info) : kOk;
    }
    const HRESULT converted = CoerceValue(DirectValue(*arg), vt, &values.owned(0));
    if (Failed(converted)) {
      if (arg_error) *arg_error = 0;
      return converted;
    }
    const HRESULT answer = target.call(instance, &values.owned(0), nullptr);
    return Failed(answer) ? RaiseMemberFailure(answer, excep_info) : kOk;
  }

  const FUNCDESC& func = *target.func;
  const size_t declared = static_cast<size_t>(func.cParams);
  // The inputs: every parameter but the [out,retval] one.
  std::vector<size_t> inputs;
  inputs.reserve(declared);
  for (size_t i = 0; i < declared; ++i) {
    if (!(func.lprgelemdescParam[i].paramdesc.wParamFlags & PARAMFLAG_FRETVAL)) inputs.push_back(i);
  }
  const bool retval = inputs.size() < declared;
  // A cParamsOpt of -1, as ReadMethod sets it, marks a variable argument list: the last input is
  // an array collecting what goes beyond the fixed ones.
  const bool vararg = func.cParamsOpt == -1 && !inputs.empty();
  const size_t fixed = vararg ? inputs.size() - 1 : inputs.size();
  const size_t positional = params->cArgs - params->cNamedArgs;
  if (positional > fixed && !vararg) return Hr(DISP_E_BADPARAMCOUNT);

  // Which caller slot feeds each input (rgvarg index), or none.
  constexpr size_t kNone = SIZE_MAX;
  std::vector<size_t> source(inputs.size(), kNone);
  // Automation passes arguments last first, with the named ones at the front. With cArgs 3 and one
  // named, slots 2 and 1 feed inputs 0 and 1, and slot 0 is the named one.
  for (size_t k = 0; k < positional && k < fixed; ++k) source[k] = params->cArgs - 1 - k;
  for (size_t j = 0; j < params->cNamedArgs; ++j) {
    const DISPID id = params->rgdispidNamedArgs[j];
    size_t input = kNone;
    // DISPID_PROPERTYPUT stands for the assigned value, the last input, behind any indices. Other
    // ids are compared with the declared position of a parameter, not its place among the inputs.
    if (id == DISPID_PROPERTYPUT && !inputs.empty()) {
      input = inputs.size() - 1;
    } else {
      for (size_t k = 0; k < inputs.size(); ++k) {
        if (static_cast<DISPID>(inputs[k]) == id) input = k;
      }
    }
    if (input == kNone) {
      if (arg_error) *arg_error = static_cast<uint32_t>(j);
      return Hr(DISP_E_PARAMNOTFOUND);
    }
    source[input] = j;
  }

  InvokeValues values(inputs.size());
  std::vector<VARIANT> args(inputs.size());
  for (size_t k = 0; k < inputs.size(); ++k) {
    const ELEMDESC& param = func.lprgelemdescParam[inputs[k]];
    const uint16_t param_flags = param.paramdesc.wParamFlags;
    VARTYPE vt = VT_EMPTY;
    int pointers = 0;
    target.owner->ResolveType(param.tdesc, &vt, &pointers);
    VARIANT& arg = args[k];
    VariantInit(&arg);
    VARIANT& owned = values.owned(k);
    if (vararg && k == fixed) {
      // The extras continue down rgvarg: with five positional arguments and two fixed inputs,
      // slots 2, 1 and 0 become items 0, 1 and 2. Without extras the member gets an array of no
      // elements.
      const size_t extra = positional > fixed ? positional - fixed : 0;
      SAFEARRAY* list = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<uint32_t>(extra));
      if (!list) return Hr(E_OUTOFMEMORY);
      // Handed to owned before the items are filled, so that an early return frees the array with
      // the copies made so far.
      owned.vt = VT_ARRAY | VT_VARIANT;
      owned.parray = list;
      auto* items = static_cast<VARIANT*>(list->pvData);
      for (size_t e = 0; e < extra; ++e) {
        const size_t slot = params->cArgs - 1 - (fixed + e);
        if (Failed(CopyOwnedValue(DirectValue(params->rgvarg[slot]), &items[e]))) {
          if (arg_error) *arg_error = static_cast<uint32_t>(slot);
          return Hr(DISP_E_TYPEMISMATCH);
        }
      }
      if (pointers > 0) {
        arg.vt = VT_BYREF | VT_ARRAY | VT_VARIANT;
        arg.pparray = &owned.parray;
      } else {
        arg = owned;
      }
      continue;
    }
    VARIANT* given = source[k] == kNone ? nullptr : &params->rgvarg[source[k]];
    const VARIANT direct = given ? DirectValue(*given) : VARIANT{};
    // A VT_ERROR holding DISP_E_PARAMNOTFOUND is how automation callers mark an argument they
    // leave out, so it counts as not given.
    const bool missing = !given || (direct.vt == VT_ERROR && direct.scode == Hr(DISP_E_PARAMNOTFOUND));
    if (missing) {
      if (!(param_flags & (PARAMFLAG_FOPT | PARAMFLAG_FOUT))) return Hr(DISP_E_PARAMNOTOPTIONAL);
      // ReadMethod keeps defaults as text, converted here to the declared type: "5" for a long
      // becomes VT_I4 5. A VARIANT parameter gets the text itself.
      if ((param_flags & PARAMFLAG_FHASDEFAULT) && vt != VT_VARIANT) {
        if (Failed(CoerceValue(param.paramdesc.pparamdescex->varDefaultValue, vt, &owned))) {
          return Hr(DISP_E_TYPEMISMATCH);
        }
      } else if (param_flags & PARAMFLAG_FHASDEFAULT) {
        CopyOwnedValue(param.paramdesc.pparamdescex->varDefaultValue, &owned);
      } else if (param_flags & PARAMFLAG_FOPT) {
        owned.vt = VT_ERROR;
        owned.scode = Hr(DISP_E_PARAMNOTFOUND);
      } else if (vt != VT_VARIANT) {
        owned.vt = vt;
      }
      if (pointers > 0) {
        arg.vt = static_cast<VARTYPE>(VT_BYREF | (vt == VT_VARIANT ? VT_VARIANT : owned.vt));
        arg.byref = vt == VT_VARIANT ? static_cast<void*>(&owned) : static_cast<void*>(&owned.llVal);
      } else {
        arg = owned;
      }
      continue;
    }
    // Reports the argument by its index in rgvarg, as the caller counts, not by its place among
    // the inputs.
    const auto refuse = [&](HRESULT code) {
      if (arg_error) *arg_error = static_cast<uint32_t>(source[k]);
      return code;
    };
    if (vt == VT_VARIANT) {
      if (pointers == 0) {
        arg = direct;
      } else {
        arg.vt = VT_BYREF | VT_VARIANT;
        // The member gets the caller's own VARIANT, so what it writes arrives there without
        // WriteBack.
        arg.pvarVal = given->vt == (VT_BYREF | VT_VARIANT) ? given->pvarVal : given;
      }
      continue;
    }
    if (pointers > 0 && given->vt == (VT_BYREF | vt)) {
      arg = *given;
      continue;
    }
    if (vt & VT_ARRAY) {
      if (!(direct.vt & VT_ARRAY)) return refuse(Hr(DISP_E_TYPEMISMATCH));
      arg = direct;
      continue;
    }
    // An empty variable given for a pure [out] parameter only takes on the declared type;
    // CoerceValue would read it as the number 0.
    const bool out_only = (param_flags & PARAMFLAG_FOUT) && !(param_flags & PARAMFLAG_FIN);
    const HRESULT converted = out_only && direct.vt == VT_EMPTY ? (owned.vt = vt, kOk) : CoerceValue(direct, vt, &owned);
    if (Failed(converted)) return refuse(converted);
    if (pointers == 0) {
      arg = owned;
      continue;
    }
    arg.vt = static_cast<VARTYPE>(VT_BYREF | vt);
    arg.byref = &owned.llVal;
    // The member works on a converted copy, which a VARIANT can take back along with its new type:
    // text "7" passed for a long pointer comes back as VT_I4.
    if (given->vt == (VT_BYREF | VT_VARIANT)) values.WriteBackTo(k, given->pvarVal);
  }

  const VARTYPE returns = func.elemdescFunc.tdesc.vt;
  // A method returning void or HRESULT without a [retval] parameter has no value to give, so its
  // slot is null.
  VARIANT* answer_slot = retval || (returns != VT_VOID && returns != VT_HRESULT) ? out : nullptr;
  const HRESULT answer = target.call(instance, args.data(), answer_slot);
  if (!result) VariantClear(&scratch);
  if (Failed(answer)) return RaiseMemberFailure(answer, excep_info);
  // Only after success: a failed member leaves the VARIANTs noted for write-back as they were.
  values.WriteBack();
  return kOk;
}

HRESULT VariantChangeType(VARIANT* out, const VARIANT* source, uint16_t, VARTYPE to) {
  if (!out || !source) return Hr(E_INVALIDARG);
  VariantClear(out);
  return CoerceValue(DirectValue(*source), to, out);
}

HRESULT DispGetIDsOfNames(ITypeInfo* info, char16_t** names, uint32_t count, DISPID* ids) {
  if (!info) return Hr(E_INVALIDARG);
  return info->GetIDsOfNames(names, count, ids);
}

HRESULT DispInvoke(void* instance, ITypeInfo* info, DISPID member, uint16_t flags, DISPPARAMS* params,
                   VARIANT* result, EXCEPINFO* excep_info, uint32_t* arg_error) {
  if (!info) return Hr(E_INVALIDARG);
  return info->Invoke(instance, member, flags, params, result, excep_info, arg_error);
}

}  // namespace platform
