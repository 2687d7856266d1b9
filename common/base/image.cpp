// The image lock, PNG output into memory and libgd's coded error.
#include "common/base/image.h"

#include "common/base/databuffer.h"
#include "common/base/errmsg.h"
#include "common/base/exceptions.h"
#include "common/base/gassert.h"

namespace {

// The PNG buffer grows in blocks of this many bytes.
constexpr int kPngBlockSize = 4096;

}  // namespace

const GSync& ImageMutex() {
  // Initialisation runs once even when several threads call first. The object is not deleted, so
  // destructors of other statics can still lock it.
  static const GSync* const mutex = new GSync;
  return *mutex;
}

GImageLock::GImageLock(const char* source_file, int line, uint32_t timeout_ms) : hold_(ImageMutex(), timeout_ms) {
  // A null handle means the wait ran out. Throwing here still destroys hold_, which is already
  // constructed.
  if (!hold_.GetHandle()) ThrowEngineLockTimeout(source_file, line);
}

int GdSinkWrite(void* context, const char* bytes, int count) {
  if (count < 1) return 0;
  static_cast<GDataBuffer*>(context)->Append(bytes, count);
  // Returning the full count tells libgd that the bytes were taken.
  return count;
}

std::vector<unsigned char> GdImageToPngMemory(gdImagePtr image) {
  const refptr<GDataBuffer> buffer = new GDataBuffer(0, kPngBlockSize);
  gdSink sink{};
  sink.sink = GdSinkWrite;
  sink.context = buffer.get();
  gdImagePngToSink(image, &sink);
  std::vector<unsigned char> bytes(static_cast<size_t>(buffer->GetTotal()));
  // The size is read after encoding ends, so one read fetches the whole PNG; an empty result skips
  // it.
  if (!bytes.empty()) buffer->ReadAt(0, bytes.data(), static_cast<int>(bytes.size()));
  return bytes;
}

void RaiseGdError(const char* function, const char* error, const char* source_file, int line) {
  refptr<GErrMsg> message = new GErrMsg('W', 18, nullptr, GStr::Printf("%s:%d", source_file, line).c_str());
  message->SetParam("gdfunc", function);
  // libgd may have given no text; null becomes an empty parameter.
  message->SetParam("error", error ? error : "");
  throw new GFatalExc(message.get(), true);
}
