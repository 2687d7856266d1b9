// Fuzzes http_decode_inputvar with outside bytes, as a page calls it
// through the registry of the general tables: the input is split at its
// first two line feeds into a content type, a field name and the body of a
// POST request whose query string is the body too. The one-argument form
// reads the query and the body by the content type (a form, multipart
// with the boundary the type gives, or anything else); the two-argument
// form reads the body as form text. A call must end with a list or a coded
// error of the built-ins; any other exception, a crash or a read or write
// outside a buffer fails the run.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/base/exceptions.h"
#include "common/base/zendata.h"
#include "common/host/thread.h"
#include "common/request/httpreq.h"
#include "fuzz/fuzz_engine.h"
#include "fuzz/fuzz_target.h"
#include "tools/zeval_session.h"

namespace {

bool InputVarGetVariable(platform::HCONN, const char*, void*, uint32_t*) { return false; }
bool InputVarWriteClient(platform::HCONN, const void*, uint32_t*, uint32_t) { return true; }
bool InputVarSupport(platform::HCONN, uint32_t, void*, uint32_t*, uint32_t*) { return true; }
// The whole body comes with the block: the client has nothing more.
bool InputVarReadClient(platform::HCONN, void*, uint32_t* size) {
  *size = 0;
  return true;
}

// Calls http_decode_inputvar with the arguments; the result must be a list
// unless a coded error of the built-ins ended the call.
void CallDecodeInputVar(ZenFuncs& funcs, const std::string& first, const std::string* second) {
  ZenItem args;
  args.SetList();
  args.ListAdd(ZenItem(ZenItemData::NewString(first.data(), static_cast<long>(first.size()))), GStr(), true);
  if (second) {
    args.ListAdd(ZenItem(ZenItemData::NewString(second->data(), static_cast<long>(second->size()))), GStr(), true);
  }
  ZenItem result;
  try {
    if (!funcs.Call("http_decode_inputvar", result, args)) std::abort();
  } catch (GFatalExc* e) {
    GExcHolder hold(e);
    e->Handled();
    return;
  } catch (...) {
    std::abort();
  }
  if (result.Type() != ZEN_LIST) std::abort();
}

}  // namespace

FENNOR_FUZZ_TARGET(const uint8_t* data, size_t size) {
  FuzzEngine();
  static ZEvalHost* host = new ZEvalHost();
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t type_end = input.find('\n');
  if (type_end == std::string::npos) return 0;
  const size_t name_end = input.find('\n', type_end + 1);
  if (name_end == std::string::npos) return 0;
  const std::string content_type = input.substr(0, type_end);
  const std::string name = input.substr(type_end + 1, name_end - type_end - 1);
  // The body in a block of its own, so that a read past it is seen.
  const std::string body = input.substr(name_end + 1);
  const std::string query = body.substr(0, body.find('\0'));

  platform::EXTENSION_CONTROL_BLOCK block{};
  block.cbSize = sizeof block;
  block.lpszMethod = "POST";
  block.lpszQueryString = query.c_str();
  block.lpszPathInfo = "/";
  block.lpszContentType = content_type.c_str();
  block.cbTotalBytes = static_cast<uint32_t>(body.size());
  block.cbAvailable = static_cast<uint32_t>(body.size());
  block.lpbData = reinterpret_cast<const uint8_t*>(body.data());
  block.GetServerVariable = &InputVarGetVariable;
  block.WriteClient = &InputVarWriteClient;
  block.ReadClient = &InputVarReadClient;
  block.ServerSupportFunction = &InputVarSupport;

  ZEvalSession session;
  GThread* thread = GThread::Current(true);
  const refptr<GHttpRequest> request = new GHttpRequest(&block, thread);
  thread->SetRequest(request.get());
  ZenFuncs& funcs = *host->ZenFuncPtr();
  CallDecodeInputVar(funcs, name, nullptr);
  CallDecodeInputVar(funcs, body, &name);
  thread->SetRequest(nullptr);
  return 0;
}
