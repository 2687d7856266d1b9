// The error-log report of an engine exception that was got over.
#include "common/base/excreport.h"

#include <exception>

#include "common/base/errmsg.h"
#include "common/base/errorlog.h"
#include "common/base/exceptions.h"
#include "common/base/threadstate.h"
#include "common/base/tracer.h"

// Takes a caught exception off the live count, then gathers its text, stack and details into one
// error-log entry. The count drops before the try block, so it holds even if the report fails. A
// missing thread state, tracer or message only shortens the work. The exception is borrowed: the
// caller still owns and deletes it.
void ReportEngineException(GFatalExc& exception) {
  exception.Handled();
  try {
    if (GThreadState* thread = GThreadState::Current(false)) {
      if (GTracer* tracer = thread->GetTracer()) tracer->MarkKeep();
    }
    GStr report = GStr::Printf("Exception '%s':\n\t", exception.ClassName());
    report += exception.GetText() + "\n" + exception.GetStackDump();
    report += "Debug info:\n";
    if (GErrMsg* message = exception.GetMessage()) report += message->GetDetails();
    if (auto* database = dynamic_cast<GSQLExc*>(&exception)) {
      const GDBErrorInfo& error = database->GetDBError();
      report += "ODBC operation <b>" + error.operation + "</b> failed with error <b>" + error.status +
                "</b>:<br>\n" + error.message;
      if (!error.last_sql.IsEmpty()) report += "<br>\nLast SQL statement:<br>\n" + error.last_sql;
    }
    LogError(report);
  } catch (GFatalExc* failure) {
    // The report is best effort: what it reports on goes on.
    GExcHolder drop(failure);
    // The failure was counted as live when it was made, so it leaves the count here too.
    failure->Handled();
  } catch (const std::exception&) {
  }
}
