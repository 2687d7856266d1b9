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
    kPasswdFunctions,
    kRightsFunctions,
};

}  // namespace

void RegisterGeneralFunctions(ZenFuncs& registry) {
  for (const FuncTableRow* family : kFirstGeneralTable) registry.RegisterScope(nullptr, family);
  for (const FuncTableRow* family : kSecondGeneralTable) registry.RegisterScope(nullptr, family);
}
