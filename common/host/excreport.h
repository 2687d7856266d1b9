// The error-log report of an engine exception that left a housekeeping
// step (a background pass, a log flush): the step goes on afterwards.
#pragma once

#include <functional>

class GFatalExc;

// Marks the exception handled, keeps the calling thread's trace and writes
// "Exception '<class>':" with its text, stack and "Debug info:" details to
// the error log; a database exception adds the failed ODBC operation, its
// error and text, and the last SQL statement when one is known. A failure
// while writing the report is dropped.
void ReportEngineException(GFatalExc& exception);

// Runs step; an engine exception leaving it is reported as above and
// dropped.
void RunAndReport(const std::function<void()>& step);
