// Request input: a request made over a control block with a browser's
// header lines (read, parsed, cookies split) per second; and multipart
// parsing in MB/s of a 10 MB body whose file part is full of text that
// begins like the boundary.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "common/host/global.h"
#include "common/host/thread.h"
#include "common/page/scope.h"
#include "common/request/httpreq.h"
#include "common/request/multipart.h"
#include "platform/lasterror.h"
#include "platform/winerror.h"

namespace {

// The header lines of a browser's page request: about 700 bytes, more than
// the first buffer the request offers.
const std::string kRawHeaders =
    "Host: shop.example.com\r\n"
    "User-Agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8\r\n"
    "Accept-Language: de-CH,de;q=0.9,en;q=0.8\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Referer: https://shop.example.com/catalog/list.zml?page=3&sort=price\r\n"
    "Cookie: SESSION=a1b2c3d4e5f6g7h8; theme=dark; lang=de; consent=1; _track=xyz.123.456\r\n"
    "Connection: keep-alive\r\n"
    "Upgrade-Insecure-Requests: 1\r\n"
    "Sec-Fetch-Dest: document\r\n"
    "Sec-Fetch-Mode: navigate\r\n"
    "Sec-Fetch-Site: same-origin\r\n"
    "Cache-Control: max-age=0\r\n";

// The server's answers: the variables a request asks for, and success for
// every support call.
bool GetVariable(platform::HCONN, const char* name, void* buffer, uint32_t* size) {
  // Stays null for a name that is none of the three, which is then answered with an error instead
  // of an empty value.
  const char* value = nullptr;
  if (std::strcmp(name, "ALL_RAW") == 0) value = kRawHeaders.c_str();
  if (std::strcmp(name, "REMOTE_ADDR") == 0) value = "192.0.2.44";
  if (std::strcmp(name, "SERVER_PROTOCOL") == 0) value = "HTTP/1.1";
  if (!value) {
    platform::SetLastError(platform::ERROR_INVALID_INDEX);
    return false;
  }
  const uint32_t needed = static_cast<uint32_t>(std::strlen(value) + 1);
  // On a short buffer nothing is copied; the needed size goes back through size, so the caller can
  // come again with enough room. The raw headers take this path when offered a buffer smaller than
  // they are.
  if (*size < needed) {
    *size = needed;
    platform::SetLastError(platform::ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  std::memcpy(buffer, value, needed);
  *size = needed;
  return true;
}

// Leaves the output arguments untouched, so a caller finds in them what it put there.
bool Support(platform::HCONN, uint32_t, void*, uint32_t*, uint32_t*) { return true; }

void BM_RequestWithHeaders(benchmark::State& state) {
  const refptr<GGlobal> engine = new GGlobal(nullptr, "bench");
  engine->SetErrorLogSetting("");
  // The braces set every field to zero, so those not assigned below are null or 0.
  platform::EXTENSION_CONTROL_BLOCK block{};
  block.cbSize = sizeof block;
  // The major version sits in the upper 16 bits: 8 << 16 is 0x00080000, version 8.0.
  block.dwVersion = 8u << 16;
  // Any non-null value serves here, since both callbacks ignore the connection handle.
  block.ConnID = &block;
  block.lpszMethod = "GET";
  block.lpszPathInfo = "/catalog/item.zml";
  block.lpszQueryString = "id=1234&color=red";
  block.GetServerVariable = GetVariable;
  block.ServerSupportFunction = Support;
  GThread* thread = GThread::Current(true);
  for (auto _ : state) {
    const refptr<GHttpRequest> request = new GHttpRequest(&block, thread);
    // Has to come before GetCookie, because the cookies arrive in the header lines that
    // GetVariable hands out as ALL_RAW.
    request->ReadHeaders();
    benchmark::DoNotOptimize(request->GetCookie("SESSION"));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RequestWithHeaders);

void BM_MultipartBoundaryLikeData(benchmark::State& state) {
  const std::string boundary = "----WebKitFormBoundary7MA4YWxkTrZu0gW";
  // The boundary has 37 characters, so the real delimiter with its line break and two dashes has
  // 41. This text matches the first 40 and differs in the last, the longest false match a search
  // can meet.
  const std::string near_miss = "\r\n--" + boundary.substr(0, boundary.size() - 1) + "x";
  std::string data;
  while (data.size() < (10u << 20)) data += near_miss;
  // Two parts, a plain field and a file, each opened by a delimiter line; the two dashes after the
  // last boundary end the body. The data is 255,751 near misses of 41 bytes, 10,485,791 bytes in
  // all.
  const std::string body = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"field\"\r\n\r\nvalue\r\n--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"up\"; filename=\"a.bin\"\r\n"
                           "Content-Type: application/octet-stream\r\n\r\n" +
                           data + "\r\n--" + boundary + "--\r\n";
  for (auto _ : state) {
    // A fresh scope in each pass keeps the values of earlier passes from piling up in it.
    const refptr<GScope> scope = new GScope("input", "", false, false);
    // The parser is given a pointer and a length, so body has to outlive it; body is built once,
    // before the loop.
    GMultipart parser(body.data(), body.size());
    parser.SetBoundary(boundary.c_str());
    // The expected 2 are the parts "field" and "up". Any other count means that the body was split
    // wrongly, for instance at a near miss, and the speed would mean nothing.
    if (parser.Parse(scope.get()) != 2) state.SkipWithError("parts lost");
  }
  // Counts the whole body, with the delimiters and part headers as well as the file's data.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_MultipartBoundaryLikeData)->Unit(benchmark::kMillisecond);

}  // namespace
