// COM class descriptions: ProgID resolution and instantiation.
#include "common/com/comclass.h"

#include "common/base/codecs.h"
#include "common/base/datetime.h"
#include "common/cache/cachehost.h"
#include "common/base/errmsg.h"
#include "common/base/exceptions.h"
#include "common/base/sysutil.h"
#include "common/com/comobj.h"
#include "platform/com_registry.h"
#include "platform/com_variant.h"

namespace {

// Throws the coded error for a failed class call, naming the class.
[[noreturn]] void ThrowClassError(int number, const GStr& name, platform::HRESULT result) {
  refptr<GErrMsg> message = new GErrMsg('S', number);
  message->SetParam("name", name);
  message->SetParam("resultcode", GStr::Printf("0x%X", static_cast<unsigned>(result)));
  message->SetParam("description", Win32ErrorText(static_cast<unsigned>(result)));
  throw new GFuncExc(message.get());
}

// The interface every instance is asked for.
constexpr char kInterfaceName[] = "IDispatch";

}  // namespace

GComClass::GComClass(const GStr& name) : GComEntity(name), prog_id_(name), last_use_(EngineNow()) {}

GStr GComClass::Summary(int64_t now) const {
  // The page's own reference is not counted.
  return GStr::Printf("%3d%c%s (%s) (idle for %s)\n", (RefCount() - 1) & 0xFFFF, msxml_.load() ? '*' : ' ',
                      GetName().c_str(), kInterfaceName, FormatDuration(now - last_use_.load()).c_str());
}

void GComClass::ResolveClsid() {
  const platform::Bstr prog_id(prog_id_.view());
  const platform::HRESULT result = platform::CLSIDFromProgID(prog_id.get(), &clsid_);
  if (platform::Failed(result)) ThrowClassError(9, GetName(), result);
}

refptr<GComObjInstance> GComClass::CreateInstance(uint32_t class_context) {
  last_use_.store(EngineNow());
  platform::ComPtr<platform::IUnknown> object;
  platform::HRESULT result =
      platform::CoCreateInstance(clsid_, nullptr, class_context, platform::IID_IUnknown, object.OutVoid());
  if (platform::Failed(result)) ThrowClassError(11, GetName(), result);
  platform::ComPtr<platform::IDispatch> automation;
  result = object->QueryInterface(platform::IID_IDispatch, automation.OutVoid());
  if (platform::Failed(result)) ThrowClassError(10, GetName(), result);
  return new GComObjInstance(this, std::move(automation));
}
