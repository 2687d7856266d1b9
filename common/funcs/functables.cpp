// The order in which the general tables' families are registered.
#include "common/funcs/functables.h"

namespace {

// The families of the first general table, in its row order.
const FuncTableRow* const kFirstGeneralTable[] = {
    kValueFunctions,
    kNumberFunctions,
    kStringFunctions,
    kListFunctions,
    kDateFunctions,
    kFormatFunctions,
    kConversionFunctions,
    kCharsetFunctions,
    kRegexpFunctions,
};

// The families of the second general table, in its row order.
const FuncTableRow* const kSecondGeneralTable[] = {
    kCodecFunctions,
    kJsonFunctions,
    kCsvFunctions,
    kNetFunctions,
    kGuardFunctions,
    kRateFunctions,
    kCacheFunctions,
    kErrorListFunctions,
    kControlFunctions,
    kCallProcFunctions,
    kClipboardFunctions,
    kHttpFunctions,
    kSessionFunctions,
    kPasswdFunctions,
    kRightsFunctions,
};

}  // namespace

std::span<const FuncTableRow* const> GeneralTableFamilies(int table) {
  if (table == 0) return kFirstGeneralTable;
  return kSecondGeneralTable;
}

void RegisterGeneralFunctions(ZenFuncs& registry) {
  for (int table : {0, 1}) {
    for (const FuncTableRow* family : GeneralTableFamilies(table)) registry.RegisterScope(nullptr, family);
  }
}
