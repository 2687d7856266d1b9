// The application's error texts: the lookup by code and language, the
// reload from the table, the sysinfo section and the cache-stream record.
#include "common/cache/c_errors.h"

#include <mutex>

#include "common/base/enginelink.h"
#include "common/base/exceptions.h"
#include "common/base/threadstate.h"
#include "common/base/tracer.h"
#include "common/cache/cachehost.h"
#include "common/cache/cstream.h"
#include "common/cache/sysinfo_page.h"
#include "common/cache/tablequery.h"
#include "common/cache/tabletext.h"

namespace {

// ReadTable fetches these columns by position, 1 to 4, so their order here and the numbers there
// must change together.
constexpr const char kErrorsSql[] = "SELECT \"code\", \"lang\", \"error\", \"info\" FROM \"errors\"";
// Code and language are read up to 15 characters, the title up to 1023,
// the text in pieces of up to 1023 (each size with its NUL).
constexpr int kCodeSize = 16;
constexpr int kTitleSize = 1024;
constexpr int kInfoPiece = 1024;

// The display pads ids to this width.
constexpr size_t kIdWidth = 9;

}  // namespace

// The map exists from the start and is later only swapped for another one, so the methods use
// entries_ without a null test.
GCErrors::GCErrors(const char* name) : GCacheObj(name, nullptr), entries_(std::make_unique<EntryMap>()) {}


// Builds the same kind of key as the table reload: letter H, number 15 and language en give
// "H015.en". With no language given and no request on the thread, the language part stays empty
// and the key is "H015.".
refptr<ErrorNode> GCErrors::Find(char letter, int number, const char* language) {
  const bool given = language && *language;
  GTraceScope trace(ThreadTracer(), "GCErrors::Find", "id=%c%03d.%s", letter, number, given ? language : "<default>");
  GStr chosen;
  if (given) {
    chosen = language;
  } else {
    GThreadState* thread = GThreadState::Current(false);
    GRequestLink* request = thread ? thread->GetRequestLink() : nullptr;
    if (request) chosen = request->GetLanguage();
    trace.Printf("Using language '%s'", chosen.c_str());
  }
  const GStr id = GStr::Printf("%c%03d.%s", letter, number, chosen.c_str());
  std::lock_guard<std::recursive_mutex> hold(BuildLock());
  const refptr<ErrorNode>* found = entries_->Find(id.view());
  // The reference is taken while the lock is held, so the caller's node outlives a reload that
  // replaces the map.
  return found ? *found : nullptr;
}

bool GCErrors::Find(char letter, int number, GStr& title, GStr& text) {
  const refptr<ErrorNode> node = Find(letter, number, nullptr);
  // Title and text keep the caller's values when there is no entry.
  if (!node) return false;
  title = node->GetError();
  text = node->GetInfo();
  return true;
}

size_t GCErrors::Count() {
  std::lock_guard<std::recursive_mutex> hold(BuildLock());
  return entries_->Count();
}

int GCErrors::ReadTable(EntryMap& entries) {
  GTableQuery query(kErrorsSql);
  GDBStmt& statement = query.Statement();
  int rows = 0;
  while (statement.Fetch()) {
    ++rows;
    const GStr code = ReadColumnPrefix(statement, 1, kCodeSize).Trimmed(1);
    const GStr language = ReadColumnPrefix(statement, 2, kCodeSize).Trimmed(1);
    const GStr error = ReadColumnPrefix(statement, 3, kTitleSize);
    const GStr info = ReadColumnText(statement, 4, kInfoPiece);
    // Must come out exactly as Find composes it, so the code column needs its three digits: "H015"
    // with "en" is found, while "H15" would give "H15.en", a key Find does not build.
    const GStr id = code + "." + language;
    entries.Set(id, new ErrorNode(id, error, info));
  }
  return rows;
}

void GCErrors::Flush() {
  GTraceScope trace(ThreadTracer(), "GCErrors::Flush");
  std::lock_guard<std::recursive_mutex> hold(BuildLock());
  // Runs before the data file test, so the build is stamped even when no table is read.
  GCacheObj::Flush();
  const GCacheHost* host = GCacheHost::Get();
  if (host && !host->GetDataFile().IsEmpty()) return;
  trace.Printf("Reloading database..");
  LoadOrRetryLater([&] {
    auto entries = std::make_unique<EntryMap>();
    const int rows = ReadTable(*entries);
    trace.Printf("Loaded %d errormessages", rows);
    // Reached only when ReadTable did not throw. The old map goes away with the local variable,
    // and nodes still referenced elsewhere live on.
    entries_.swap(entries);
  });
}

void GCErrors::Display(GRequestLink* request, int depth) {
  GCacheObj::Display(request, depth);
  if (depth > 0) return;
  std::lock_guard<std::recursive_mutex> hold(BuildLock());
  GStr text = SectionHead(ClassName(), entries_->Count(), entries_->BucketCount());
  entries_->ForEach([&text](const GStr&, const refptr<ErrorNode>& node) {
    text.AppendFormat("    %s %s\n\t%s\n", EscapedPadded(node->GetId(), kIdWidth).c_str(),
                      HtmlEscapeText(node->GetError()).c_str(), HtmlEscapeText(node->GetInfo()).c_str());
  });
  text += "--END--\n";
  request->WriteText(text);
}

void GCErrors::Write(std::ostream& out) {
  // Held from the count to the closing marker, so the number written matches the entries that
  // follow; Read depends on that and on the same field order.
  std::lock_guard<std::recursive_mutex> hold(BuildLock());
  GCacheObj::Write(out);
  WriteDecimal(out, static_cast<int64_t>(entries_->Count()));
  WriteMarker(out, '{');
  entries_->ForEach([&out](const GStr&, const refptr<ErrorNode>& node) {
    WriteTextField(out, node->GetId().view());
    WriteTextField(out, node->GetError().view());
    WriteTextField(out, node->GetInfo().view());
  });
  WriteMarker(out, '}');
}

void GCErrors::Read(std::istream& in) {
  std::lock_guard<std::recursive_mutex> hold(BuildLock());
  GCacheObj::Read(in);
  // The old entries go before the record is checked, so after an error the object holds just what
  // was read up to then.
  entries_->Clear();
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
    // Tested after all three fields, so an entry whose reading failed partway is not entered; the
    // marker check below then judges the record.
    if (!in) break;
    entries_->Set(id, new ErrorNode(id, error, info));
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
