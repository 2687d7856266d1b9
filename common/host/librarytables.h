// The registration of every function table, in one order: the general
// tables, the unscoped tables of the library layer, then the scoped ones of
// every layer.
#pragma once

#include <vector>

#include "common/page/zenfuncs.h"

// Every family of built-ins an engine registers, in registration order: the
// general tables, the unscoped library tables, then the scoped ones.
std::vector<FuncFamily> EngineFunctionFamilies();

// Registers every family of EngineFunctionFamilies into registry, as the
// engine object does for its registry.
void RegisterEngineFunctions(ZenFuncs& registry);

// Registers the library tables into registry after the general ones: the
// unscoped ones, then the scoped ones under their scope names (called as
// scope::name).
void RegisterLibraryFunctions(ZenFuncs& registry);
