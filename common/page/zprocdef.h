// The tags through which a page defines procedures and uses those of other
// pages: zprocdef (a procedure, top level only) with zprocarg (one declared
// argument) and zprocbody (the body), and zimport (another page's
// procedures under a prefix, top level only). Preparing a tree turns each
// definition into a GProcedure of the tree's table and registers each
// import; afterwards both write nothing.
#pragma once

#include <cstdint>

#include "common/page/ztags.h"

// zprocdef: name (lower-cased at validation) and strict ("true", "false"
// or empty).
class ZProcDef : public ZTag {
 public:
  static constexpr ZTagText kOwnTexts[] = {{"name", "", 0}, {"strict", "", 26}};
  static constexpr auto kProcDefTexts = WithTagTexts(kOwnTexts);
  enum { kName = std::size(kTexts), kStrict };

  explicit ZProcDef(GPagePart* parent) : ZTag(parent, kProcDefTexts) {}
  ZProcDef(const ZProcDef& source, GPagePart* parent, GPageTree* tree) : ZTag(source, parent, tree) {}
  GPagePart* Clone(GPagePart* parent, GPageTree* tree) const override;
  // At top level, with a name of 0-9, "_", a-z, and the bytes E5, E4 and F6
  // once lower-cased.
  void Validate() override;
  // Makes the procedure from the children (arguments, then one body;
  // comments dropped; anything else an error), builds its defaults, seals
  // it and adds it to the tree's table. The name is emptied afterwards, so
  // that a second preparation adds nothing.
  void Prepare() override;
  void GenerateOutput(GPageRequest&) override {}
  // The strict attribute: "true" 1, "false" -1, empty 0; anything else is
  // a tag error.
  int GetStrict() const;
};

// zprocarg: one argument: name, default value, assertion and its message;
// has no body.
class ZProcArg : public ZTag {
 public:
  static constexpr ZTagText kOwnTexts[] = {{"name", "", 0}, {"value", "", 0}, {"assert", "", 0}, {"msg", "", 0}};
  static constexpr auto kProcArgTexts = WithTagTexts(kOwnTexts);
  enum { kName = std::size(kTexts), kValue, kAssert, kMsg };

  explicit ZProcArg(GPagePart* parent) : ZTag(parent, kProcArgTexts) {}
  ZProcArg(const ZProcArg& source, GPagePart* parent, GPageTree* tree)
      : ZTag(source, parent, tree), has_value_(source.has_value_) {}
  GPagePart* Clone(GPagePart* parent, GPageTree* tree) const override;
  void Parse() override {}
  // A value attribute, even an empty one, gives the argument a default.
  void SetAttribute(const char* name, const char* value) override;
  // Directly inside a zprocdef, with a name.
  void Validate() override;
  uint16_t Checksum() const override;
  // The tag's record, then "T" or "F" for has-value.
  void Write(std::ostream& out) const override;
  void Read(std::istream& in) override;
  bool HasValue() const { return has_value_; }

 private:
  bool has_value_ = false;
};

// zprocbody: the body of a procedure; quotes "html" unless it sets its own
// default_quoting, never as its caller does.
class ZProcBody : public ZTag {
 public:
  explicit ZProcBody(GPagePart* parent) : ZTag(parent) {}
  ZProcBody(const ZProcBody& source, GPagePart* parent, GPageTree* tree) : ZTag(source, parent, tree) {}
  GPagePart* Clone(GPagePart* parent, GPageTree* tree) const override;
  const GStr& GetDefaultQuoting() const override;
};

// zimport: file (or src), made absolute against the page, under prefix.
class ZImport : public ZTag {
 public:
  static constexpr ZTagText kOwnTexts[] = {{"file src", "", 0}, {"prefix", "", 0}};
  static constexpr auto kImportTexts = WithTagTexts(kOwnTexts);
  enum { kFile = std::size(kTexts), kPrefix };

  explicit ZImport(GPagePart* parent) : ZTag(parent, kImportTexts) {}
  ZImport(const ZImport& source, GPagePart* parent, GPageTree* tree) : ZTag(source, parent, tree) {}
  GPagePart* Clone(GPagePart* parent, GPageTree* tree) const override;
  void Parse() override {}
  // At top level, with a file and a prefix.
  void Validate() override;
  // Registers the import with the tree; a clash (W008) becomes the tag's
  // error carrying the clash's full text.
  void Prepare() override;
  void GenerateOutput(GPageRequest&) override {}
};
