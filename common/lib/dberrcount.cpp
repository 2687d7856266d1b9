// The transaction error count of the database built-ins.
#include "common/lib/dberrcount.h"

#include "common/base/errmsg.h"
#include "common/db/dbthread.h"
#include "common/db/dbtrans.h"
#include "common/page/pagerequest.h"

// Both functions record a database failure without throwing it: one counts it and tags its
// message, the other passes a new exception to the request.
void CountTransactionError(GSQLExc* error, const char* func) {
  // Without a thread link or transaction nothing is counted, but the message still gets "func".
  if (GDBThreadLink* thread = GDBThreadLink::Current()) {
    if (GDBTransaction* current = thread->GetTransaction()) current->AddError();
  }
  if (GErrMsg* message = error->GetMessage()) message->SetParam("func", func);
}

void ReportWriteOutsideTransaction(GPageRequest* request, const char* func) {
  if (!request) return;
  refptr<GErrMsg> message = new GErrMsg('D', 29);
  message->SetParam("func", func);
  GExcHolder report(new GTransExc(message.get(), true));
  report->Handled();
  request->HandleError(report.get(), nullptr);
}
