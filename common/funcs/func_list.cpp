// The list built-ins: slices, sorting by value or key, mapping and
// filtering lists and hashes through script expressions, and removing
// duplicates.
#include "common/funcs/functables.h"

const FuncTableRow kListFunctions[] = {
    {nullptr, nullptr, 0, {}},
};
