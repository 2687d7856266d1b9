// Fuzzes what a request binds its session from and chooses its language
// by, all sent by the client: the input's first line is the "Cookie"
// header, the second the "Authorization" header, the third the
// "Accept-Language" header.
#include <cstddef>
#include <cstdint>

#include "common/base/exceptions.h"
#include "common/host/thread.h"
#include "common/request/httpreq.h"
#include "common/request/session.h"
#include "fuzz/fuzz_target.h"

FENNOR_FUZZ_TARGET(const uint8_t* data, size_t size) {
  GThread* thread = GThread::Current(true);
  refptr<GHttpRequest> request = new GHttpRequest(thread, true);
  thread->SetRequest(request.get());
  const GStr text(reinterpret_cast<const char*>(data), size);
  const char* headers[] = {"Cookie", "Authorization", "Accept-Language"};
  size_t start = 0;
  for (const char* header : headers) {
    if (start > text.GetLength()) break;
    long end = text.Find('\n', start);
    if (end < 0) end = static_cast<long>(text.GetLength());
    request->RequestHeaders().Set(header, text.Mid(start, static_cast<size_t>(end) - start));
    start = static_cast<size_t>(end) + 1;
  }
  try {
    request->InitSession();
    request->GetLanguage();
  } catch (GFatalExc* e) {
    GExcHolder hold(e);
    e->Handled();
  }
  thread->SetRequest(nullptr);
  return 0;
}
