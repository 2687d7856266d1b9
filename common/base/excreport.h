// The error-log report of an engine exception that a caller catches and
// gets over (a housekeeping step, a stored record that cannot be read).
#pragma once

class GFatalExc;

// Marks the exception handled, keeps the calling thread's trace and writes
// "Exception '<class>':" with its text, stack and "Debug info:" details to
// the error log; a database exception adds the failed ODBC operation, its
// error and text, and the last SQL statement when one is known. A failure
// while writing the report is dropped.
void ReportEngineException(GFatalExc& exception);
