// GVarNodeList: an ordered list of counted GVarNode entries (a name and a
// value handle each), as the attributes of an XML node keep them, with its
// cache-stream record.
#pragma once

#include <iosfwd>
#include <memory>
#include <string_view>
#include <vector>

#include "common/base/gstr.h"
#include "common/base/hashmap.h"
#include "common/base/refptr.h"
#include "common/base/zenhash.h"

class ZenItem;

// Entries keep their order; a name looked up finds its first entry. Lookups
// stay constant-time on long lists: past a few entries the list keeps an
// index from name to position, so a tag with very many attributes does not
// cost a search of the list per attribute.
class GVarNodeList {
 public:
  GVarNodeList();
  ~GVarNodeList();
  GVarNodeList(const GVarNodeList&) = delete;
  GVarNodeList& operator=(const GVarNodeList&) = delete;

  int Count() const { return static_cast<int>(nodes_.size()); }
  // The entry at position index (0 <= index < Count()).
  GVarNode* At(int index) const { return nodes_[static_cast<size_t>(index)].get(); }
  std::vector<refptr<GVarNode>>::const_iterator begin() const { return nodes_.begin(); }
  std::vector<refptr<GVarNode>>::const_iterator end() const { return nodes_.end(); }

  // The first entry of exactly that name (case matters), or null.
  GVarNode* Find(std::string_view name) const;
  // Appends the entry (a repeated name is appended too; Find keeps finding
  // the first one).
  void Append(const refptr<GVarNode>& node);
  // Gives the first entry of that name a new entry holding value, in the
  // same place, or appends one when there is none.
  void Set(const GStr& name, ZenItem* value);
  // Removes every entry.
  void Clear();

  // The record: the entry count in decimal, '{', per entry its name, '=' and
  // the value's stream form (ZenItem::Serialize), then '}'.
  void Write(std::ostream& stream) const;
  // Reads that record and appends its entries. White space is never
  // skipped. A wrong brace, a truncated record or a malformed value raises
  // C005 (the engine's ThrowFileError); the list may then hold the entries
  // read before the fault.
  void Read(std::istream& stream);

 private:
  // Records the position of the last entry in the index, when the index is
  // kept and the name is new to it.
  void IndexLast();

  std::vector<refptr<GVarNode>> nodes_;
  std::unique_ptr<StringHashMap<size_t>> index_;  // made once the list grows past a few entries
};
