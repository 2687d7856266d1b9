// Table and column names as SQL identifiers: the check that a name a page
// gives is one before the engine writes it into a statement, and the quoted
// form the engine writes for a name the catalog gave.
#pragma once

#include <string_view>

#include "common/base/gstr.h"

// Whether name is an SQL name and nothing else: one or more parts joined by
// dots, each either a run of letters, digits, "_" and "$" (bytes from 0x80
// on count as letters, as the database systems read them) or a quoted
// identifier, "..." with each double quote inside doubled and no NUL.
bool IsSqlIdentifierName(std::string_view name);

// The name as a quoted identifier: enclosed in double quotes, each double
// quote inside doubled.
GStr QuoteSqlIdentifier(const GStr& name);
