// The "sms" table: sms::send hands one short message to the local SMS
// program as one line in its mailslot, and does not wait for an answer.
// Not reaching the mailslot does not stop the page: it is reported to the
// request, and the result is 0.
#include <cstring>

#include "common/base/errmsg.h"
#include "common/base/exceptions.h"
#include "common/base/tracer.h"
#include "common/base/zendata.h"
#include "common/cache/cachehost.h"
#include "common/funcs/funcframe.h"
#include "common/funcs/funcshost.h"
#include "common/lib/libtables.h"
#include "common/page/pagerequest.h"
#include "common/page/scope.h"
#include "platform/lasterror.h"
#include "platform/mailslot.h"

namespace {

constexpr int kSmsDefaultValidity = 15;
// The longest message text sent; a longer one is cut.
constexpr size_t kSmsMaxMessage = 160;
// The longest line, its terminating zero not counted.
constexpr size_t kSmsMaxLine = 255;

// Offers an error to the request the built-in runs for (which lists it or
// lets a handler take it); nothing without a request.
void ReportSmsError(GErrMsg* message) {
  GPageRequest* request = dynamic_cast<GPageRequest*>(GScopeStack::Current());
  if (!request) return;
  GExcHolder report(new GFuncExc(message));
  report->Handled();
  request->HandleError(report.get(), nullptr);
}

// Reports C010 with text and, when the system has one, the text of the
// error number as its detail line; the text is traced too.
void ReportSmsFailure(GTraceScope& trace, const char* text, unsigned error) {
  GStr detail = text;
  std::string reason;
  if (platform::FindErrorText(error, &reason)) {
    detail += "<br>\nLast Error:";
    detail += reason.c_str();
  }
  trace.Printf("%s", detail.c_str());
  refptr<GErrMsg> message = new GErrMsg('C', 10);
  message->AddDetail(detail);
  ReportSmsError(message.get());
}

// sms::send(id, msisdn, text [, validity]): 1 once the line is in the
// mailslot, else 0.
bool SmsSend(ZenItem& result, ZenItem& args) {
  const int32_t id = FuncArgInt(args, 0);
  const GStr msisdn = FuncArgText(args, 1);
  const GStr text = FuncArgText(args, 2);
  const int32_t validity = args.GetCountOrNone() > 3 ? FuncArgInt(args, 3) : kSmsDefaultValidity;
  GTraceScope trace(ThreadTracer(), "sms_send", "sms_id = %d, msid='%s', message='%s', validity=%d", id,
                    msisdn.c_str(), text.c_str(), validity);
  result.SetNumber(0, 0);
  const GStr line = GStr::Printf("%d:%s:%d:%.*s", id, msisdn.c_str(), validity, static_cast<int>(kSmsMaxMessage),
                                 text.c_str());
  if (line.GetLength() > kSmsMaxLine) {
    FuncError('W', 30)
        .Param("func", "sms::send")
        .Param("file", "func_sms.cpp")
        .ParamInt("line", __LINE__)
        .Param("expr", GStr::Printf("line length %zu <= %zu", line.GetLength(), kSmsMaxLine))
        .Raise();
  }
  const size_t length = std::strlen(text.c_str());
  if (length > kSmsMaxMessage) {
    refptr<GErrMsg> message = new GErrMsg('S', 35);
    message->SetParamInt("length", static_cast<long>(length));
    message->SetParamInt("maxlength", static_cast<long>(kSmsMaxMessage));
    ReportSmsError(message.get());
  }
  const GFuncsHost* engine = GFuncsHost::Get();
  const GStr path = engine ? engine->GetSMSMailslot() : GStr(kDefaultSMSMailslot);
  platform::UniqueFd slot(-1);
  if (const unsigned error = platform::OpenMailslotForWriting(path.c_str(), &slot)) {
    ReportSmsFailure(trace, "Cannot open the mailslot", error);
    return true;
  }
  // The zero byte after the line goes with it, in the same write.
  if (const unsigned error = platform::WriteMailslotMessage(slot.get(), line.c_str(), line.GetLength() + 1)) {
    ReportSmsFailure(trace, "Cannot write to the mailslot", error);
    return true;
  }
  trace.Printf("Seems ok.");
  result.SetNumber(1, 0);
  return true;
}

}  // namespace

const FuncTableRow kSmsFunctions[] = {
    {"send", SmsSend, 3, {ZEN_NUMBER, ZEN_STRING, ZEN_STRING}},
    {"send", SmsSend, 4, {ZEN_NUMBER, ZEN_STRING, ZEN_STRING, ZEN_NUMBER}},
    {nullptr, nullptr, 0, {}},
};
