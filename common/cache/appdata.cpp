// The application data reader (GCache::Read): a file of three header lines,
// the version and "@", then a scrambled (and, from version 21, deflated)
// body with the build information, the object count and the records of the
// objects, each behind its kind's tag, and the end line.
#include <istream>
#include <mutex>
#include <optional>
#include <vector>

#include "common/base/errorlog.h"
#include "common/base/exceptions.h"
#include "common/base/strutil.h"
#include "common/base/tracer.h"
#include "common/base/zendata.h"
#include "common/cache/c_errors.h"
#include "common/cache/c_translation.h"
#include "common/cache/cache.h"
#include "common/cache/cachehost.h"
#include "common/cache/cstream.h"
#include "common/cache/cstreambuf.h"
#include "common/cache/rawfile.h"
#include "common/cache/streamkinds.h"
#include "common/cache/wadkeys.h"
#include "common/cache/xmlmodel.h"
#include "common/cache/xmlfile.h"

namespace {

// The source name that lock time-outs of this file report.
constexpr const char kAppdataSource[] = "appdata";

// The versions this reader accepts; from kDeflatedVersion on the body is
// compressed and carries the build information lines.
constexpr int kOldestVersion = 20;
constexpr int kDeflatedVersion = 21;

constexpr const char kEndLine[] = "--WAD::END--";

// An engine hook hands the object read to the engine as well.
using EngineHook = void (*)(GAppDataTarget& target, GCacheObj* obj);

void BecomeErrorTexts(GAppDataTarget& target, GCacheObj* obj) {
  target.SetErrorObject(static_cast<GCErrors*>(obj));
}

void BecomeTranslations(GAppDataTarget& target, GCacheObj* obj) {
  target.SetTranslationObject(static_cast<GCTranslation*>(obj));
}

// One kind of record: its tag (compared without regard to case), the
// factory that reads it, the hook that hands it to the engine (null: none)
// and whether it enters the cache (kinds whose objects are made afresh at
// start-up are read and dropped).
struct StreamKind {
  const char* tag;
  StreamFactory factory;
  EngineHook hook;
  bool cached;
};

constexpr StreamKind kStreamKinds[] = {
    {"GCacheObj", GCacheObj::CreateFromStream, nullptr, true},
    {"GCErrors", GCErrors::CreateFromStream, BecomeErrorTexts, true},
    {"GCTranslation", GCTranslation::CreateFromStream, BecomeTranslations, true},
    {"GRawFile", GRawFile::CreateFromStream, nullptr, true},
    {"GXMLFile", GXMLFile::CreateFromStream, nullptr, true},
    {"GCIdentity", GCacheObj::CreateFromStream, nullptr, false},
    {"GCZulNode", GCacheObj::CreateFromStream, nullptr, false},
    {"GCParam", GCacheObj::CreateFromStream, nullptr, false},
    {"GCRights", GCacheObj::CreateFromStream, nullptr, false},
    {"GCMutex", GCacheObj::CreateFromStream, nullptr, false},
    {"XMLModel", XMLModel::CreateFromStream, nullptr, true},
};

// The kinds registered by the layers above; cached, without hook.
struct RegisteredKinds {
  std::mutex lock;
  std::vector<StreamKind> kinds;
};

RegisteredKinds& Registered() {
  static RegisteredKinds registered;
  return registered;
}

// The kind of tag, from the own table first, then the registered ones;
// null when none reads it.
std::optional<StreamKind> FindStreamKind(const GStr& tag) {
  for (const StreamKind& kind : kStreamKinds) {
    if (tag.EqualsNoCase(kind.tag)) return kind;
  }
  RegisteredKinds& registered = Registered();
  const std::lock_guard<std::mutex> hold(registered.lock);
  for (const StreamKind& kind : registered.kinds) {
    if (tag.EqualsNoCase(kind.tag)) return kind;
  }
  return std::nullopt;
}

[[noreturn]] void ThrowNotACacheObject(const GStr& tag) {
  ThrowDataFileError(GStr::Printf("GCache::Read: Not a CacheObject: '%.128s'", tag.c_str()));
}

// Reads a record's tag up to ":", which is consumed. A tag that runs on
// past kMaxTagLength bytes is not a cache object's.
GStr ReadRecordTag(std::istream& in) {
  GStr tag;
  if (!ReadTag(in, tag) && tag.GetLength() > kMaxTagLength) ThrowNotACacheObject(tag.Left(kMaxTagLength));
  return tag;
}

// The "wadinfo" value of a file of version: for the compressed versions a
// list of the five information lines and the version; undef otherwise.
refptr<ZenItem> ReadWadValues(std::istream& in, int version) {
  refptr<ZenItem> values = new ZenItem;
  if (version < kDeflatedVersion) return values;
  values->SetList();
  GStr line;
  const auto add_line = [&](const char* name) {
    ReadLine(in, line);
    values->ListAdd(*ZenItem::String(line), name, true);
  };
  add_line("appname");
  ReadLine(in, line);
  ZenItem stamp;
  stamp.SetDateTimeText(line.c_str());
  values->ListAdd(stamp, "timestamp", true);
  add_line("build_host");
  add_line("build_user");
  values->ListAdd(*ZenItem::Number(version, 0), "wad_version", true);
  add_line("morvance_version");
  return values;
}

}  // namespace

