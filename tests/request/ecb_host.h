// Test doubles of what a request talks to: EcbHost, a scripted in-memory
// server with its extension control block (a server-variable table, the
// pieces ReadClient hands out and its failures, a WriteClient recorder whose
// asynchronous writes complete on a worker thread, and a log of the support
// calls); and ScriptedRequestHost, an engine for the request layer with a
// clock the test moves, counters, statistics records, a request-log file,
// a table of host names and host lists of plain entries, a session
// manager and a serial counter of its own, a readiness switch, the real
// action object, its own profile and rates, component definitions the
// test sets, counted restart, stop and flush requests, and records of what
// finished requests reported.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/cache/profile.h"
#include "common/host/rrdstats.h"
#include "common/request/action.h"
#include "common/request/rates.h"
#include "common/request/requesthost.h"
#include "common/request/session.h"
#include "platform/isapi.h"
#include "platform/winerror.h"
#include "tests/tools/io_completion.h"

namespace testing_support {

// The engine the request layer sees, registered for the object's lifetime.
class ScriptedRequestHost : public GRequestHost {
 public:
  // log_path: the request-log file (empty: no request log).
  explicit ScriptedRequestHost(std::string log_path = std::string());
  ~ScriptedRequestHost();
  ScriptedRequestHost(const ScriptedRequestHost&) = delete;
  ScriptedRequestHost& operator=(const ScriptedRequestHost&) = delete;

  int64_t ClockMs() const override {
    ++clock_reads_;
    return clock_ms_.load();
  }
  // How often ClockMs was read.
  int ClockReads() const { return clock_reads_.load(); }
  bool ClockMoved(int64_t* tick) const override {
    const int64_t now = clock_ms_.load();
    if (now == *tick) return false;
    *tick = now;
    return true;
  }
  void Advance(int64_t ms) { clock_ms_ += ms; }
  uint32_t CountRequest() override { return ++requests_; }

  // Each hold gives the record of the minute that ends at stats_end.
  RRDStatsRecord* HoldCurrentStats() override;
  void ReleaseStats(RRDStatsRecord* record) override { record->holders.fetch_sub(1); }
  int64_t GetStatsEnd(const RRDStatsRecord* record) const override { return record->end; }
  void AddStatsTimes(RRDStatsRecord* record, double kernel, double user) override;
  void SetStatsEnd(int64_t end) { stats_end_ = end; }
  const std::vector<std::unique_ptr<RRDStatsRecord>>& Records() const { return records_; }

  void EnterRequest() override { ++entered_; }
  void WakeBackground() override { ++wakes_; }
  int Entered() const { return entered_.load(); }
  int Wakes() const { return wakes_.load(); }

  // Writes into the log file at offset (-1: at its end).
  int64_t WriteRequestLog(const GStr& text, int64_t offset) override;
  GStr FindHostName(const GStr& address) override;
  // A list of comma-separated entries: "x" allows the host x, "!x" denies
  // it; the first equal entry decides.
  int MatchHostList(const GStr& list, const GStr& host) override;
  void SetHostName(const std::string& address, const std::string& name) { names_[address] = name; }
  // A session manager of its own, made on first use.
  GSessionManager* GetSessionManager() override;
  uint32_t NextSerial() override { return ++serial_; }
  void RaiseSerial(uint32_t next) override {
    if (next > serial_ + 1) serial_ = next - 1;
  }

  bool IsReady() const override { return ready_; }
  void SetReady(bool ready) { ready_ = ready; }
  // The real action, or the one the test sets (null: the real one again).
  GAction* GetAction() override { return action_ ? action_ : &real_action_; }
  void SetAction(GAction* action) { action_ = action; }
  // Writes "overview" (short: "overview short").
  void Display(GRequestLink* request, bool short_form) override;
  // The engine's own pages write their names ("threads", "rrd /rrd/x").
  void DisplayThreads(GHttpRequest& request) override { WritePageName(request, "threads"); }
  void DisplayDatabases(GHttpRequest& request) override { WritePageName(request, "databases"); }
  void DisplayCOMCache(GHttpRequest& request) override { WritePageName(request, "com"); }
  void DisplayDNSCache(GHttpRequest& request) override { WritePageName(request, "dns"); }
  void DisplayRRD(GHttpRequest& request, const GStr& sub_path) override {
    WritePageName(request, "rrd " + std::string(sub_path.c_str()));
  }
  // Matches against the list set (every host without one).
  int MatchSysinfoHosts(const GStr& host) override;
  void SetSysinfoHosts(const std::string& list) { sysinfo_hosts_ = list; }
  GProfile* GetEngineProfile() override { return &profile_; }
  Rates& GetRates() override { return rates_; }
  GComponentSource* GetComponentSource() override { return components_; }
  void SetComponents(GComponentSource* components) { components_ = components; }
  Exprlog* GetExprlog() const override { return nullptr; }
  refptr<GTSScope> GetAppScope() const override;
  // The restart page's switches, counted.
  void RequestRestart() override { ++restarts_; }
  void RequestStop() override { ++stops_; }
  void SetAllDirty() override { ++flushes_; }
  int Restarts() const { return restarts_; }
  int Stops() const { return stops_; }
  int Flushes() const { return flushes_; }

  // What finished requests reported: statistics ("cache_hit parsed"), the
  // levels counted, the rows (status and compressed flag) and the leaves.
  void AddRequestStats(int cache_hit, int parsed, double wall, double kernel, double user) override;
  void AddRequestLogRow(GHttpRequest& request, bool compressed) override;
  void CountErrorLevel(int level) override { levels_.push_back(level); }
  void LeaveRequest() override { ++left_; }
  const std::vector<std::string>& Stats() const { return stats_; }
  const std::vector<std::string>& Rows() const { return rows_; }
  const std::vector<int>& Levels() const { return levels_; }
  int Left() const { return left_; }

