// The scripted request handler of the bridge tests.
#include "tests/service/test_extension.h"

#include <cstring>

#include "common/host/thread.h"
#include "common/request/httpreq.h"

namespace testing_support {

// Plays a request handler that the bridge calls once per request. HandleRequest first copies
// everything the control block offers into a SeenRequest, asking for the variables listed here,
// and only then takes the next script case and answers it. Cases are used up in order through
// next_, and seen_ grows by one entry per request, so both follow the order of the requests.
// Asynchronous answers go through a GHttpRequest and add their byte count to the newest entry.
const char* const TestExtension::kVariables[] = {"URL",         "REMOTE_HOST", "REMOTE_ADDR", "HTTP_AUTHORIZATION",
                                                 "REMOTE_USER", "ALL_RAW",     "HTTPS",       "SERVER_PROTOCOL",
                                                 "SERVER_NAME", "url"};

namespace {

// A variable as an engine asks for it: the size first, then the value.
std::optional<std::string> AskVariable(platform::EXTENSION_CONTROL_BLOCK* block, const char* name) {
  uint32_t size = 0;
  char probe[1];
  // The probe offers no room, so it normally fails and leaves the needed size, terminating null
  // included. A size still 0 means the variable was refused; success means it is empty.
  if (block->GetServerVariable(block->ConnID, name, probe, &size)) return std::string();
  if (size == 0) return std::nullopt;
  std::string value(size, '\0');
  if (!block->GetServerVariable(block->ConnID, name, value.data(), &size)) return std::nullopt;
  // Drops the terminating null: a value "on" is reported with size 3 and kept as 2 characters.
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

  // Once the script is used up, a default case answers: no header, no body, success.
  const ExtensionCase answer = next_ < script_.size() ? script_[next_++] : ExtensionCase();
  if (!answer.redirect.empty()) {
    uint32_t size = static_cast<uint32_t>(answer.redirect.size() + 1);
    block->ServerSupportFunction(block->ConnID, platform::HSE_REQ_SEND_URL_REDIRECT_RESP,
                                 const_cast<char*>(answer.redirect.c_str()), &size, nullptr);
    return platform::HSE_STATUS_SUCCESS;
  }
  // Unlike a redirect, a plain status does not end the request; the body is still written below.
  if (!answer.plain_status.empty()) {
    block->ServerSupportFunction(block->ConnID, platform::HSE_REQ_SEND_RESPONSE_HEADER,
                                 const_cast<char*>(answer.plain_status.c_str()), nullptr, nullptr);
  }
  if (answer.async) {
    AnswerAsynchronously(block, answer);
    return platform::HSE_STATUS_SUCCESS;
  }
  if (!answer.status.empty()) {
    platform::HSE_SEND_HEADER_EX_INFO info{};
    info.pszStatus = answer.status.c_str();
    info.cchStatus = static_cast<uint32_t>(answer.status.size());
    info.pszHeader = answer.headers.c_str();
    info.cchHeader = static_cast<uint32_t>(answer.headers.size());
    block->ServerSupportFunction(block->ConnID, platform::HSE_REQ_SEND_RESPONSE_HEADER_EX, &info, nullptr, nullptr);
  }
  uint32_t size = static_cast<uint32_t>(answer.body.size());
  if (size) block->WriteClient(block->ConnID, answer.body.data(), &size, platform::HSE_IO_SYNC);
  return platform::HSE_STATUS_SUCCESS;
}

void TestExtension::AnswerAsynchronously(platform::EXTENSION_CONTROL_BLOCK* block, const ExtensionCase& answer) {
  const refptr<GHttpRequest> request = new GHttpRequest(block, GThread::Current(true));
  request->HttpOK(answer.status.c_str(), answer.headers.c_str());
  // An odd length leaves the extra byte to the second piece: 5 bytes go out as 2 and 3.
  const size_t half = answer.body.size() / 2;
  request->Write(answer.body.data(), static_cast<long>(half));
  request->Flush(false, false);
  request->Write(answer.body.data() + half, static_cast<long>(answer.body.size() - half));
  request->Flush(false, false);
  request->Close(false, false);
  // Relies on HandleRequest having stored this request's entry before answering. The local
  // reference keeps the request alive past Close for this read.
  seen_.back().bytes_output = request->GetBytesOutput();
}

}  // namespace testing_support
