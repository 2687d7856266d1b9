// The record of one script error that the JavaScript engine hands to its
// site's OnScriptError: the exception record (source, description, code),
// the 0-based line and character position, and the text of that line.
#pragma once

#include <string>

#include "platform/activescript.h"

namespace platform {

// What one error says, in UTF-8.
struct ScriptErrorFacts {
  std::string source;
  std::string description;
  HRESULT scode = 0;
  uint32_t line = 0;
  int32_t position = 0;
  std::string line_text;
};

class ScriptErrorRecord final : public IActiveScriptError {
 public:
  // A new record with one reference.
  static ScriptErrorRecord* Create(ScriptErrorFacts facts) { return new ScriptErrorRecord(std::move(facts)); }

  HRESULT QueryInterface(const Guid& iid, void** object) override;
  uint32_t AddRef() override { return count_.Add(); }
  uint32_t Release() override { return ReleaseCounted(this, count_); }
  HRESULT GetExceptionInfo(EXCEPINFO* excep_info) override;
  HRESULT GetSourcePosition(uint32_t* source_context, uint32_t* line_number, int32_t* char_position) override;
  HRESULT GetSourceLineText(BSTR* source_line) override;

 private:
  explicit ScriptErrorRecord(ScriptErrorFacts facts) : facts_(std::move(facts)) {}

  ComRefCount count_;
  ScriptErrorFacts facts_;
};

}  // namespace platform
