// The self-check of XML nodes: header hash, content checksum and backup,
// their renewal over a subtree, and the corruption report.
#include <cstring>

#include "common/base/enginelink.h"
#include "common/base/errmsg.h"
#include "common/base/exceptions.h"
#include "common/base/strutil.h"
#include "common/base/threadstate.h"
#include "common/base/tracer.h"
#include "common/base/zendata.h"
#include "common/cache/xmlnode.h"
#include "common/cache/xmltree.h"

namespace {

// The checksum part of an attribute value without payload.
constexpr uint16_t kNoPayloadHash = 0x5A5A;

// Adds a 16-bit part to a running checksum.
uint16_t Mix(uint16_t sum, uint32_t part) {
  // The sum is rotated left by five bits, so the same parts in another order give another result.
  // The upper half of part is folded in separately because the cast keeps only 16 bits. With sum 1
  // and part 1, the rotation gives 0x0020, the product is 0x9E37, and the result is 0x9E17.
  return static_cast<uint16_t>(((sum << 5) | (sum >> 11)) ^ (part * 40503u) ^ (part >> 16));
}

}  // namespace

// Covers the node's own texts, line, access letter and attributes in their order, but of the
// children only their number. A change inside a child therefore leaves the parent's checksum
// valid, while adding or removing one does not.
uint16_t XMLNode::ContentChecksum() const {
  uint16_t sum = TextHash(header_.name);
  sum = Mix(sum, TextHash(header_.body));
  sum = Mix(sum, static_cast<uint32_t>(header_.line));
  sum = Mix(sum, static_cast<unsigned char>(header_.access));
  for (const refptr<GVarNode>& entry : attributes_) {
    sum = Mix(sum, TextHash(entry->GetName()));
    const ZenItemData* data = entry->GetItem() ? entry->GetItem()->GetData() : nullptr;
    sum = Mix(sum, data ? data->Hash() : kNoPayloadHash);
  }
  return Mix(sum, static_cast<uint32_t>(children_.size()));
}

// Must run after every intended change to the header, the attributes or the number of children;
// otherwise the next CheckSanity takes the change for corruption.
void XMLNode::RehashNode() {
  header_check_ = HashBytes(&header_, sizeof header_);
  content_check_ = ContentChecksum();
  if (!backup_) backup_ = std::make_unique<unsigned char[]>(sizeof header_);
  // The backup is plain bytes for comparing and dumping. It owns nothing that the header's members
  // refer to.
  std::memcpy(backup_.get(), static_cast<const void*>(&header_), sizeof header_);
}

// Nodes wait on an explicit stack, so a deep tree costs no call depth. Their order does not
// matter, since no node's values depend on those of another.
void XMLNode::Rehash() {
  std::vector<XMLNode*> pending{this};
  while (!pending.empty()) {
    XMLNode* node = pending.back();
    pending.pop_back();
    node->RehashNode();
    for (const std::unique_ptr<XMLNode>& child : node->children_) pending.push_back(child.get());
  }
}

int XMLNode::SanityFailure() const {
  // The raw header bytes are tested before ContentChecksum follows the texts they lead to. The
  // first failing test decides the kind: 1 for the header, 2 for the content, 3 for a missing or
  // differing backup.
  if (HashBytes(&header_, sizeof header_) != header_check_) return 1;
  if (ContentChecksum() != content_check_) return 2;
  if (!backup_ || std::memcmp(backup_.get(), static_cast<const void*>(&header_), sizeof header_) != 0) return 3;
  return 0;
}

void XMLNode::CheckSanity(const XMLNode* context) const {
  const int kind = SanityFailure();
  if (kind != 0) ReportCorruption(kind, context);
}

void XMLNode::CheckSanityTree() const {
  std::vector<const XMLNode*> pending{this};
  while (!pending.empty()) {
    const XMLNode* node = pending.back();
    pending.pop_back();
    // Each child is checked before it is pushed, so its own child list is walked only after it
    // passed. The node the walk starts from is not checked here.
    for (size_t i = node->children_.size(); i-- > 0;) {
      node->children_[i]->CheckSanity(node);
      pending.push_back(node->children_[i].get());
    }
  }
}

void XMLNode::ReportCorruption(int kind, const XMLNode* context) const {
  GThreadState* thread = GThreadState::Current(false);
  GTracer* tracer = thread ? thread->GetTracer() : nullptr;
  GTraceScope scope(tracer, "XMLNode::CheckSanity has FAILED!!!", "fail=%d", kind);

  GStr location = GStr::Printf("in %s at address %p", kind == 1 ? "object" : "members of object",
                               static_cast<const void*>(this));
  if (context) {
    const GStr file = context->header_.tree ? context->header_.tree->GetSourceName() : GStr();
    location.AppendFormat("\n\tin child part to tag '%s' in %s on line %d", context->header_.name.c_str(),
                          file.c_str(), static_cast<int>(context->header_.line));
  }
  if (kind == 1) location.AppendFormat("\n\twhich seems to be on line %d", static_cast<int>(header_.line));

  // Kind 2 is reached only when the header still matches its hash, so the backup dump is left out
  // and the message says "(identical)" instead.
  const bool with_backup = kind != 2;
  const GStr memdump = HexDump(&header_, sizeof header_);
  const GStr backup_dump = backup_ ? HexDump(backup_.get(), sizeof header_) : GStr();
  scope.Printf("Memory corruption detected %s", location.c_str());
  // The trace cuts each dump to 900 characters; the engine report and the exception carry them
  // whole.
  scope.Printf("Memory dump of object:\n%.900s", memdump.c_str());
  if (with_backup) scope.Printf("Expected memory dump (from backup):\n%.900s", backup_dump.c_str());

  GStr report = "Memory corruption detected " + location + "\nMemory dump of object:\n" + memdump;
  if (with_backup) report += "Expected memory dump (from backup):\n" + backup_dump;
  if (tracer) report += tracer->DumpStack();
  if (GEngineLink* engine = GEngineLink::Get()) engine->ReportUnrecoverableError(report);

  refptr<GErrMsg> message = new GErrMsg('W', 12);
  message->SetParam("location", location);
  message->SetParam("memdump", memdump);
  message->SetParam("membackup", with_backup ? backup_dump : GStr("(identical)"));
  throw new GFatalExc(message.get(), true);
}
