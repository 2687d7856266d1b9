// The ordered entry list of XML node attributes and its cache-stream record.
#include "common/cache/varnodelist.h"

#include <istream>
#include <ostream>
#include <string>

#include "common/base/exceptions.h"
#include "common/base/zendata.h"
#include "common/cache/cstream.h"

namespace {

// Lists up to this length are searched; longer ones keep an index.
constexpr size_t kIndexFrom = 8;

// Reads one brace; C005 when another byte (or none) comes.
void ExpectBrace(std::istream& stream, char expected) {
  const int got = ReadMarker(stream);
  if (got == expected) return;
  ThrowDataFileError(GStr::Printf("GVarNodeList: Expected '%c' got '%s'", expected, MarkerText(got).c_str()));
}

}  // namespace

GVarNodeList::GVarNodeList() = default;
GVarNodeList::~GVarNodeList() = default;

GVarNode* GVarNodeList::Find(std::string_view name) const {
  if (index_) {
    const size_t* position = index_->Find(name);
    return position ? nodes_[*position].get() : nullptr;
  }
  for (const refptr<GVarNode>& node : nodes_) {
    if (node->GetName().view() == name) return node.get();
  }
  return nullptr;
}

void GVarNodeList::Append(const refptr<GVarNode>& node) {
  nodes_.push_back(node);
  if (index_) {
    IndexLast();
  } else if (nodes_.size() > kIndexFrom) {
    index_ = std::make_unique<StringHashMap<size_t>>();
    for (size_t i = nodes_.size(); i-- > 0;) index_->Set(nodes_[i]->GetName(), i);
  }
}

void GVarNodeList::IndexLast() {
  const size_t last = nodes_.size() - 1;
  if (!index_->Find(nodes_[last]->GetName().view())) index_->Set(nodes_[last]->GetName(), last);
}

void GVarNodeList::Set(const GStr& name, ZenItem* value) {
  refptr<GVarNode> node = new GVarNode(name, value);
  if (GVarNode* found = Find(name.view())) {
    for (refptr<GVarNode>& entry : nodes_) {
      if (entry.get() == found) {
        entry = node;
        return;
      }
    }
  }
  Append(node);
}

void GVarNodeList::Clear() {
  nodes_.clear();
  index_.reset();
}

void GVarNodeList::Write(std::ostream& stream) const {
  WriteDecimal(stream, static_cast<int64_t>(nodes_.size()));
  WriteMarker(stream, '{');
  for (const refptr<GVarNode>& node : nodes_) {
    stream.write(node->GetName().c_str(), static_cast<std::streamsize>(node->GetName().GetLength()));
    WriteMarker(stream, '=');
    if (ZenItem* item = node->GetItem()) {
      ZenItem::Serialize(stream, *item);
    } else {
      ZenItem::Serialize(stream, ZenItem());
    }
  }
  WriteMarker(stream, '}');
}

void GVarNodeList::Read(std::istream& stream) {
  stream.unsetf(std::ios::skipws);
  const int32_t count = ReadDecimal32(stream);
  ExpectBrace(stream, '{');
  // Entries are taken as they arrive: a huge count reserves nothing, and a
  // record cut short fails in the value reader.
  for (int32_t i = 0; i < count; ++i) {
    std::string name;
    std::getline(stream, name, '=');
    refptr<ZenItem> item = new ZenItem;
    ZenItem::Deserialize(stream, *item);
    Append(new GVarNode(GStr(name), item.get()));
  }
  ExpectBrace(stream, '}');
}