void RegisterStreamKind(const char* tag, StreamFactory factory) {
  RegisteredKinds& registered = Registered();
  const std::lock_guard<std::mutex> hold(registered.lock);
  for (StreamKind& kind : registered.kinds) {
    if (GStr(tag).EqualsNoCase(kind.tag)) {
      kind.factory = factory;
      return;
    }
  }
  registered.kinds.push_back(StreamKind{tag, factory, nullptr, true});
}

void GCache::Read(int fd, GAppDataTarget& target) {
  GTraceScope trace(ThreadTracer(), "GCache::Read");
  const Lock hold(*this, kAppdataSource, __LINE__);
  cstreambuf buffer(fd);
  std::istream in(&buffer);
  in >> std::noskipws;
  // A damaged compressed body raises C005 inside the buffer; let it through.
  in.exceptions(std::ios::badbit);
  buffer.SetKey(kWadKeyMaterial);

  GStr header, line;
  for (int i = 0; i < 3; ++i) {
    ReadLine(in, line);
    trace.Printf("%s", line.c_str());
    header += line;
    header += "\n";
  }
  LogError(header);
  target.SetWadInfo(header);

  const int version = ReadDecimal32(in);
  if (ReadMarker(in) != '@') ThrowDataFileError("Cannot read version info in WAD-file!");
  if (version > kNewestDataFileVersion) ThrowDataFileError("Too new WAD-version found! Please update to use a newer DLL.");
  if (version < kOldestVersion) ThrowDataFileError("Obsolete WAD-version found! Please create a newer WAD-file.");
  target.SetWadVersion(version);
  SetRecordVersion(in, version);
  buffer.ScrambleOn(cstreambuf::Direction::kReading);
  if (version >= kDeflatedVersion) buffer.InflateOn();
  ReadLine(in, line);
  target.SetWadValues(ReadWadValues(in, version));

  const int count = ReadDecimal32(in);
  if (ReadMarker(in) != '@') ThrowDataFileError("Cannot read object-count in WAD-file!");
  trace.Printf("About to read %d objects", count);
  for (int i = 0; i < count; ++i) {
    const GStr tag = ReadRecordTag(in);
    trace.Printf("Read %s object", tag.c_str());
    const std::optional<StreamKind> kind = FindStreamKind(tag);
    if (!kind) ThrowNotACacheObject(tag);
    const refptr<GCacheObj> obj = kind->factory(in);
    if (in.fail()) ThrowDataFileError(GStr::Printf("Stream failure after reading object '%.128s'", tag.c_str()));
    if (kind->hook) kind->hook(target, obj.get());
    if (kind->cached) InsertLocked(obj.get());
    ReadMarker(in);
  }
  if (version < kDeflatedVersion) buffer.End();
  ReadMarker(in);
  ReadLine(in, line);
  if (!line.EqualsNoCase(kEndLine)) {
    ThrowDataFileError(GStr::Printf("GCache::Read: Expected '%s' got '%.512s'", kEndLine, line.c_str()));
  }
}
