// The query log's queue.
#include "common/host/querylog.h"

void DBQueryLog::Add(const GStr& timestamp, int duration, const GStr& query, const GStr& location,
                     const GStr& request_start) {
  DBQueryLogRow row{timestamp, duration, query, location, request_start};
  std::lock_guard<std::mutex> hold(lock_);
  rows_.push_back(std::move(row));
}

std::vector<DBQueryLogRow> DBQueryLog::GetRows() const {
  std::lock_guard<std::mutex> hold(lock_);
  return std::vector<DBQueryLogRow>(rows_.begin(), rows_.end());
}
