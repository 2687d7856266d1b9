// LogError: the one entry for writing to the engine's error log. Without an
// engine object or an error-log setting, and when the file cannot be
// written, the text goes to standard error.
#pragma once

#include "common/base/gstr.h"

void LogError(const GStr& text);
