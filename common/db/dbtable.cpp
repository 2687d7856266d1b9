// Database tables: construction, readiness, forgetting the metadata and
// the self-check.
#include "common/db/dbtable.h"

#include "common/base/exceptions.h"
#include "common/base/strutil.h"
#include "common/base/tracer.h"
#include "common/db/dbcontext.h"
#include "common/db/dbenv.h"
#include "common/db/dblock.h"

namespace {

// The source name that lock time-outs of tables report.
constexpr char kSource[] = "dbtable";

// How long IsReady waits for a table being read.
constexpr uint32_t kReadyWaitMs = 1000;

// Room for columns reserved when a table is made.
constexpr size_t kReservedColumns = 8;

uint16_t TextHash(const GStr& text) { return HashBytes(text.c_str(), text.GetLength()); }

// A column's share of the content checksum.
uint16_t ColumnHash(const GDBColumn& column) {
  uint16_t value = static_cast<uint16_t>(column.digits << 4);
  value = static_cast<uint16_t>((value ^ (column.size & 0xFFFF)) << 4);
  value = static_cast<uint16_t>((value ^ static_cast<uint16_t>(column.nullable)) << 4);
  if (column.key) value ^= 0xF000;
  if (column.auto_increment) value ^= 0x0F00;
  if (column.foreign_key) value ^= 0x00F0;
  if (column.updatable) value ^= 0x000F;
  value ^= static_cast<uint16_t>(column.type);
  return value ^ TextHash(column.name) ^ TextHash(column.quoted_name);
}

}  // namespace

GDBTable::GDBTable(const GStr& name, GDBContext* context) : block_{} {
  GTraceScope trace(DBTracer(), "GDBTable::GDBTable", "tablename='%s'", name.c_str());
  if (!context || !context->IsConfigured()) {
    refptr<GErrMsg> message = new GErrMsg('D', 15);
    message->SetParam("context", context ? context->GetDisplayName() : GStr());
    throw new GFatalExc(message.get(), true);
  }
  block_.name = name;
  block_.context = context;
  block_.columns.reserve(kReservedColumns);
  SaveSanityCopy();
}

GDBTable::~GDBTable() = default;

bool GDBTable::IsInitialised() const {
  GLockHold hold(*this, kSource, __LINE__);
  return block_.initialised != 0;
}

bool GDBTable::Exists() const {
  GLockHold hold(*this, kSource, __LINE__);
  return block_.exists != 0;
}

bool GDBTable::IsReady(bool request) {
  GMutex::GLock hold(*this, kReadyWaitMs);
  if (!hold.GetHandle()) return false;
  if (block_.initialised) return true;
  hold.Release();
  if (request) ++request_count_;
  return false;
}

void GDBTable::Reinit() {
  GTraceScope trace(DBTracer(), "GDBTable::Reinit");
  GLockHold hold(*this, kSource, __LINE__);
  if (!block_.initialised) return;
  block_.initialised = 0;
  block_.exists = 0;
  request_count_ = 0;
  highest_id_ = -1;
  id_limit_ = 0;
  block_.columns.clear();
  SaveSanityCopy();
}

uint16_t GDBTable::Checksum() const {
  uint16_t hash = TextHash(block_.name) ^ TextHash(block_.quoted_name) ^ TextHash(block_.version_column);
  if (block_.initialised) hash ^= 0xBEEF;
  if (!block_.exists) hash ^= 0xDEAD;
  for (const GDBColumn& column : block_.columns) hash ^= ColumnHash(column);
  return hash;
}

void GDBTable::SaveSanityCopy() {
  GLockHold hold(*this, kSource, __LINE__);
  sanity_.Save(&block_, Checksum());
}

void GDBTable::CheckSanity() {
  GLockHold hold(*this, kSource, __LINE__);
  sanity_.Verify("GDBTable::CheckSanity has FAILED!!!", "db table object", this,
                 block_.context->GetDisplayName().c_str(), &block_, Checksum());
}
