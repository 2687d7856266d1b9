// The scripted request handler of the bridge tests.
#include "tests/service/test_extension.h"

#include <chrono>
#include <cstring>

namespace testing_support {

const char* const TestExtension::kVariables[] = {"URL",         "REMOTE_HOST", "REMOTE_ADDR", "HTTP_AUTHORIZATION",
                                                 "REMOTE_USER", "ALL_RAW",     "HTTPS",       "SERVER_PROTOCOL",
                                                 "SERVER_NAME", "url"};

namespace {

// A variable as an engine asks for it: the size first, then the value.
std::optional<std::string> AskVariable(platform::EXTENSION_CONTROL_BLOCK* block, const char* name) {
  uint32_t size = 0;
  char probe[1];
  if (block->GetServerVariable(block->ConnID, name, probe, &size)) return std::string();
  if (size == 0) return std::nullopt;
  std::string value(size, '\0');
  if (!block->GetServerVariable(block->ConnID, name, value.data(), &size)) return std::nullopt;
  value.resize(size - 1);
  return value;
}

}  // namespace

uint32_t TestExtension::HandleRequest(platform::EXTENSION_CONTROL_BLOCK* block) {
  SeenRequest seen;
  seen.method = block->lpszMethod;
  seen.path_info = block->lpszPathInfo;
  seen.query = block->lpszQueryString;
  seen.content_type = block->lpszContentType;
  seen.size = block->cbSize;
  seen.total = block->cbTotalBytes;
  seen.available = block->cbAvailable;
  seen.data.assign(reinterpret_cast<const char*>(block->lpbData), block->cbAvailable);
  char rest[16];
  seen.read_size = sizeof rest;
  block->ReadClient(block->ConnID, rest, &seen.read_size);
  for (const char* name : kVariables) seen.variables[name] = AskVariable(block, name);
  seen_.push_back(std::move(seen));

  const ExtensionCase answer = next_ < script_.size() ? script_[next_++] : ExtensionCase();
  if (!answer.redirect.empty()) {
    uint32_t size = static_cast<uint32_t>(answer.redirect.size() + 1);
    block->ServerSupportFunction(block->ConnID, platform::HSE_REQ_SEND_URL_REDIRECT_RESP,
                                 const_cast<char*>(answer.redirect.c_str()), &size, nullptr);
    return platform::HSE_STATUS_SUCCESS;
  }
  if (!answer.plain_status.empty()) {
    block->ServerSupportFunction(block->ConnID, platform::HSE_REQ_SEND_RESPONSE_HEADER,
                                 const_cast<char*>(answer.plain_status.c_str()), nullptr, nullptr);
  }
  if (!answer.status.empty()) {
    platform::HSE_SEND_HEADER_EX_INFO info{};
    info.pszStatus = answer.status.c_str();
    info.cchStatus = static_cast<uint32_t>(answer.status.size());
    info.pszHeader = answer.headers.c_str();
    info.cchHeader = static_cast<uint32_t>(answer.headers.size());
    block->ServerSupportFunction(block->ConnID, platform::HSE_REQ_SEND_RESPONSE_HEADER_EX, &info, nullptr, nullptr);
  }
  if (!answer.async) {
    uint32_t size = static_cast<uint32_t>(answer.body.size());
    if (size) block->WriteClient(block->ConnID, answer.body.data(), &size, platform::HSE_IO_SYNC);
    return platform::HSE_STATUS_SUCCESS;
  }

  block->ServerSupportFunction(block->ConnID, platform::HSE_REQ_IO_COMPLETION,
                               reinterpret_cast<void*>(&TestExtension::OnCompletion), nullptr,
                               reinterpret_cast<uint32_t*>(this));
  {
    std::lock_guard<std::mutex> hold(lock_);
    const size_t half = answer.body.size() / 2;
    pieces_ = {answer.body.substr(0, half), answer.body.substr(half)};
    pieces_written_ = 0;
    pieces_done_ = false;
  }
  WriteNextPiece(block);
  std::unique_lock<std::mutex> hold(lock_);
  done_.wait_for(hold, std::chrono::seconds(10), [this] { return pieces_done_; });
  return platform::HSE_STATUS_SUCCESS;
}

void TestExtension::WriteNextPiece(platform::EXTENSION_CONTROL_BLOCK* block) {
  std::string piece;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (pieces_written_ == pieces_.size()) {
      pieces_done_ = true;
      done_.notify_all();
      return;
    }
    piece = pieces_[pieces_written_++];
  }
  uint32_t size = static_cast<uint32_t>(piece.size());
  block->WriteClient(block->ConnID, piece.data(), &size, platform::HSE_IO_ASYNC);
}

void TestExtension::OnCompletion(platform::EXTENSION_CONTROL_BLOCK* block, void* context, uint32_t, uint32_t) {
  auto* self = static_cast<TestExtension*>(context);
  {
    std::lock_guard<std::mutex> hold(self->lock_);
    self->seen_.back().completion_threads.push_back(std::this_thread::get_id());
  }
  self->WriteNextPiece(block);
}

}  // namespace testing_support
