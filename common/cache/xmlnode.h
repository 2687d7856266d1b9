// XMLNode: one element of the engine's own XML tree, and the parser that
// builds such trees from application XML files and from texts held in
// pages and script values.
//
// A node has a lower-case tag name, its attributes in order (shared value
// handles), one body made of all character data directly inside it, and its
// child elements in order. Bytes pass through unchanged: there is no
// character-set conversion, no namespace and no validation. Parse errors are
// coded H messages thrown as GHttpExc*; they name the tree's file, the line
// and the tag concerned. Nodes keep a self-check (a hash of their header
// fields, a checksum of their content and a backup copy of the header) that
// guards long-lived trees against memory corruption.
//
// Every walk over a tree (parse, copy, record, self-check, hashing, search,
// destruction, translation, access inheritance) runs in a loop, never one
// call per level, and parsed or read trees nest at most kMaxDepth elements
// deep, so hostile input cannot exhaust the stack. Instance expansion and
// the list form recurse one call per level, bounded by the same depth.
#pragma once

#include <cstdint>
#include <cstdio>
#include <iosfwd>
#include <memory>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/base/gstr.h"
#include "common/base/refptr.h"
#include "common/cache/varnodelist.h"

class GCacheObj;
class GCRights;
class GCTranslation;
class XMLTree;
class ZenItem;

// Not counted and without lock: a tree owns its root, a node owns its
// children, and trees are locked by their owner. Not copyable (see Clone).
class XMLNode {
 public:
  // Elements nest at most this deep below the node a parse or read starts
  // at; deeper input is refused with H008 (parse) or C005 (record).
  static constexpr int kMaxDepth = 1000;

  // The document node of tree: no name, no parent, line 0, the tree's owner.
  explicit XMLNode(XMLTree* tree);
  // An element below parent (not yet among its children) with the parent's
  // owner, tree and line. Callers pass the name lower-cased, or empty when a
  // record is to be read into the node.
  XMLNode(XMLNode* parent, const GStr& name);
  ~XMLNode();

  XMLNode(const XMLNode&) = delete;
  XMLNode& operator=(const XMLNode&) = delete;

  // A deep copy of source below parent (may be null; the copy is not added
  // to its children) in tree, owned by tree's owner: names, lines and bodies
  // copied, attribute entries new but holding the same value handles,
  // expanded cleared, access ' ', no cached path. The caller calls Rehash.
  static std::unique_ptr<XMLNode> Clone(const XMLNode& source, XMLNode* parent, XMLTree* tree);

  // Parses this node's content from an open file up to its end tag or the
  // end of input. The node must belong to a tree, whose line counter the
  // parse advances. The file is read in blocks; a NUL byte in it is H022.
  void Load(std::FILE* file);
  // The same over text, which ends at its NUL; the parse only reads it, so
  // it must stay unchanged until LoadText returns.
  void LoadText(const char* text);

  // Adds the attributes of a start tag from the text after its name.
  void ParseAttrs(const GStr& text);
  // Replaces entity and numeric character references in text. Raises H019,
  // H020 or H021 naming this node.
  void DecodeEntities(GStr& text) const;

  // The value of the attribute of exactly that (lower-case) name, or null.
  refptr<ZenItem> GetAttr(std::string_view name) const;
  // Replaces the value of the attribute of that name, keeping its place, or
  // appends the attribute.
  void SetAttr(const GStr& name, ZenItem* value);
  // SetAttr with the name lower-cased and a string value of text.
  void SetAttrText(const GStr& name, const GStr& text);

  // The node a path of "id" attribute values leads to from this node, or
  // null. Null, "" and "/" give this node; ".." steps to the parent.
  XMLNode* FindByPath(const char* path);
  // The node's rights path: the tree's name for a node without parent, else
  // the parent's path and this node's id (empty when either is missing).
  // A non-empty result is cached in the node.
  GStr GetPath();

  // Takes the node out of its parent's children and hands it to the caller;
  // the checks of both are renewed. Null when the node has no parent.
  std::unique_ptr<XMLNode> Detach();

  // Appends child, which must have been made with this node as its parent.
  void AppendChild(std::unique_ptr<XMLNode> child);

  // Returns when the node is intact; otherwise reports the corruption to
  // the engine (which is marked failed) and raises W012 (GFatalExc*).
  // context is the node whose children are being walked, or null.
  void CheckSanity(const XMLNode* context) const;
  // CheckSanity of every descendant with its parent as context.
  void CheckSanityTree() const;
  // Renews the checks and backups of the whole subtree.
  void Rehash();

  // The most nodes one expansion may copy; more raise H008.
  static constexpr int kMaxExpandedNodes = 100000;

