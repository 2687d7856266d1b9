// Test helper: the records of a DDD download (5-byte header: EF identifier,
// kind, length; then the data), and the DDD files of a directory.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace testing_support {

struct DddRecord {
  uint16_t identifier = 0;
  uint8_t kind = 0;
  std::string data;

  friend bool operator==(const DddRecord&, const DddRecord&) = default;
  friend std::ostream& operator<<(std::ostream& out, const DddRecord& record) {
    char head[32];
    std::snprintf(head, sizeof(head), "%04X/%d/%zu", record.identifier, record.kind, record.data.size());
    out << head;
    if (record.kind == 0xFF) out << " \"" << record.data << "\"";
    return out;
  }
};

// The records of bytes; a record cut short ends the list with one of
// identifier 0 and kind 0xEE holding the rest.
inline std::vector<DddRecord> ParseDdd(const std::string& bytes) {
  std::vector<DddRecord> records;
  size_t at = 0;
  while (at < bytes.size()) {
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(bytes[i]); };
    if (bytes.size() - at < 5) break;
    const size_t length = static_cast<size_t>(byte(at + 3) << 8 | byte(at + 4));
    if (bytes.size() - at - 5 < length) break;
    records.push_back({static_cast<uint16_t>(byte(at) << 8 | byte(at + 1)), byte(at + 2), bytes.substr(at + 5, length)});
    at += 5 + length;
  }
  if (at < bytes.size()) records.push_back({0, 0xEE, bytes.substr(at)});
  return records;
}

// What is wrong with the structure of a download's records, "" when
// nothing: every record of a known kind; the first generation's records
// before the second's; each signature right after the data record of its
// EF, every data record of a 05xx EF followed by its signature, and no
// other EF signed.
inline std::string DddStructureFault(const std::vector<DddRecord>& records) {
  bool second = false;
  for (size_t i = 0; i < records.size(); ++i) {
    const DddRecord& record = records[i];
    char where[64];
    std::snprintf(where, sizeof(where), "record %zu (%04X/%d): ", i, record.identifier, record.kind);
    if (record.kind > 3) return std::string(where) + "no data or signature record";
    const bool of_second = record.kind >= 2;
    if (second && !of_second) return std::string(where) + "first generation after the second";
    second = of_second;
    const bool signed_ef = (record.identifier >> 8) == 0x05;
    if (record.kind % 2 == 1) {
      const DddRecord* data = i > 0 ? &records[i - 1] : nullptr;
      if (!signed_ef || !data || data->identifier != record.identifier || data->kind != record.kind - 1) {
        return std::string(where) + "signature without its data record before it";
      }
    } else if (signed_ef && (i + 1 == records.size() || records[i + 1].identifier != record.identifier ||
                             records[i + 1].kind != record.kind + 1)) {
      return std::string(where) + "data without its signature after it";
    }
  }
  return "";
}

// The names of the DDD files in a directory, sorted.
inline std::vector<std::string> DddFiles(const std::string& directory) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(directory, ignored)) {
    if (entry.path().extension() == ".DDD") names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace testing_support
