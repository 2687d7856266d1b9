// Fuzzes the asynchronous parsing of POST bodies, which come from the
// client: the first byte chooses the content type (form-encoded or
// multipart with the boundary "fz"), the second the size of the pieces the
// client's reads hand out, the third the largest value piece asked; the
// rest is the body, part of it coming with the control block. Parsing
// must end, never hand out a value piece longer than asked, and fail only
// with W033.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/base/errmsg.h"
#include "common/base/exceptions.h"
#include "common/host/thread.h"
#include "common/request/httpreq.h"
#include "fuzz/fuzz_engine.h"
#include "fuzz/fuzz_target.h"

namespace {

// The client: the body after what came with the block, in pieces.
struct Client {
  std::string rest;
  size_t at = 0;
  size_t piece = 1;
};

Client* g_client = nullptr;

bool GetVariable(platform::HCONN, const char*, void*, uint32_t*) { return false; }
bool WriteClient(platform::HCONN, const void*, uint32_t*, uint32_t) { return true; }
bool Support(platform::HCONN, uint32_t, void*, uint32_t*, uint32_t*) { return true; }
bool ReadClient(platform::HCONN, void* buffer, uint32_t* size) {
  const size_t count = std::min({static_cast<size_t>(*size), g_client->piece, g_client->rest.size() - g_client->at});
  std::memcpy(buffer, g_client->rest.data() + g_client->at, count);
  g_client->at += count;
  *size = static_cast<uint32_t>(count);
  return true;
}

}  // namespace

FENNOR_FUZZ_TARGET(const uint8_t* data, size_t size) {
  FuzzEngine();
  if (size < 3) return 0;
  const bool form = data[0] & 1;
  const std::string body(reinterpret_cast<const char*>(data) + 3, size - 3);
  const size_t available = body.size() / 2;
  Client client{body.substr(available), 0, 1 + static_cast<size_t>(data[1])};
  g_client = &client;
  const int max = data[2];

  platform::EXTENSION_CONTROL_BLOCK block{};
  block.cbSize = sizeof block;
  block.lpszMethod = "POST";
  block.lpszQueryString = "";
  block.lpszPathInfo = "/";
  block.lpszContentType = form ? "application/x-www-form-urlencoded" : "multipart/form-data; boundary=fz";
  block.cbTotalBytes = static_cast<uint32_t>(body.size());
  block.cbAvailable = static_cast<uint32_t>(available);
  // The bytes that come with the block in a block of their own, so that a
  // read past them is seen.
  const std::string first = body.substr(0, available);
  block.lpbData = reinterpret_cast<const uint8_t*>(first.data());
  block.GetServerVariable = &GetVariable;
  block.WriteClient = &WriteClient;
  block.ReadClient = &ReadClient;
  block.ServerSupportFunction = &Support;

  const refptr<GHttpRequest> request = new GHttpRequest(&block, GThread::Current(true));
  try {
    request->HandleAsyncPostData();
    // Each step consumes or reads something, so a few per body byte suffice.
    for (size_t step = 0; step < 4 * body.size() + 16; ++step) {
      const refptr<ZenItem> part = ZenItem::List();
      if (!request->AsyncReadNextPart(*part) || part->GetList()->Count() == 0) break;
      const refptr<ZenItem> value = new ZenItem();
      while (request->AsyncReadNextValue(*value, max, 1, 0) && value->GetBinaryLength() > 0) {
        // At most max bytes, or one whole character of an escaped unit
        // (four bytes at most) when max is smaller.
        if (value->GetBinaryLength() > std::max(max, 4)) std::abort();
        if (++step > 4 * body.size() + 16) std::abort();
      }
    }
  } catch (GFatalExc* e) {
    GExcHolder hold(e);
    e->Handled();
    if (e->GetMessage()->GetCode() != "W033") std::abort();
  }
  return 0;
}