  // Replaces every "instance" element of the subtree that names an
  // interface by a copy of that node with the instance's attributes, body
  // and overrides laid over it, children first, and marks the subtree
  // expanded. With an identity (0: none) and rights (null: the cache's
  // "rights" when the engine has rights in use), nodes whose rights path
  // has a row get its mode as access letter, the root always one. False
  // when the node was expanded already. Raises H026 for an absolute
  // reference, H013 for one that names no node, H014 for an interface whose
  // expansion is under way (the instance itself, its ancestors, or a node
  // that leads back to them), and H008 when the copies pass
  // kMaxExpandedNodes or nest deeper than kMaxDepth; the tree is then left
  // half expanded.
  bool ExpandInstances(int32_t identity, GCRights* rights);
  // Lays source (an instance) over this fresh copy of its interface: line,
  // attributes, body, and each child of source over the node of this copy
  // its id names (H010 without id, H011 when there is none, H012 when the
  // names differ).
  void OverrideData(const XMLNode& source);
  // Gives every node of the subtree whose access is ' ' its parent's
  // letter ('D' for the node without parent).
  void InheritAccess();
  // Replaces the attribute texts and bodies of the subtree's nodes that
  // carry a non-empty "uid" by their texts in translations for the file key
  // and language.
  void Translate(const GStr& file_key, const char* language, GCTranslation& translations);
  // Appends the node's list form to target (a list value): its name,
  // access, attributes, body, location and visible children, under its id
  // ("#" and the id when it is all digits). A denied node adds nothing. Two
  // siblings under the same item name raise S007.
  void ToList(ZenItem& target);
  // The node's hash form: a hash of its attributes with "_type",
  // "_access_type" (when set), "_body" (when not empty), "_location" and
  // "_subs" (when it has element children: the list of their hash forms).
  refptr<ZenItem> ToHash();

  // Writes the node's record with its whole subtree.
  void Write(std::ostream& stream) const;
  // Fills this fresh node and its subtree from a record; C005 on malformed
  // input. The node's access is ' ' and its path empty.
  void Read(std::istream& stream);

  GCacheObj* GetOwner() const { return header_.owner; }
  XMLTree* GetTree() const { return header_.tree; }
  XMLNode* GetParent() const { return header_.parent; }
  const GStr& GetName() const { return header_.name; }
  int32_t GetLine() const { return header_.line; }
  const GStr& GetBody() const { return header_.body; }
  void SetBody(const GStr& body) { header_.body = body; }
  bool IsExpanded() const { return header_.expanded != 0; }
  void SetExpanded(bool expanded) { header_.expanded = expanded ? 1 : 0; }
  // ' ' while not determined, else the rights' mode letter ('D': denied).
  char GetAccess() const { return header_.access; }
  void SetAccess(char access) { header_.access = access; }

  const GVarNodeList& GetAttrs() const { return attributes_; }
  int ChildCount() const { return static_cast<int>(children_.size()); }
  // The child at position index (0 <= index < ChildCount()).
  XMLNode* GetChild(int index) const { return children_[static_cast<size_t>(index)].get(); }

 private:
  friend class XMLParser;
  friend class InstanceExpander;
  friend class XMLNodeTestPeer;

  // The header fields under the self-check, in one block laid out without
  // padding, so that its bytes, their hash and the backup copy of them are
  // well defined.
  struct Header {
    GCacheObj* owner;  // the tree's owner, not counted
    XMLTree* tree;
    XMLNode* parent;   // null for the document node and detached nodes
    GStr name;
    GStr body;
    GStr path;         // cached rights path, empty until computed
    int32_t line;
    uint8_t expanded;
    char access;
    uint8_t reserved[2];
  };
  static_assert(sizeof(Header) == 3 * sizeof(void*) + 3 * sizeof(GStr) + sizeof(int32_t) + 4,
                "the header must have no padding");

  // Renews this node's own checks and backup.
  void RehashNode();
  // The content checksum: name, body, line, access, attributes and the
  // number of children.
  uint16_t ContentChecksum() const;
  // The failure kind of the self-check: 0 intact, 1 header hash, 2 content
  // checksum, 3 header differs from its backup.
  int SanityFailure() const;
  // Reports a failed self-check of the given kind and raises W012.
  [[noreturn]] void ReportCorruption(int kind, const XMLNode* context) const;
  // Reads the fields of one node up to its '<' marker; the child count.
  int ReadFields(std::istream& stream);
  // Writes the fields of one node up to its '<' marker.
  void WriteFields(std::ostream& stream) const;
  // The list form of a node that is not denied (hash false), or its hash
  // form (hash true).
  refptr<ZenItem> MakeValue(bool hash);

  Header header_;
  uint16_t header_check_ = 0;
  uint16_t content_check_ = 0;
  std::unique_ptr<unsigned char[]> backup_;  // a byte copy of header_
  GVarNodeList attributes_;
  std::vector<std::unique_ptr<XMLNode>> children_;
};
