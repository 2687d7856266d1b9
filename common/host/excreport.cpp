// The housekeeping steps' exception report.
#include "common/host/excreport.h"

#include "common/base/exceptions.h"

// Only engine exceptions thrown by pointer are caught; any other exception passes on to the
// caller.
void RunAndReport(const std::function<void()>& step) {
  try {
    step();
  } catch (GFatalExc* exception) {
    GExcHolder hold(exception);
    ReportEngineException(*exception);
  }
}
