// ZTag: the base of every tag of a page (a page part with a tag name,
// attribute texts and an optional body), the tag factory over the table of
// tag classes, and the two tags that only the parser sees: zcomment and
// zignore.
#pragma once

#include <array>
#include <functional>
#include <span>
#include <vector>

#include "common/base/refptr.h"
#include "common/page/dollartext.h"
#include "common/page/pagepart.h"

class TranslationAttribute;
class TranslationNode;
class ZenItem;

// One attribute text of a tag class, as a row in record order: its names
// (the first, then synonyms; blank-separated), its default and the lowest
// record version that holds it. A row without names is a field of the
// record that no attribute sets.
struct ZTagText {
  const char* names;
  const char* default_value;
  int min_version;
};

class ZTag : public GPagePart {
 public:
  // A tag of the class named name (any case; "@name" and zproccall are
  // procedure calls) under parent, or null when no class has that name.
  static ZTag* CreateByName(GPagePart* parent, const char* name);
  // The maker of a row of the class table.
  using Maker = ZTag* (*)(GPagePart* parent);
  // Adds a row to the class table after the existing ones (for tag classes
  // that register themselves, and tests).
  static void AddClass(const char* name, Maker maker);
  // Whether CreateByName makes a tag of name.
  static bool IsClassName(const char* name);
  // The names of the class table's rows, in lookup order.
  static std::vector<const char*> ClassNames();

  // The attribute texts every tag has.
  static constexpr ZTagText kTexts[] = {
      {"uid", "", 0},
      {"ignore_client_disconnect", "", 22},
      {"default_quoting", "", 27},
  };
  enum { kUid, kIgnoreClientDisconnect, kDefaultQuoting };
  // The rows of a tag class: those every tag has, then own.
  template <size_t N>
  static constexpr std::array<ZTagText, std::size(kTexts) + N> WithTagTexts(const ZTagText (&own)[N]) {
    std::array<ZTagText, std::size(kTexts) + N> rows{};
    for (size_t i = 0; i < std::size(kTexts); ++i) rows[i] = kTexts[i];
    for (size_t i = 0; i < N; ++i) rows[std::size(kTexts) + i] = own[i];
    return rows;
  }

  explicit ZTag(GPagePart* parent, std::span<const ZTagText> texts = kTexts);
  ZTag(const ZTag& source, GPagePart* parent, GPageTree* tree);

  GPagePart* Clone(GPagePart* parent, GPageTree* tree) const override;
  const ZTag* AsTag() const override { return this; }
  // The part's preparation, then each attribute text compiled once: as one
  // expression (EvalAttribute) and as a text with "$"-expressions
  // (Interpolate). The texts of a prepared tree do not change.
  void Prepare() override;
  // The split of text when it is one of the tag's attribute texts and holds
  // a "$" (from Prepare), else null.
  const DollarText* PreparedDollars(const GStr& text) const override;
  uint16_t Checksum() const override;
  const GStr& GetDefaultQuoting() const override;

  // The part's record, then every attribute text of the rows in order,
  // each ended by a NUL. Reading skips the texts whose rows are newer than
  // the stream's record version; they keep their defaults.
  void Write(std::ostream& out) const override;
  void Read(std::istream& in) override;
  // The tag name, which is the lower-cased name of the class table's row.
  GStr GetRecordClass() const override;

  // A tag that the parser saw with an empty uid copies input up to that
  // place into output, writes the tree's next uid number there and takes
  // it as its uid; then its children do the same.
  int AssignUids(std::FILE* input, std::FILE* output) override;
  // A tag with a uid registers its text as the entry "" of its node (page,
  // uid, no language) in translation; a second tag of the page with that
  // uid is C011. Counts the changed texts, the children's included.
  int RegisterUids(const GStr& page, GCTranslation& translation) override;
  // A tag with a uid takes the translated text of language, when there is
  // one; then its children do the same.
  void ApplyTranslations(const GStr& page, const char* language, GCTranslation& translation) override;
  // Stores the attribute into the text of the row that names it (any
  // case); an unknown name is a tag error.
  void SetAttribute(const char* name, const char* value) override;
  // Checks the attributes and the tag's position once all are set.
  virtual void Validate() {}

  // The attribute rows of the tag's class and their texts, in row order.
  std::span<const ZTagText> GetRows() const { return rows_; }
  const std::vector<GStr>& GetAttributeTexts() const { return texts_; }
  const GStr& GetAttributeText(size_t row) const { return texts_[row]; }

