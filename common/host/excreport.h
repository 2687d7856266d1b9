// Housekeeping steps (a background pass, a log flush) whose engine
// exceptions are reported and dropped: the step goes on afterwards.
#pragma once

#include <functional>

#include "common/base/excreport.h"

// Runs step; an engine exception leaving it is reported
// (ReportEngineException) and dropped.
void RunAndReport(const std::function<void()>& step);
