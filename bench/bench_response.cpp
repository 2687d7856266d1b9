// Response output and asynchronous uploads: a page's body of 1 KB, 100 KB
// or 10 MB written in 1 KB writes and sent in pieces (asynchronous writes
// completed on a server thread, as a web server does), with gzip on and
// off, beside memcpy and gzip -1 of the same bytes; and a 50 MB multipart
// upload parsed piece by piece in MB/s, with the growth of the process's
// peak memory while it runs.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "bench/brief.h"
#include "common/host/global.h"
#include "common/host/thread.h"
#include "common/request/httpreq.h"
#include "tests/tools/serial_worker.h"
#include "tests/tools/io_completion.h"
#include "tests/tools/server_variables.h"

namespace {

// Text as pages write it: lines of letters.
std::string Text(size_t n) {
  std::string text(n, 'a');
  // The text repeats exactly, so every run sends and compresses the same bytes. Index 0 gives 'a',
  // 1 gives 'h', 2 gives 'o', and index 63 is the first newline: 63 letters to a line.
  for (size_t i = 0; i < n; ++i) text[i] = i % 64 == 63 ? '\n' : static_cast<char>('a' + (i * 7) % 26);
  return text;
}

// A server whose writes go nowhere (counted): asynchronous ones complete on
// its worker thread; its client stays connected; its reads hand out a
// multipart body made on the fly.
class NullServer {
 public:
  // ALL_RAW carries the only difference between the two modes: with gzip the request claims a
  // client that accepts it, without it the headers are empty.
  explicit NullServer(bool gzip)
      : variables_{{"ALL_RAW", gzip ? "Accept-Encoding: gzip, deflate\r\n" : ""}, {"SERVER_PROTOCOL", "HTTP/1.1"}} {
    block_.cbSize = sizeof block_;
    // The static callbacks get only this handle and turn it back into the server through Of(), so
    // the object must stay at one address while a request uses its block.
    block_.ConnID = this;
    block_.lpszMethod = "POST";
    block_.lpszPathInfo = "/page.zml";
    block_.lpszQueryString = "";
    block_.GetServerVariable = GetVariable;
    block_.WriteClient = WriteClient;
    block_.ReadClient = ReadClient;
    block_.ServerSupportFunction = Support;
  }

  platform::EXTENSION_CONTROL_BLOCK* Block() { return &block_; }
  // A running total over all requests served by this object; a caller that wants one response
  // takes the difference of two readings.
  uint64_t Written() const { return written_; }
  // The upload: a form field, then a file part of size bytes.
  void SetUpload(uint64_t size) {
    // The first part's value, "holiday", is 7 bytes long; the upload benchmark adds those 7 to the
    // file size when it checks what arrived.
    head_ = "--" + std::string(kBoundary) +
            "\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nholiday\r\n--" + kBoundary +
            "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n";
    tail_ = "\r\n--" + std::string(kBoundary) + "--\r\n";
    file_size_ = size;
    offset_ = 0;
    // The length field has 32 bits, so head, file and tail together must stay below 4 GB; a 50 MB
    // file is 52,428,800 bytes and fits.
    block_.cbTotalBytes = static_cast<uint32_t>(head_.size() + size + tail_.size());
    // The block keeps a bare pointer into content_type_, so that string must not change while the
    // block is in use.
    block_.lpszContentType = content_type_.c_str();
  }

  static constexpr const char kBoundary[] = "----benchBoundary42";