  // The value of an attribute text evaluated as one expression by the
  // calling thread's evaluator (of the request it serves), or by its
  // compiled form when it is one of the tag's own texts; an empty text is
  // undef. expected is a value type code, or -1 for any type; another type,
  // or a text that begins with "$", is a syntax error, and an evaluation
  // error is thrown logged.
  refptr<ZenItem> EvalAttribute(const GStr& text, int expected) const;
  // What EvalAttribute makes of an evaluation of text (by the text
  // evaluator or compiled): its error thrown, a value of another type than
  // expected the syntax error, else the value.
  refptr<ZenItem> AttributeValue(const GStr& text, refptr<ZenItem> result, GErrMsg* error, int expected) const;
  // The compiled form of text as one expression when it is one of the
  // tag's attribute texts (from Prepare), else null.
  const ZenCompiled* CompiledAttribute(const GStr& text) const;
  std::shared_ptr<const ZenCompiled> CompiledAttribute(size_t row) const {
    return row < compiled_.size() ? compiled_[row].expression : nullptr;
  }
  // The truth of a bool expression; an empty text is false.
  bool EvalBoolAttribute(const GStr& text) const;
  // A conditional tag's condition text: true when empty, else its truth.
  bool EvalCondition(const GStr& condition) const;
  // The names of a list text (dependencies, variables), separated by
  // commas, blanks, tabs, CR or LF.
  static std::vector<GStr> SplitNames(const GStr& text);
  // The default name of a tag's lock or cache block, made when the page is
  // parsed: the page's path, the tag's line and a number of the thread's
  // runtime generator ("%s_%d/%d"), so that tags of different lines and
  // pages differ.
  GStr MakeDefaultName() const;

  // The maker of the tag class table rows.
  template <class T>
  static ZTag* Make(GPagePart* parent) {
    return new T(parent);
  }

  // H008 naming the tag, its page and line, with message.
  [[noreturn]] void ThrowError(const GStr& message) const;
  // S006 (logged) naming the tag, its page and line, with message.
  [[noreturn]] void ThrowSyntaxError(const GStr& message) const;
  // Reads the source up to closing_tag (compared without regard to case)
  // into the part's text, which ends before it; H006 at the end of the
  // source. Without keep the body is read and dropped.
  void ReadRawBody(const char* closing_tag, bool keep = true);

 protected:
  void SetAttributeText(size_t row, const GStr& text) { texts_[row] = text; }

  // For the translation passes of a tag with a uid (tag classes add their
  // own texts with these). The node of the uid in page without language,
  // made when missing, given the tag's line and name; previous_row, when
  // given, takes the line it had.
  refptr<TranslationNode> RegisterNode(const GStr& page, GCTranslation& translation,
                                       int32_t* previous_row = nullptr) const;
  // The entry name of node, made when missing, its registration count
  // raised; true when text differed from it, which then replaces it and
  // marks it changed.
  static bool RegisterText(TranslationNode& node, const GStr& name, const GStr& text);
  // The node of the uid in page for language (null with an empty uid or
  // when there is none).
  refptr<TranslationNode> FindTranslation(const GStr& page, const char* language, GCTranslation& translation) const;

 private:
  // The compiled forms of one attribute text (each null when the text is
  // not of that form).
  struct CompiledText {
    std::shared_ptr<const ZenCompiled> expression;
    std::unique_ptr<const DollarText> dollars;
  };
  // The row of text when it is one of texts_ (compared by address), else
  // the number of rows.
  size_t RowOf(const GStr& text) const {
    const GStr* const first = texts_.data();
    const std::less<const GStr*> before;
    if (before(&text, first) || !before(&text, first + texts_.size())) return texts_.size();
    return static_cast<size_t>(&text - first);
  }

  std::span<const ZTagText> rows_;
  std::vector<GStr> texts_;
  // By row, made by Prepare (empty before).
  std::vector<CompiledText> compiled_;
};

// zcomment: takes every attribute and ignores it; no body.
class ZComment : public ZTag {
 public:
  explicit ZComment(GPagePart* parent) : ZTag(parent) {}
  ZComment(const ZComment& source, GPagePart* parent, GPageTree* tree) : ZTag(source, parent, tree) {}
  GPagePart* Clone(GPagePart* parent, GPageTree* tree) const override;
  void Parse() override {}
  void SetAttribute(const char*, const char*) override {}
};

// zignore: its body, up to "</zignore>", is skipped unread.
class ZIgnore : public ZTag {
 public:
  explicit ZIgnore(GPagePart* parent) : ZTag(parent) {}
  ZIgnore(const ZIgnore& source, GPagePart* parent, GPageTree* tree) : ZTag(source, parent, tree) {}
  GPagePart* Clone(GPagePart* parent, GPageTree* tree) const override;
  void Parse() override { ReadRawBody("</zignore>", false); }
};
