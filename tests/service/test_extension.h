// Test helper: a scripted stand-in for the engine's request handling, set
// on the engine object as its request handler. Each request takes the next
// case of its script: it answers with a status line and header lines
// (extended response header), a plain status line, or a redirect, then
// writes the case's body, synchronously or in asynchronous pieces through
// the registered completion routine. It records what each request carried
// and what the bridge's server variables said.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/host/requesthandler.h"

namespace testing_support {

// What one request answers.
struct ExtensionCase {
  std::string status;        // status line of an extended header ("" none)
  std::string headers;       // its header lines
  std::string plain_status;  // status line of a plain response header ("" none)
  std::string redirect;      // a location to redirect to ("" none)
  std::string body;          // written after the header
  bool async = false;        // written in two asynchronous pieces
};

// What one request carried.
struct SeenRequest {
  std::string method;
  std::string path_info;
  std::string query;
  std::string content_type;
  uint32_t size = 0;
  uint32_t total = 0;
  uint32_t available = 0;
  std::string data;  // the available body bytes
  uint32_t read_size = 1;  // what a read of the rest of the body left in its size
  std::map<std::string, std::optional<std::string>> variables;  // none: the variable was refused
  std::vector<std::thread::id> completion_threads;
};

class TestExtension : public GRequestHandler {
 public:
  explicit TestExtension(std::vector<ExtensionCase> script) : script_(std::move(script)) {}

  uint32_t HandleRequest(platform::EXTENSION_CONTROL_BLOCK* block) override;

  const std::vector<SeenRequest>& seen() const { return seen_; }

  // The server variables every request asks for.
  static const char* const kVariables[];

 private:
  static void OnCompletion(platform::EXTENSION_CONTROL_BLOCK* block, void* context, uint32_t bytes, uint32_t error);
  // Writes the next asynchronous piece, or reports the last one done.
  void WriteNextPiece(platform::EXTENSION_CONTROL_BLOCK* block);

  std::vector<ExtensionCase> script_;
  size_t next_ = 0;
  std::vector<SeenRequest> seen_;
  std::mutex lock_;
  std::condition_variable done_;
  std::vector<std::string> pieces_;
  size_t pieces_written_ = 0;
  bool pieces_done_ = false;
};

}  // namespace testing_support