 private:
  static NullServer* Of(platform::HCONN connection) { return static_cast<NullServer*>(connection); }
  static bool GetVariable(platform::HCONN connection, const char* name, void* buffer, uint32_t* size) {
    return testing_support::AnswerServerVariable(Of(connection)->variables_, name, buffer, size);
  }
  static bool WriteClient(platform::HCONN connection, const void*, uint32_t* size, uint32_t flags) {
    NullServer* server = Of(connection);
    server->written_ += *size;
    if (flags & platform::HSE_IO_ASYNC) {
      // The completion is reported from the worker, not from inside the caller's write. The byte
      // count is copied into the task because the size pointer belongs to the caller and may be
      // gone when the task runs.
      server->worker_.Post([server, bytes = *size] { server->completion_.Report(&server->block_, bytes, 0); });
    }
    return true;
  }
  static bool ReadClient(platform::HCONN connection, void* buffer, uint32_t* size) {
    NullServer* server = Of(connection);
    const uint64_t total = server->head_.size() + server->file_size_ + server->tail_.size();
    // One read gives at most 64 KB and never passes the end of the body. Once offset_ reaches the
    // total, the count is 0 and the call still returns true.
    const uint64_t count = std::min<uint64_t>({*size, total - server->offset_, 65536});
    char* out = static_cast<char*>(buffer);
    const uint64_t file_end = server->head_.size() + server->file_size_;
    // A read may span the head, the file and the tail; each pass copies up to the next border, or
    // up to the end of the pattern.
    for (uint64_t done = 0; done < count;) {
      const uint64_t at = server->offset_ + done;
      uint64_t n;
      if (at < server->head_.size()) {
        n = std::min<uint64_t>(count - done, server->head_.size() - at);
        std::memcpy(out + done, server->head_.data() + at, n);
      } else if (at < file_end) {
        // The file repeats the 64 KB pattern. File byte 70,000 maps to position 4,464, from where
        // at most 61,072 bytes can be copied before the pattern wraps.
        const uint64_t position = (at - server->head_.size()) % server->pattern_.size();
        n = std::min<uint64_t>({count - done, file_end - at, server->pattern_.size() - position});
        std::memcpy(out + done, server->pattern_.data() + position, n);
      } else {
        // No check against the tail's size is needed here: count was already cut to what is left
        // of the body.
        n = count - done;
        std::memcpy(out + done, server->tail_.data() + (at - file_end), n);
      }
      done += n;
    }
    // The body is handed out once, front to back; only SetUpload goes back to its start.
    server->offset_ += count;
    *size = static_cast<uint32_t>(count);
    return true;
  }
  static bool Support(platform::HCONN connection, uint32_t request, void* buffer, uint32_t*, uint32_t* data_type) {
    return Of(connection)->completion_.AnswerConnected(request, buffer, data_type);
  }

  platform::EXTENSION_CONTROL_BLOCK block_{};
  std::map<std::string, std::string> variables_;
  std::string content_type_ = "multipart/form-data; boundary=" + std::string(kBoundary);
  std::string head_, tail_;
  // Made once per server, so a read costs only copies. The values depend on i modulo 2048, which
  // divides 65536, so the repeats join without a seam.
  std::string pattern_ = [] {
    std::string bytes(65536, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919) >> 3);
    return bytes;
  }();
  uint64_t file_size_ = 0;
  uint64_t offset_ = 0;
  std::atomic<uint64_t> written_{0};
  testing_support::IoCompletion completion_;
  // Queued tasks use completion_ and block_, so both have to be declared above this member.
  testing_support::SerialWorker worker_;  // last: ends first
};

GGlobal* Engine() {
  static GGlobal* engine = [] {
    auto* made = new GGlobal(nullptr, "bench");
    // This reference is not released here, so passing references taken and dropped by other code
    // cannot bring the count to zero and delete the shared engine.
    made->AddRef();
    made->SetErrorLogSetting("");
    return made;
  }();
  return engine;
}

