// The reads of the identity and rights objects: one statement on the
// engine's default database context, its rows returned as texts.
#pragma once

#include <vector>

#include "common/base/gstr.h"

// One row of a result, every column as text (a NULL is empty).
using GQueryRow = std::vector<GStr>;

// Runs sql on a connection of the default database context with the text
// parameters bound to its markers in order, and returns every row. A
// failure of the statement propagates as the database layer's exception;
// the connection goes back to the pool either way.
std::vector<GQueryRow> QueryDefaultContext(const GStr& sql, const std::vector<GStr>& params = {});
