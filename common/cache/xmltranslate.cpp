// XML trees for one language and for page code: the translation of nodes
// that carry a "uid", and the list form in which pages read a tree.
#include <vector>

#include "common/base/errmsg.h"
#include "common/base/exceptions.h"
#include "common/base/zendata.h"
#include "common/cache/c_translation.h"
#include "common/cache/xmlnode.h"
#include "common/cache/xmltree.h"
#include "platform/charclass.h"

namespace {

// The list item name of a node's id: "#" before an id of digits only (an
// empty id included), the id itself otherwise.
GStr ItemName(const GStr& id) {
  // The loop leaves at the first character that is no digit: "1a" stays "1a", while "12" runs
  // through to the end and becomes "#12".
  for (const char c : id.view()) {
    if (!charclass::IsDigit(c)) return id;
  }
  return "#" + id;
}

}  // namespace

// Walks the tree with a stack of its own, so deep nesting costs no call depth. A node without a
// "uid", or whose uid has no entry, keeps its texts but is still rehashed and its children are
// still visited.
void XMLNode::Translate(const GStr& file_key, const char* language, GCTranslation& translations) {
  std::vector<XMLNode*> pending{this};
  while (!pending.empty()) {
    XMLNode* node = pending.back();
    pending.pop_back();
    const refptr<ZenItem> uid = node->GetAttr("uid");
    const GStr uid_text = uid ? uid->GetCStr() : GStr();
    const refptr<TranslationNode> entry =
        uid_text.IsEmpty() ? nullptr : translations.FindNode(file_key, uid_text, language, false);
    if (entry) {
      // New values: the old ones may be shared with other copies of the tree.
      for (int i = 0; i < node->attributes_.Count(); ++i) {
        const GStr name = node->attributes_.At(i)->GetName();
        if (const refptr<TranslationAttribute> text = entry->FindAttribute(name, false)) {
          node->SetAttr(name, ZenItem::String(text->GetText()).get());
        }
      }
      if (const refptr<TranslationAttribute> body = entry->FindAttribute(GStr(), false)) {
        node->header_.body = body->GetText();
      }
    }
    node->RehashNode();
    // Pushed last to first, so that the first child is popped next and nodes are handled in
    // document order.
    for (size_t i = node->children_.size(); i-- > 0;) pending.push_back(node->children_[i].get());
  }
}

void XMLNode::ToList(ZenItem& target) {
  if (header_.access == 'D') return;
  const refptr<ZenItem> value = MakeValue(false);
  const refptr<ZenItem> id = GetAttr("id");
  if (!id) {
    target.ListAdd(*value, GStr(), true);
    return;
  }
  const GStr name = ItemName(id->GetCStr());
  // Siblings with the ids "7" and "7", or "7" and "#7", both come out as "#7"; the second one
  // raises S007 with its own line.
  if (target.GetNamedItem(name)) {
    refptr<GErrMsg> message = new GErrMsg('S', 7);
    message->SetParam("file", header_.tree ? header_.tree->GetSourceName() : GStr());
    message->SetParamInt("line", header_.line);
    message->SetParam("id", name);
    throw new GFatalExc(message.get(), true);
  }
  target.ListAdd(*value, name, true);
}

refptr<ZenItem> XMLNode::ToHash() { return MakeValue(true); }

refptr<ZenItem> XMLNode::MakeValue(bool hash) {
  refptr<ZenItem> value = ZenItem::List();
  if (hash) value->SetHash();
  const auto add = [&value, hash](const refptr<ZenItem>& item, const GStr& name) {
    if (hash) {
      value->HashSet(item.get(), name);
    } else {
      value->ListAdd(*item, name, false);
    }
  };
  refptr<ZenItem> subs = ZenItem::List();
  for (const std::unique_ptr<XMLNode>& child : children_) {
    child->CheckSanity(this);
    // Both forms skip such a child with its whole subtree. For the starting node only ToList looks
    // at the letter, so ToHash gives a value even for a node marked 'D'.
    if (child->header_.access == 'D' || child->header_.name.IsEmpty()) continue;
    if (hash) {
      // Hash children are added without a name, so equal ids among them raise no error.
      subs->ListAdd(*child->MakeValue(true), GStr(), true);
    } else {
      child->ToList(*subs);
    }
  }
  add(ZenItem::String(header_.name), "_type");
  // The letter is a lone char with no terminating zero, hence the explicit length.
  if (header_.access != ' ') add(ZenItem::String(GStr(&header_.access, 1)), "_access_type");
  for (const refptr<GVarNode>& attribute : attributes_) {
    if (attribute->GetItem()) add(attribute->GetItem(), attribute->GetName());
  }
  if (!header_.body.IsEmpty()) add(ZenItem::String(header_.body), "_body");
  const GStr tree_name = header_.tree ? header_.tree->GetName() : GStr();
  add(ZenItem::String(GStr::Printf("%s:%d", tree_name.c_str(), static_cast<int>(header_.line))), "_location");
  if (subs->GetList() && subs->GetData()->ListCount() > 0) add(subs, "_subs");
  return value;
}
