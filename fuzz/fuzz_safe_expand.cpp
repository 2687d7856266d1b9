// Fuzzes safe_expand: the first input byte picks the quoting (one of the
// escape modes, or a name no mode has), the rest is the template, expanded
// against a small scope of texts, a number and a list. A call must end with
// a string or a coded error of the built-ins; a template without "$[" must
// come back as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/base/zendata.h"
#include "common/page/scope.h"
#include "fuzz/fuzz_builtin_call.h"
#include "fuzz/fuzz_engine.h"
#include "fuzz/fuzz_target.h"
#include "tools/zeval_session.h"

namespace {

// The quoting names the first byte picks from.
constexpr const char* kFuzzedQuotings[] = {"none", "html", "url", "sql", "quote", "rtf", "HTML", "xml"};

// The variables of the scope the templates are expanded against.
void FillFuzzScope(GScope& scope) {
  scope.SetVar("name", ZenItem::String("Ann <&> 'q' \"d\"").get());
  scope.SetVar("ref", ZenItem::String("$[name]").get());
  scope.SetVar("n", ZenItem::Number(1.5, 2).get());
  refptr<ZenItem> list = ZenItem::List();
  list->ListAdd(*ZenItem::String("inner"), "member", true);
  scope.SetVar("list", list.get());
}

}  // namespace

FENNOR_FUZZ_TARGET(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  FuzzEngine();
  static ZEvalHost* host = new ZEvalHost();
  ZEvalSession session;
  FillFuzzScope(session.Top());
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  ZenItem args;
  args.SetList();
  args.ListAdd(*ZenItem::String(GStr(text)), GStr(), true);
  args.ListAdd(*ZenItem::String("."), GStr(), true);
  args.ListAdd(*ZenItem::String(kFuzzedQuotings[data[0] % std::size(kFuzzedQuotings)]), GStr(), true);
  const refptr<ZenItem> result = FuzzCallBuiltin(*host->ZenFuncPtr(), "safe_expand", args);
  if (!result) return 0;
  if (result->Type() != ZEN_STRING) std::abort();
  const bool plain = text.find("$[") == std::string_view::npos && text.find('\0') == std::string_view::npos;
  if (plain && result->GetCStr().view() != text) std::abort();
  return 0;
}
