// The built-ins that ask about values and variables.
#include "common/funcs/functables.h"

const FuncTableRow kValueFunctions[] = {
    {nullptr, nullptr, 0, {}},
};
