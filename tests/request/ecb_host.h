// Test doubles of what a request talks to: EcbHost, a scripted in-memory
// server with its extension control block (a server-variable table, the
// pieces ReadClient hands out and its failures, a WriteClient recorder whose
// asynchronous writes complete on a worker thread, and a log of the support
// calls); and ScriptedRequestHost, an engine for the request layer with a
// clock the test moves, counters, statistics records, a request-log file,
// a table of host names, host lists of plain entries, a session manager
// and a serial counter of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/host/rrdstats.h"
#include "common/request/requesthost.h"
#include "common/request/session.h"
#include "platform/isapi.h"

namespace testing_support {

// The engine the request layer sees, registered for the object's lifetime.
class ScriptedRequestHost : public GRequestHost {
 public:
  // log_path: the request-log file (empty: no request log).
  explicit ScriptedRequestHost(std::string log_path = std::string());
  ~ScriptedRequestHost();
  ScriptedRequestHost(const ScriptedRequestHost&) = delete;
  ScriptedRequestHost& operator=(const ScriptedRequestHost&) = delete;

  int64_t ClockMs() const override { return clock_ms_.load(); }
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
  int Entered() const { return entered_; }
  int Wakes() const { return wakes_; }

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

 private:
  std::string log_path_;
  std::atomic<int64_t> clock_ms_{1000000};
  std::atomic<uint32_t> requests_{0};
  int64_t stats_end_ = 0;
  std::vector<std::unique_ptr<RRDStatsRecord>> records_;
  int entered_ = 0;
  int wakes_ = 0;
  std::map<std::string, std::string> names_;
  std::unique_ptr<GSessionManager> sessions_;
  std::mutex sessions_lock_;
  std::atomic<uint32_t> serial_{0};
};

// One piece ReadClient hands out: bytes (fail: the call fails instead),
// after the clock of engine moved by advance_ms.
struct ReadPiece {
  std::string bytes;
  bool fail = false;
  int64_t advance_ms = 0;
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
  void SetVariable(const std::string& name, const std::string& value) { variables_[name] = value; }
  void AddReadPiece(ReadPiece piece) { pieces_.push_back(std::move(piece)); }
  // Support calls of code fail with error.
  void FailSupport(uint32_t code, unsigned error) { failures_[code] = error; }
  // What HSE_REQ_IS_CONNECTED answers.
  void SetConnected(bool connected) { connected_ = connected; }
  // The error the completions of asynchronous writes report.
  void SetWriteError(uint32_t error) { write_error_ = error; }

  // The support-call codes in call order; variable names asked, each with
  // the room offered ("ALL_RAW/511"); the room each ReadClient offered.
  std::vector<uint32_t> SupportCalls() const;
  std::vector<std::string> VariablesAsked() const;
  std::vector<uint32_t> ReadSizes() const;
  // The bytes written so far, each header send as a status line and its
  // header lines; waits for the asynchronous completions.
  std::string Written();
  void WaitForCompletions();
  // The completion routine and context registered with HSE_REQ_IO_COMPLETION.
  platform::PFN_HSE_IO_COMPLETION Completion() const { return completion_; }
  void* CompletionContext() const { return completion_context_; }

 private:
  static EcbHost* Find(platform::HCONN connection);
  static bool GetVariable(platform::HCONN connection, const char* name, void* buffer, uint32_t* size);
  static bool WriteClient(platform::HCONN connection, const void* buffer, uint32_t* size, uint32_t flags);
  static bool ReadClient(platform::HCONN connection, void* buffer, uint32_t* size);
  static bool Support(platform::HCONN connection, uint32_t request, void* buffer, uint32_t* size,
                      uint32_t* data_type);

  ScriptedRequestHost* engine_;
  platform::EXTENSION_CONTROL_BLOCK block_{};
  std::string method_, path_info_, query_, body_;
  std::map<std::string, std::string> variables_;
  std::vector<ReadPiece> pieces_;
  size_t next_piece_ = 0;
  size_t piece_offset_ = 0;
  std::map<uint32_t, unsigned> failures_;
  bool connected_ = true;
  uint32_t write_error_ = 0;
  platform::PFN_HSE_IO_COMPLETION completion_ = nullptr;
  void* completion_context_ = nullptr;
  mutable std::mutex lock_;  // guards the logs and written_
  std::vector<uint32_t> support_calls_;
  std::vector<std::string> variables_asked_;
  std::vector<uint32_t> read_sizes_;
  std::string written_;
  std::vector<std::thread> completions_;
};

}  // namespace testing_support
