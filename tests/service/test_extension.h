// Test helper: a scripted stand-in for the engine's request handling, set
// on the engine object as its request handler. Each request takes the next
// case of its script: it answers with a status line and header lines
// (extended response header), a plain status line, or a redirect, then
// writes the case's body, synchronously or, through the engine's own
// request output, in asynchronous pieces that the bridge completes. It
// records what each request carried and what the bridge's server variables
// said.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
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
  bool async = false;        // status, headers and body through a request, in two asynchronous pieces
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
  uint32_t bytes_output = 0;  // of an asynchronous answer, when its request ended
};

class TestExtension : public GRequestHandler {
 public:
  explicit TestExtension(std::vector<ExtensionCase> script) : script_(std::move(script)) {}

  uint32_t HandleRequest(platform::EXTENSION_CONTROL_BLOCK* block) override;

  const std::vector<SeenRequest>& seen() const { return seen_; }

  // The server variables every request asks for.
  static const char* const kVariables[];

 private:
  // Answers through a request of the engine: the status and headers, then
  // the body's halves, each flushed asynchronously, then the end.
  void AnswerAsynchronously(platform::EXTENSION_CONTROL_BLOCK* block, const ExtensionCase& answer);

  std::vector<ExtensionCase> script_;
  size_t next_ = 0;
  std::vector<SeenRequest> seen_;
};

}  // namespace testing_support
