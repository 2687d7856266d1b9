// The automation objects of the tests.
#include "tests/com/test_objects.h"


namespace comtest {
namespace {

// Runs an automation object that answers calls by member id and logs what it was handed before it
// chooses the answer, so refused calls are in the log too. A name becomes an id in GetIDsOfNames,
// which searches kTestNames, and the id then selects the case in Invoke. Both hold lock_ for their
// whole body because they change the log, the lookup count and the title. A class can get the same
// ids without a name lookup: TestAutomationMembers lists them and FillMembers turns the rows into
// methods. FillLate completes the exception record that kFail hands out half filled.
platform::HRESULT FillLate(platform::EXCEPINFO* info) {
  info->bstrDescription = platform::BstrFromAnsi("filled late");
  info->scode = static_cast<platform::HRESULT>(platform::E_FAIL);
  return platform::kOk;
}

struct NamedMember {
  const char* name;
  platform::DISPID id;
};

// Names are compared exactly, so "title" is found and "Title" is answered with DISP_E_UNKNOWNNAME.
constexpr NamedMember kTestNames[] = {
    {"title", kTitle}, {"count", kCount}, {"swap", kSwap}, {"fail", kFail}, {"echo", kEcho},
    {"refuse", kRefuse}, {"date", kDate}, {"wide", kWide}, {"item", kItem},
};

}  // namespace

platform::HRESULT TestAutomation::QueryInterface(const platform::Guid& iid, void** object) {
  return platform::AnswerInterface(this, iid, {&platform::IID_IDispatch}, object);
}

platform::HRESULT TestAutomation::GetTypeInfoCount(uint32_t* count) {
  *count = 0;
  return platform::kOk;
}

// The out pointer is cleared before the refusal, so a caller holds no stale pointer. Refusing each
// index agrees with the count of 0.
platform::HRESULT TestAutomation::GetTypeInfo(uint32_t, platform::LCID, platform::ITypeInfo** info) {
  *info = nullptr;
  return platform::Hr(platform::DISP_E_BADINDEX);
}

// Resolves names[0] alone and writes one id; the count and any argument names after it are
// ignored.
platform::HRESULT TestAutomation::GetIDsOfNames(const platform::Guid&, char16_t** names, uint32_t,
                                                platform::LCID, platform::DISPID* ids) {
  std::lock_guard<std::mutex> hold(lock_);
  // Counted before the search, so lookups that fail are included.
  ++name_lookups_;
  platform::Bstr copy;
  *copy.Out() = platform::SysAllocString(names[0]);
  const std::string name = platform::AnsiFromBstr(copy.get());
  for (const NamedMember& row : kTestNames) {
    if (name == row.name) {
      *ids = row.id;
      return platform::kOk;
    }
  }
  *ids = platform::DISPID_UNKNOWN;
  return platform::Hr(platform::DISP_E_UNKNOWNNAME);
}

// Arguments arrive last first, as IDispatch passes them: in a call (a, b), rgvarg[0] is b.
platform::HRESULT TestAutomation::Invoke(platform::DISPID member, const platform::Guid&, platform::LCID,
                                         uint16_t flags, platform::DISPPARAMS* params, platform::VARIANT* result,
                                         platform::EXCEPINFO* excep_info, uint32_t* arg_error) {
  std::lock_guard<std::mutex> hold(lock_);
  TestCall call;
  call.member = member;
  call.flags = flags;
  call.named = params->cNamedArgs;
  // The id array is read only when there are named arguments, and just its first id is kept.
  if (params->cNamedArgs) call.named_id = params->rgdispidNamedArgs[0];
  for (uint32_t i = 0; i < params->cArgs; ++i) {
    const platform::VARIANT& arg = params->rgvarg[i];
    // The three lists grow together, so index i means the same argument in each. A VT_I4 of 3 adds
    // VT_I4, 0 and 3; a text adds VT_BSTR, 0 and 0.
    call.types.push_back(arg.vt);
    call.scodes.push_back(arg.vt == platform::VT_ERROR ? arg.scode : 0);
    call.numbers.push_back(arg.vt == platform::VT_R8 ? arg.dblVal : arg.vt == platform::VT_I4 ? arg.lVal : 0);
  }
  calls_.push_back(call);
  switch (member) {
    case kTitle:
      // The flags are compared whole, so a get combined with DISPATCH_METHOD is refused here.
      if (flags == platform::DISPATCH_PROPERTYPUT) {
        if (params->rgvarg[0].vt != platform::VT_BSTR) return platform::Hr(platform::DISP_E_TYPEMISMATCH);
        title_ = platform::AnsiFromBstr(params->rgvarg[0].bstrVal);
        return platform::kOk;
      }
      if (flags != platform::DISPATCH_PROPERTYGET) return platform::Hr(platform::DISP_E_MEMBERNOTFOUND);
      result->vt = platform::VT_BSTR;
      result->bstrVal = platform::BstrFromAnsi(title_);
      return platform::kOk;
    case kCount:
      if (flags != platform::DISPATCH_PROPERTYGET) return platform::Hr(platform::DISP_E_MEMBERNOTFOUND);
      if (params->cArgs) return platform::Hr(platform::DISP_E_BADPARAMCOUNT);
      result->vt = platform::VT_I4;
      result->lVal = 42;
      return platform::kOk;
    case kSwap: {
      if (params->cArgs != 2) return platform::Hr(platform::DISP_E_BADPARAMCOUNT);
      // Whole structures change places, so a text or object moves with its slot and nothing is
      // copied or released.
      const platform::VARIANT held = params->rgvarg[0];
      params->rgvarg[0] = params->rgvarg[1];
      params->rgvarg[1] = held;
      result->vt = platform::VT_BOOL;
      result->boolVal = platform::VARIANT_TRUE;
      return platform::kOk;
    }
    case kFail: {
      const int mode = params->cArgs ? static_cast<int>(call.numbers[0]) : 0;
      *excep_info = {};
      excep_info->bstrSource = platform::BstrFromAnsi("Test.Object");
      if (mode == 1) {
        excep_info->wCode = 1001;
        excep_info->bstrDescription = platform::BstrFromAnsi("told to fail");
      } else if (mode == 2) {
        excep_info->scode = static_cast<platform::HRESULT>(platform::E_INVALIDARG);
      } else {
        // Any mode other than 1 and 2 lands here, including the 0 used when no argument is given.
        excep_info->pfnDeferredFillIn = FillLate;
      }
      excep_info->bstrHelpFile = platform::BstrFromAnsi("help.chm");
      return platform::Hr(platform::DISP_E_EXCEPTION);
    }
    case kEcho:
      result->vt = platform::VT_I4;
      result->lVal = static_cast<int32_t>(params->cArgs);
      return platform::kOk;
    case kRefuse:
      if (arg_error) *arg_error = 0;
      return platform::Hr(platform::DISP_E_TYPEMISMATCH);
    case kDate:
      result->vt = platform::VT_DATE;
      // The whole part counts days and the fraction is the time of day even below zero: the day
      // before day zero, at 06:00.
      result->date = -1.25;
      return platform::kOk;
    case kWide:
      result->vt = platform::VT_I8;
      result->llVal = 1;
      return platform::kOk;
    case kItem:
      if (params->cArgs != 1) return platform::Hr(platform::DISP_E_BADPARAMCOUNT);
      result->vt = platform::VT_I4;
      // Multiplied before the cut to an integer, so 2.5 gives 25; an argument that is neither
      // VT_R8 nor VT_I4 counts as 0.
      result->lVal = static_cast<int32_t>(call.numbers[0] * 10);
      return platform::kOk;
    default:
      return platform::Hr(platform::DISP_E_MEMBERNOTFOUND);
  }
}

// Title has a row for its get and one for its put under the same id. Ping shares kEcho's id, so a
// call without arguments answers 0.
std::vector<MemberRow> TestAutomationMembers() {
  using platform::VT_BSTR;
  using platform::VT_DISPATCH;
  using platform::VT_R8;
  using platform::VT_VARIANT;
  constexpr int kGet = platform::DISPATCH_PROPERTYGET;
  constexpr int kPut = platform::DISPATCH_PROPERTYPUT;
  constexpr int kCall = platform::DISPATCH_METHOD;
  return {
      {"Title", kGet, kTitle, 0, {}, {}},
      {"Title", kPut, kTitle, 0, {VT_BSTR}, {PARAMFLAG_FIN}},
      {"Count", kGet, kCount, 0, {}, {}},
      {"Swap", kCall, kSwap, 0, {VT_VARIANT, VT_VARIANT}, {PARAMFLAG_FOUT, PARAMFLAG_FOUT}},
      {"Fail", kCall, kFail, 0, {VT_R8}, {PARAMFLAG_FIN}},
      {"Echo", kCall, kEcho, 2, {platform::VT_I2, VT_VARIANT, VT_DISPATCH}, {0, PARAMFLAG_FOPT, PARAMFLAG_FOPT}},
      {"Refuse", kCall, kRefuse, 0, {VT_R8}, {0}},
      {"Ping", kCall, kEcho, 0, {}, {}},
      {"Date", kGet, kDate, 0, {}, {}},
      {"Wide", kGet, kWide, 0, {}, {}},
      {"Item", kGet, kItem, 0, {VT_R8}, {0}},
  };
}

void FillMembers(GComClass& component_class, const std::vector<MemberRow>& rows) {
  for (const MemberRow& row : rows) {
    std::vector<GComParam> params(row.types.size());
    for (size_t i = 0; i < row.types.size(); ++i) {
      params[i].vartype = row.types[i];
      // A row may list fewer flags than types; the parameters left over get 0.
      params[i].flags = i < row.flags.size() ? row.flags[i] : 0;
    }
    refptr<GComMethod> method = new GComMethod(row.name);
    method->Define(row.kind, row.dispid, row.optional_count, -1, std::move(params));
    component_class.AddMethod(method);
  }
}

}  // namespace comtest