// args: body size, gzip (0/1).
void BM_ResponseOutput(benchmark::State& state) {
  Engine();
  const size_t size = static_cast<size_t>(state.range(0));
  const bool gzip = state.range(1) != 0;
  const std::string body = Text(size);
  NullServer server(gzip);
  GThread* thread = GThread::Current(true);
  for (auto _ : state) {
    // The server outlives the requests, so its total already holds the earlier iterations.
    const uint64_t before = server.Written();
    const refptr<GHttpRequest> request = new GHttpRequest(server.Block(), thread);
    request->ReadHeaders();
    request->HttpOK("200 OK", "Content-Type: text/plain");
    // A 100 KB body takes 100 writes and a 10 MB body 10,240; the minimum would shorten the last
    // write of a size that is no multiple of 1024.
    for (size_t at = 0; at < size; at += 1024) request->Write(body.data() + at, static_cast<long>(std::min<size_t>(1024, size - at)));
    request->Close(false, false);
    if (request->GetBufState() != 4) state.SkipWithError("response not complete");
    // Plain, the body is the bytes written and the framing of its chunks
    // (a few bytes a chunk); compressed, it is smaller.
    const uint64_t body = server.Written() - before;
    // For 1,024 bytes the plain range is 1,024 to 1,098 (10 for the hundredth, 64 fixed). Fewer
    // bytes mean lost output, and a gzip result as large as the input means it was not compressed.
    if (gzip ? body == 0 || body >= size : body < size || body > size + size / 100 + 64) {
      state.SkipWithError(("the body has " + std::to_string(body) + " bytes").c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.counters["wire_ratio"] = static_cast<double>(server.Written()) / static_cast<double>(state.iterations() * size);
}
// Wall time is used because part of the work runs on the server's worker, which the benchmark
// thread's CPU time leaves out.
BENCHMARK(BM_ResponseOutput)
    ->ArgsProduct({{1 << 10, 100 << 10, 10 << 20}, {0, 1}})
    ->ArgNames({"bytes", "gzip"})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

void BM_Memcpy(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const std::string body = Text(size);
  std::string copy(size, '\0');
  for (auto _ : state) {
    std::memcpy(copy.data(), body.data(), size);
    // Makes the result count as used, so the compiler cannot drop the copy.
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_Memcpy)->Arg(1 << 10)->Arg(100 << 10)->Arg(10 << 20)->Unit(benchmark::kMicrosecond);

// gzip -1: one gzip member at deflate level 1.
void BM_Gzip1(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const std::string body = Text(size);
  // compressBound reckons with the zlib wrapper; gzip's header and trailer are larger (18 bytes
  // against 6), which the extra 64 cover. The single Z_FINISH call below therefore has room to end
  // the stream.
  std::string out(compressBound(static_cast<uLong>(size)) + 64, '\0');
  for (auto _ : state) {
    z_stream stream{};
    // Adding 16 to the window bits selects the gzip wrapper. Setup and teardown are inside the
    // timed loop, as each member needs its own stream state.
    deflateInit2(&stream, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    stream.avail_in = static_cast<uInt>(size);
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    deflateEnd(&stream);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_Gzip1)->Arg(1 << 10)->Arg(100 << 10)->Arg(10 << 20)->Unit(benchmark::kMicrosecond);

// The process's peak resident memory in KB.
long PeakRssKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The number starts after the six characters of the label; stol skips the blanks before it and
    // stops at the unit. Without such a line the result is 0.
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// A 50 MB file part read in 64 KB pieces, as a page streams it on.
void BM_AsyncMultipartUpload(benchmark::State& state) {
  Engine();
  constexpr uint64_t kFileSize = 50 << 20;
  GThread* thread = GThread::Current(true);
  long growth = 0;
  for (auto _ : state) {
    // A new server each time starts the body at offset 0. Declared before the request, it is also
    // destroyed after it.
    NullServer server(false);
    server.SetUpload(kFileSize);
    const long before = PeakRssKb();
    const refptr<GHttpRequest> request = new GHttpRequest(server.Block(), thread);
    request->HandleAsyncPostData();
    uint64_t received = 0;
    for (;;) {
      const refptr<ZenItem> part = ZenItem::List();
      // The outer loop takes one part at a time and ends on a failed read or an empty list; the
      // inner one ends a part on a failed read or an empty value.
      if (!request->AsyncReadNextPart(*part) || part->GetList()->Count() == 0) break;
      const refptr<ZenItem> value = new ZenItem();
      while (request->AsyncReadNextValue(*value, 65536, 65536, -1) && value->GetBinaryLength() > 0) {
        received += static_cast<uint64_t>(value->GetBinaryLength());
      }
    }
    // Either loop ending early shows up here: the file and "holiday" must add up to 52,428,807
    // bytes.
    if (received != kFileSize + 7) state.SkipWithError("bytes lost");
    // The peak never falls, so later iterations show only growth beyond the earlier ones; the
    // largest value is the one to keep.
    growth = std::max(growth, PeakRssKb() - before);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
  state.counters["peak_rss_growth_kb"] = static_cast<double>(growth);
}
BENCHMARK(BM_AsyncMultipartUpload)->Unit(benchmark::kMillisecond)->Iterations(bench_support::Rounds(3));

}  // namespace
