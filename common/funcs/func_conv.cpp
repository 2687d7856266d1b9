// The built-ins that convert between lists, hashes, query text, HTML and
// variable scopes.
#include "common/funcs/functables.h"

const FuncTableRow kConversionFunctions[] = {
    {nullptr, nullptr, 0, {}},
};
