// S014 for failed component calls and the deep clearing of VARIANTs.
#include "common/base/comerror.h"

#include <cstdlib>

#include "common/base/codecs.h"
#include "common/base/errmsg.h"
#include "common/base/exceptions.h"
#include "common/base/sysutil.h"

namespace {

// The most of a component's text that an error's details keep.
constexpr size_t kComDetailBytes = 1024;

}  // namespace

ComFailure DescribeComFailure(platform::HRESULT result) {
  platform::IErrorInfo* raw = nullptr;
  // On return the thread no longer holds the error object, so a second call for the same failure
  // would find only the system text. raw stays null when the thread held none.
  platform::GetErrorInfo(&raw);
  platform::ComPtr<platform::IErrorInfo> info(raw);
  ComFailure failure{Win32ErrorText(static_cast<unsigned>(result)), std::nullopt, GStr()};
  if (info) {
    std::u16string source;
    std::u16string text;
    info->GetSource(&source);
    info->GetDescription(&text);
    failure.source = WideToString(source);
    failure.own_description = WideToString(text);
    failure.description += "\n" + failure.own_description;
  }
  return failure;
}

GStr ComDetailText(const GStr& text) {
  if (text.GetLength() <= kComDetailBytes) return text;
  // text[cut] is the first byte dropped. While it is a UTF-8 continuation byte (10xxxxxx), the cut
  // moves back to the character's lead byte. A three-byte character at offsets 1023 to 1025 moves
  // the cut from 1024 to 1023 and is dropped whole. The "..." comes on top of the limit.
  size_t cut = kComDetailBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.Left(cut) + "...";
}

void ComRaiseError(platform::HRESULT result, const char* method) {
  const ComFailure failure = DescribeComFailure(result);
  refptr<GErrMsg> message = new GErrMsg('S', 14);
  message->SetParam("method", method);
  // The cast gives "%X" the unsigned value it expects: -2147467259 prints as 0x80004005.
  message->SetParam("code", GStr::Printf("0x%X", static_cast<unsigned>(result)));
  if (failure.source) message->SetParam("objid", *failure.source);
  message->SetParam("description", failure.description);
  if (failure.source && !failure.own_description.IsEmpty()) {
    message->AddDetail(ComDetailText(*failure.source + ": " + failure.own_description));
  }
  throw new GFuncExc(message.get());
}

platform::HRESULT VariantClearDeep(platform::VARIANT* value) {
  if (!value) return platform::kOk;
  // VariantClear does not release what a by-reference VARIANT points to, so the target is cleared
  // and freed first. Each block must go back to its own allocator: the VARIANT to free, the
  // array's cell to CoTaskMemFree.
  if (value->vt == (platform::VT_BYREF | platform::VT_VARIANT) && value->pvarVal) {
    VariantClearDeep(value->pvarVal);
    std::free(value->pvarVal);
  } else if (value->vt == (platform::VT_BYREF | platform::VT_ARRAY | platform::VT_VARIANT) && value->pparray) {
    platform::SafeArrayDestroy(*value->pparray);
    platform::CoTaskMemFree(value->pparray);
  }
  return platform::VariantClear(value);
}
