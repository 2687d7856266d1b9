// MaskConnectionPasswords: a connection string as error texts and traces
// may show it, without its passwords.
#pragma once

#include "common/base/gstr.h"

// The connection string with the values of PWD and PASSWORD (any case,
// braced values too) replaced by "***".
GStr MaskConnectionPasswords(const GStr& connection_string);
