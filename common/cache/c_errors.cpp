// The application's error texts: their cache-stream record.
#include "common/cache/c_errors.h"

#include <mutex>

#include "common/base/exceptions.h"
#include "common/cache/cstream.h"

GCErrors::GCErrors(const char* name) : GCacheObj(name, nullptr) {}

void GCErrors::Write(std::ostream& out) {
  std::lock_guard<std::recursive_mutex> hold(BuildLock());
  GCacheObj::Write(out);
  WriteDecimal(out, static_cast<int64_t>(entries_.Count()));
  WriteMarker(out, '{');
  entries_.ForEach([&out](const GStr&, const refptr<ErrorNode>& node) {
    WriteTextField(out, node->GetId().view());
    WriteTextField(out, node->GetError().view());
    WriteTextField(out, node->GetInfo().view());
  });
  WriteMarker(out, '}');
}

void GCErrors::Read(std::istream& in) {
  std::lock_guard<std::recursive_mutex> hold(BuildLock());
  GCacheObj::Read(in);
  entries_.Clear();
  const int32_t count = ReadDecimal32(in);
  if (count < 0) ThrowDataFileError(GStr::Printf("GCErrors::Read: Negative nodecount: %d", count));
  int marker = ReadMarker(in);
  if (marker != '{') {
    ThrowDataFileError(GStr::Printf("GCErrors::Read: Expected '{' got '%s'", MarkerText(marker).c_str()));
  }
  GStr id, error, info;
  // The count is only believed as far as the data goes.
  for (int32_t i = 0; i < count; ++i) {
    ReadTextField(in, id);
    ReadTextField(in, error);
    ReadTextField(in, info);
    if (!in) break;
    entries_.Set(id, new ErrorNode(id, error, info));
  }
  marker = ReadMarker(in);
  if (marker != '}') {
    ThrowDataFileError(GStr::Printf("GCErrors::Read: Expected '}' got '%s'", MarkerText(marker).c_str()));
  }
}

refptr<GCacheObj> GCErrors::CreateFromStream(std::istream& in) {
  refptr<GCErrors> errors = new GCErrors(nullptr);
  errors->Read(in);
  errors->SetSharedFile();
  return errors.get();
}
