// The registration of every library table, in one order: the unscoped
// tables of the library layer, then the scoped ones of every layer.
#pragma once

#include "common/page/zenfuncs.h"

// Registers the library tables into registry after the general ones: the
// unscoped ones, then the scoped ones under their scope names (called as
// scope::name) in the order "sms", "com", "smtp", "msxml", "crypt", "gd",
// "img".
void RegisterLibraryFunctions(ZenFuncs& registry);
