// The order in which the general tables' families are registered.
#include "common/funcs/functables.h"

#include <array>

namespace {

// The families of the first general table, in its row order.
const FuncTableRow* const kFirstGeneralTable[] = {
    kValueFunctions,
    kNumberFunctions,
    kStringFunctions,
    kListFunctions,
    kFormatFunctions,
    kConversionFunctions,
    kRegexpFunctions,
};

// The families of the second general table, in its row order (none has
// been written yet).
constexpr std::array<const FuncTableRow*, 0> kSecondGeneralTable{};

}  // namespace

void RegisterGeneralFunctions(ZenFuncs& registry) {
  for (const FuncTableRow* family : kFirstGeneralTable) registry.RegisterScope(nullptr, family);
  for (const FuncTableRow* family : kSecondGeneralTable) registry.RegisterScope(nullptr, family);
}