 private:
  static void WritePageName(GHttpRequest& request, const std::string& name);

  std::string log_path_;
  std::atomic<int64_t> clock_ms_{1000000};
  mutable std::atomic<int> clock_reads_{0};
  std::atomic<uint32_t> requests_{0};
  int64_t stats_end_ = 0;
  std::vector<std::unique_ptr<RRDStatsRecord>> records_;
  std::mutex records_lock_;  // requests on several threads hold records
  // Requests on several threads enter and wake.
  std::atomic<int> entered_{0};
  std::atomic<int> wakes_{0};
  std::map<std::string, std::string> names_;
  bool ready_ = true;
  GAction real_action_;
  GAction* action_ = nullptr;
  std::string sysinfo_hosts_;
  GProfile profile_;
  Rates rates_;
  GComponentSource* components_ = nullptr;
  std::vector<std::string> stats_;
  std::vector<std::string> rows_;
  std::vector<int> levels_;
  int left_ = 0;
  int restarts_ = 0;
  int stops_ = 0;
  int flushes_ = 0;
  std::unique_ptr<GSessionManager> sessions_;
  std::mutex sessions_lock_;
  std::atomic<uint32_t> serial_{0};
};

// One piece ReadClient hands out: bytes (fail: the call fails instead with
// error), after the clock of engine moved by advance_ms.
struct ReadPiece {
  std::string bytes;
  bool fail = false;
  int64_t advance_ms = 0;
  unsigned error = platform::ERROR_INVALID_PARAMETER;
};

// A server with the control block of one request. The callbacks find the
// server through the block's ConnID, also after the request replaced a
// ConnID of 0 by its own address.
class EcbHost {
 public:
  // engine: whose clock the read pieces move (null: none).
  explicit EcbHost(ScriptedRequestHost* engine = nullptr);
  ~EcbHost();
  EcbHost(const EcbHost&) = delete;
  EcbHost& operator=(const EcbHost&) = delete;

  platform::EXTENSION_CONTROL_BLOCK* Block() { return &block_; }

  // The request line and body: method, path info, query; available bytes
  // come with the block, total is the announced length.
  void SetRequest(const char* method, const char* path_info, const char* query);
  void SetBody(const std::string& available, uint32_t total);
  void SetContentType(const std::string& type) {
    content_type_ = type;
    block_.lpszContentType = content_type_.c_str();
  }
  void SetVariable(const std::string& name, const std::string& value) { variables_[name] = value; }
  void AddReadPiece(ReadPiece piece) { pieces_.push_back(std::move(piece)); }
  // Support calls of code fail with error.
  void FailSupport(uint32_t code, unsigned error) { failures_[code] = error; }
  // What HSE_REQ_IS_CONNECTED answers.
  void SetConnected(bool connected) { connected_ = connected; }
  // The error the completions of asynchronous writes report.
  void SetWriteError(uint32_t error) { write_error_ = error; }
  // Writes fail at once with error once limit bytes of the body were
  // written, as when the client has gone.
  void FailWritesAfter(size_t limit, unsigned error) {
    write_limit_ = limit;
    write_limit_error_ = error;
  }

  // The support-call codes in call order; variable names asked, each with
  // the room offered ("ALL_RAW/511"); the room each ReadClient offered.
  std::vector<uint32_t> SupportCalls() const;
  // The reasons of the unhealthy reports, in call order.
  std::vector<std::string> UnhealthyReasons() const;
  std::vector<std::string> VariablesAsked() const;
  std::vector<uint32_t> ReadSizes() const;
  // The size of each WriteClient call, in call order.
  std::vector<uint32_t> WriteSizes() const;
  // The bytes written so far, each header send as a status line and its
  // header lines; waits for the asynchronous completions.
  std::string Written();
  void WaitForCompletions();
  // The completion routine and context registered with HSE_REQ_IO_COMPLETION.
  platform::PFN_HSE_IO_COMPLETION Completion() const { return completion_.Routine(); }
  void* CompletionContext() const { return completion_.Context(); }

 private:
  static EcbHost* Find(platform::HCONN connection);
  static bool GetVariable(platform::HCONN connection, const char* name, void* buffer, uint32_t* size);
  static bool WriteClient(platform::HCONN connection, const void* buffer, uint32_t* size, uint32_t flags);
  static bool ReadClient(platform::HCONN connection, void* buffer, uint32_t* size);
  static bool Support(platform::HCONN connection, uint32_t request, void* buffer, uint32_t* size,
                      uint32_t* data_type);

  ScriptedRequestHost* engine_;
  platform::EXTENSION_CONTROL_BLOCK block_{};
  std::string method_, path_info_, query_, body_, content_type_;
  std::map<std::string, std::string> variables_;
  std::vector<ReadPiece> pieces_;
  size_t next_piece_ = 0;
  size_t piece_offset_ = 0;
  std::map<uint32_t, unsigned> failures_;
  bool connected_ = true;
  uint32_t write_error_ = 0;
  size_t write_limit_ = SIZE_MAX;
  size_t body_written_ = 0;
  unsigned write_limit_error_ = 0;
  IoCompletion completion_;
  mutable std::mutex lock_;  // guards the logs and written_
  std::vector<uint32_t> support_calls_;
  std::vector<std::string> unhealthy_reasons_;
  std::vector<std::string> variables_asked_;
  std::vector<uint32_t> read_sizes_;
  std::vector<uint32_t> write_sizes_;
  std::string written_;
  std::vector<std::thread> completions_;
};

}  // namespace testing_support
