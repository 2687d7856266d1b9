// zcapture: the body's output caught in a buffer and stored in a variable.
#include "common/page/zcapture.h"

#include "common/base/databuffer.h"
#include "common/base/zendata.h"
#include "common/page/pagerequest.h"
#include "common/page/scope.h"

namespace {

// The first size of the buffer the body writes into.
constexpr int kCaptureBufferSize = 4096;

// Whether the buffer's bytes hold a zero byte.
bool HoldsZeroByte(const GDataBuffer& buffer) {
  for (const GDataBuffer::Block* block = buffer.FirstBlock(); block; block = block->Next()) {
    const unsigned char* bytes = block->Bytes();
    for (int i = 0; i < block->Length(); ++i) {
      if (bytes[i] == 0) return true;
    }
  }
  return false;
}

}  // namespace

GPagePart* ZCapture::Clone(GPagePart* parent, GPageTree* tree) const { return new ZCapture(*this, parent, tree); }

void ZCapture::GenerateOutput(GPageRequest& request) {
  const refptr<GDataBuffer> buffer = new GDataBuffer(kCaptureBufferSize);
  const GStr target = Interpolate(request, GetAttributeText(kTarget), 0, false);
  OutputRedirect redirect(&request.Link(), buffer.get());
  GPagePart::GenerateOutput(request);
  if (target.IsEmpty()) return;
  const refptr<ZenItem> value = new ZenItem();
  if (HoldsZeroByte(*buffer)) {
    value->SetBinaryBuffer(*buffer);
  } else {
    value->SetStringBuffer(*buffer);
  }
  request.Scopes().SetVariable(target, value.get());
}
