// The scripted server and engine of the request tests.
#include "tests/request/ecb_host.h"
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/page/tsscope.h"
#include "common/request/httpreq.h"
#include "platform/lasterror.h"
#include "platform/winerror.h"
#include "tests/tools/server_variables.h"

namespace testing_support {

namespace {

// The live servers, which the callbacks search by connection.
std::mutex g_hosts_lock;
// The pointers are not owned. A server adds itself at the end of its constructor and removes
// itself in its destructor, both under g_hosts_lock.
std::vector<EcbHost*> g_hosts;

// Strips spaces and tabs from both ends only, so " a b " gives "a b". Blank text returns early
// because there is no first character to count from.
std::string Trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

ScriptedRequestHost::ScriptedRequestHost(std::string log_path) : log_path_(std::move(log_path)) {
  GRequestHost::Register(this);
}

ScriptedRequestHost::~ScriptedRequestHost() { GRequestHost::Withdraw(this); }

// Each call makes a new record with one holder already counted for the caller. Records are
// allocated one by one, so pointers handed out earlier stay good when records_ grows.
RRDStatsRecord* ScriptedRequestHost::HoldCurrentStats() {
  std::lock_guard<std::mutex> hold(records_lock_);
  records_.push_back(std::make_unique<RRDStatsRecord>());
  records_.back()->end = stats_end_;
  records_.back()->holders.fetch_add(1);
  return records_.back().get();
}

void ScriptedRequestHost::AddStatsTimes(RRDStatsRecord* record, double kernel, double user) {
  record->kernel_time += kernel;
  record->user_time += user;
}

// Returns the offset where the text starts, or -1 without a path or an openable file. A negative
// offset appends: on a 10-byte file the text lands at 10 and 10 is returned, and passing 10 later
// overwrites the same place.
int64_t ScriptedRequestHost::WriteRequestLog(const GStr& text, int64_t offset) {
  if (log_path_.empty()) return -1;
  // "r+b" keeps the contents and allows writing in the middle, but fails on a missing file, which
  // "w+b" then creates.
  std::FILE* file = std::fopen(log_path_.c_str(), "r+b");
  if (!file) file = std::fopen(log_path_.c_str(), "w+b");
  if (!file) return -1;
  if (offset < 0) {
    std::fseek(file, 0, SEEK_END);
  } else {
    std::fseek(file, static_cast<long>(offset), SEEK_SET);
  }
  // Taken before the write, which moves the position.
  const int64_t at = std::ftell(file);
  std::fwrite(text.c_str(), 1, text.GetLength(), file);
  std::fclose(file);
  return at;
}

GStr ScriptedRequestHost::FindHostName(const GStr& address) {
  const auto found = names_.find(address.c_str());
  return found == names_.end() ? GStr() : GStr(found->second.c_str());
}

void ScriptedRequestHost::Display(GRequestLink* request, bool short_form) {
  request->Write(short_form ? "overview short" : "overview", -1);
}

void ScriptedRequestHost::WritePageName(GHttpRequest& request, const std::string& name) {
  request.Write(name.c_str(), -1);
}

// With no list set, each host matches.
int ScriptedRequestHost::MatchSysinfoHosts(const GStr& host) {
  return sysinfo_hosts_.empty() ? 1 : MatchHostList(sysinfo_hosts_.c_str(), host);
}

refptr<GTSScope> ScriptedRequestHost::GetAppScope() const { return nullptr; }

// Keeps only the two counts, as in "1 0", and drops the times.
void ScriptedRequestHost::AddRequestStats(int cache_hit, int parsed, double, double, double) {
  stats_.push_back(std::to_string(cache_hit) + " " + std::to_string(parsed));
}

void ScriptedRequestHost::AddRequestLogRow(GHttpRequest& request, bool compressed) {
  rows_.push_back(std::to_string(request.GetStatusCode()) + (compressed ? " gzip" : ""));
}

// The first entry equal to the host decides: 1 for a plain entry, -1 for one marked "!", 0 when
// none fits. With "a, !b", host "b" gives -1 and "c" gives 0. The comparison is exact, including
// case, and empty entries are skipped.
int ScriptedRequestHost::MatchHostList(const GStr& list, const GStr& host) {
  const std::string text(list.view());
  // The last entry ends at text.size(), which puts start one past it and stops the loop. For "a,b"
  // start runs 0, 2, 4.
  for (size_t start = 0; start <= text.size();) {
    const size_t end = std::min(text.find(',', start), text.size());
    std::string entry = Trimmed(text.substr(start, end - start));
    const bool deny = !entry.empty() && entry[0] == '!';
    if (deny) entry.erase(0, 1);
    if (!entry.empty() && entry == host.c_str()) return deny ? -1 : 1;
    start = end + 1;
  }
  return 0;
}

// Made on first use under the lock, so threads asking at once share one manager.
GSessionManager* ScriptedRequestHost::GetSessionManager() {
  const std::lock_guard<std::mutex> hold(sessions_lock_);
  if (!sessions_) sessions_ = std::make_unique<GSessionManager>();
  return sessions_.get();
}

// The object's own address serves as the connection, which is how the static callbacks get back to
// it. It joins g_hosts last, when the block is filled in.
EcbHost::EcbHost(ScriptedRequestHost* engine) : engine_(engine) {
  block_.cbSize = sizeof block_;
  block_.dwVersion = 8u << 16;
  block_.ConnID = this;
  block_.GetServerVariable = &EcbHost::GetVariable;
  block_.WriteClient = &EcbHost::WriteClient;
  block_.ReadClient = &EcbHost::ReadClient;
  block_.ServerSupportFunction = &EcbHost::Support;
  SetRequest("GET", "/", "");
  std::lock_guard<std::mutex> hold(g_hosts_lock);
  g_hosts.push_back(this);
}

// Completion threads use block_ and completion_, so they must be joined before the members go.
EcbHost::~EcbHost() {
  WaitForCompletions();
  std::lock_guard<std::mutex> hold(g_hosts_lock);
  g_hosts.erase(std::find(g_hosts.begin(), g_hosts.end(), this));
}

// The block holds bare pointers, so the text is copied into members first and the arguments need
// not outlive the call.
void EcbHost::SetRequest(const char* method, const char* path_info, const char* query) {
  method_ = method;
  path_info_ = path_info;
  query_ = query;
  block_.lpszMethod = method_.c_str();
  block_.lpszPathInfo = path_info_.c_str();
  block_.lpszQueryString = query_.c_str();
}

// total may exceed what is available: 5 bytes here with a total of 12 announces 7 more to be
// fetched through ReadClient.
void EcbHost::SetBody(const std::string& available, uint32_t total) {
  body_ = available;
  block_.lpbData = reinterpret_cast<const uint8_t*>(body_.data());
  block_.cbAvailable = static_cast<uint32_t>(body_.size());
  block_.cbTotalBytes = total;
}

std::vector<std::string> EcbHost::UnhealthyReasons() const {
  std::lock_guard<std::mutex> hold(lock_);
  return unhealthy_reasons_;
}

std::vector<uint32_t> EcbHost::SupportCalls() const {
  std::lock_guard<std::mutex> hold(lock_);
  return support_calls_;
}

std::vector<std::string> EcbHost::VariablesAsked() const {
  std::lock_guard<std::mutex> hold(lock_);
  return variables_asked_;
}

std::vector<uint32_t> EcbHost::ReadSizes() const {
  std::lock_guard<std::mutex> hold(lock_);
  return read_sizes_;
}

std::vector<uint32_t> EcbHost::WriteSizes() const {
  std::lock_guard<std::mutex> hold(lock_);
  return write_sizes_;
}

// The wait comes before the lock, since WaitForCompletions takes lock_ itself and the mutex is not
// recursive.
std::string EcbHost::Written() {
  WaitForCompletions();
  std::lock_guard<std::mutex> hold(lock_);
  return written_;
}

void EcbHost::WaitForCompletions() {
  // A completion may start the next write, and so another completion.
  for (;;) {
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> hold(lock_);
      // Threads are taken out under the lock but joined without it, because a completion that
      // writes again needs lock_ in WriteClient. The loop ends once a pass finds no new threads.
      threads.swap(completions_);
    }
    if (threads.empty()) return;
    for (std::thread& thread : threads) thread.join();
  }
}

EcbHost* EcbHost::Find(platform::HCONN connection) {
  std::lock_guard<std::mutex> hold(g_hosts_lock);
  for (EcbHost* host : g_hosts) {
    if (host->block_.ConnID == connection) return host;
  }
  return nullptr;
}

bool EcbHost::GetVariable(platform::HCONN connection, const char* name, void* buffer, uint32_t* size) {
  EcbHost* host = Find(connection);
  if (!host) return false;
  {
    std::lock_guard<std::mutex> hold(host->lock_);
    // Noted before the answer, which is given the same size pointer and may change it.
    host->variables_asked_.push_back(std::string(name) + "/" + std::to_string(*size));
  }
  return AnswerServerVariable(host->variables_, name, buffer, size);
}

bool EcbHost::WriteClient(platform::HCONN connection, const void* buffer, uint32_t* size, uint32_t flags) {
  EcbHost* host = Find(connection);
  if (!host) return false;
  std::lock_guard<std::mutex> hold(host->lock_);
  // The limit is checked against earlier bytes only, so the write that crosses it goes through
  // whole. With a limit of 10 and writes of 8, two pass and the third fails.
  if (host->body_written_ >= host->write_limit_) {
    platform::SetLastError(host->write_limit_error_);
    return false;
  }
  host->body_written_ += *size;
  host->write_sizes_.push_back(*size);
  host->written_.append(static_cast<const char*>(buffer), *size);
  if (flags & platform::HSE_IO_ASYNC) {
    const uint32_t bytes = *size;
    // Reported from another thread because lock_ is held here and the completion may write again.
    // The size is copied since the caller's variable may be gone by then. write_error_ arrives
    // with the completion, while this call still succeeds.
    host->completions_.emplace_back([host, bytes] {
      host->completion_.Report(&host->block_, bytes, host->write_error_);
    });
  }
  return true;
}

// Hands out the scripted pieces in order, at most one per call: a 10-byte piece read with a 4-byte
// buffer comes as 4, 4 and 2. After the last piece, reads succeed with 0 bytes.
bool EcbHost::ReadClient(platform::HCONN connection, void* buffer, uint32_t* size) {
  EcbHost* host = Find(connection);
  if (!host) return false;
  {
    std::lock_guard<std::mutex> hold(host->lock_);
    host->read_sizes_.push_back(*size);
  }
  if (host->next_piece_ >= host->pieces_.size()) {
    *size = 0;
    return true;
  }
  const ReadPiece& piece = host->pieces_[host->next_piece_];
  // Offset 0 means the piece is not begun, so a piece read in parts advances the time with its
  // first part only.
  if (host->piece_offset_ == 0 && host->engine_) host->engine_->Advance(piece.advance_ms);
  if (piece.fail) {
    // Stepping past the failure lets the next read continue with the following piece.
    ++host->next_piece_;
    platform::SetLastError(piece.error);
    return false;
  }
  const size_t count = std::min<size_t>(*size, piece.bytes.size() - host->piece_offset_);
  std::memcpy(buffer, piece.bytes.data() + host->piece_offset_, count);
  host->piece_offset_ += count;
  if (host->piece_offset_ >= piece.bytes.size()) {
    ++host->next_piece_;
    host->piece_offset_ = 0;
  }
  *size = static_cast<uint32_t>(count);
  return true;
}

bool EcbHost::Support(platform::HCONN connection, uint32_t request, void* buffer, uint32_t*, uint32_t* data_type) {
  EcbHost* host = Find(connection);
  if (!host) return false;
  {
    std::lock_guard<std::mutex> hold(host->lock_);
    // Recorded before the failure check, so refused requests are listed too.
    host->support_calls_.push_back(request);
  }
  if (const auto failure = host->failures_.find(request); failure != host->failures_.end()) {
    platform::SetLastError(failure->second);
    return false;
  }
  host->completion_.Take(request, buffer, data_type);
  if (request == platform::HSE_REQ_SEND_RESPONSE_HEADER_EX) {
    const auto* info = static_cast<const platform::HSE_SEND_HEADER_EX_INFO*>(buffer);
    std::lock_guard<std::mutex> hold(host->lock_);
    // The text is taken by its given lengths, not up to a terminator. It joins written_ but not
    // body_written_, so headers do not count towards write_limit_.
    host->written_ += "HTTP/1.1 " + std::string(info->pszStatus, info->cchStatus) + "\r\n" +
                      std::string(info->pszHeader, info->cchHeader);
  }
  // The answer goes into the buffer. The call itself returns true even for a client that has gone.
  if (request == platform::HSE_REQ_IS_CONNECTED) *static_cast<platform::ExtensionBool*>(buffer) = host->connected_;
  if (request == platform::HSE_REQ_REPORT_UNHEALTHY && buffer) {
    std::lock_guard<std::mutex> hold(host->lock_);
    host->unhealthy_reasons_.push_back(static_cast<const char*>(buffer));
  }
  return true;
}

}  // namespace testing_support
