// The script error record of the JavaScript engine.
#include "platform/scripterror.h"

namespace platform {

HRESULT ScriptErrorRecord::QueryInterface(const Guid& iid, void** object) {
  return AnswerInterface(this, iid, {&IID_IActiveScriptError}, object);
}

HRESULT ScriptErrorRecord::GetExceptionInfo(EXCEPINFO* excep_info) {
  if (!excep_info) return Hr(E_POINTER);
  *excep_info = {};
  // Fields not set here stay zero from the reset above. Both strings are new BSTRs that pass to
  // the caller.
  excep_info->bstrSource = BstrFromUtf8(facts_.source);
  excep_info->bstrDescription = BstrFromUtf8(facts_.description);
  excep_info->scode = facts_.scode;
  return kOk;
}

HRESULT ScriptErrorRecord::GetSourcePosition(uint32_t* source_context, uint32_t* line_number,
                                             int32_t* char_position) {
  // The facts keep no source context, so it is given as 0. A null pointer skips that answer here,
  // while the two other getters refuse one with E_POINTER.
  if (source_context) *source_context = 0;
  if (line_number) *line_number = facts_.line;
  if (char_position) *char_position = facts_.position;
  return kOk;
}

HRESULT ScriptErrorRecord::GetSourceLineText(BSTR* source_line) {
  if (!source_line) return Hr(E_POINTER);
  *source_line = BstrFromUtf8(facts_.line_text);
  return kOk;
}

}  // namespace platform
