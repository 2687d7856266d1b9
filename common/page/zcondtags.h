// The conditional tags: zif with its zelse branches, zonchange (a zif whose
// condition is that a variable changed), and zswitch with its zcase and
// zlang branches. A zelse finds its zif through the request's condition
// flag, which zif and zonchange set for the time of their generation.
#pragma once

#include <memory>

#include "common/page/zencompiled.h"
#include "common/page/ztags.h"

// The rows of the tags with a condition (zif, zcase): those of every tag,
// then the condition.
inline constexpr ZTagText kConditionText[] = {{"condition cond", "", 0}};
inline constexpr auto kConditionTexts = ZTag::WithTagTexts(kConditionText);
constexpr size_t kConditionRow = std::size(ZTag::kTexts);

// zif: generates its body when the condition holds, else only its zelse
// children.
class ZIf : public ZTag {
 public:
  explicit ZIf(GPagePart* parent) : ZTag(parent, kConditionTexts) {}
  ZIf(const ZIf& source, GPagePart* parent, GPageTree* tree) : ZTag(source, parent, tree) {}
  GPagePart* Clone(GPagePart* parent, GPageTree* tree) const override;
  void Validate() override;
  // Also compiles the condition.
  void Prepare() override;
  void GenerateOutput(GPageRequest& request) override;
  // Lean with a compiled condition.
  bool IsLean() const override;
  // The condition's value: compiled when it can be, else by the text
  // (HoldsByText).
  bool Holds(GPageRequest& request) const;
  bool HoldsByText() const;
  // The condition's truth from a compiled evaluation that did not decline,
  // taken as the text evaluator's would be: its error thrown, a value other
  // than a bool the syntax error.
  bool HoldsBy(ZenCompiledOutcome outcome, const ZenCompiledValue& condition) const;
  // The condition's compiled form, or null.
  const ZenCompiled* Condition() const { return condition_.get(); }

 protected:
  ZIf(GPagePart* parent, std::span<const ZTagText> texts) : ZTag(parent, texts) {}
  // Generates with outcome as the request's condition flag (restored
  // afterwards, also on exceptions).
  void GenerateWith(GPageRequest& request, bool outcome);

 private:

  // The condition's compiled form, when it is a common expression.
  std::shared_ptr<const ZenCompiled> condition_;
};

// zelse: generates its body when the innermost zif or zonchange was false.
class ZElse : public ZTag {
 public:
  explicit ZElse(GPagePart* parent) : ZTag(parent) {}
  ZElse(const ZElse& source, GPagePart* parent, GPageTree* tree) : ZTag(source, parent, tree) {}
  GPagePart* Clone(GPagePart* parent, GPageTree* tree) const override;
  void Validate() override;
  void GenerateOutput(GPageRequest& request) override;
  bool IsLean() const override;
};

// zonchange: true when the variable name in the scope usescope did not hold
// value yet; the variable then takes it. Its record keeps the condition of
// zif, which it does not take as an attribute (always empty).
class ZOnChange : public ZIf {
 public:
  static constexpr ZTagText kOwnTexts[] = {{"", "", 0}, {"usescope", ".", 0}, {"name", "", 0}, {"value", "", 0}};
  static constexpr auto kOnChangeTexts = WithTagTexts(kOwnTexts);
  enum { kUseScope = std::size(kTexts) + 1, kName, kValue };

  explicit ZOnChange(GPagePart* parent) : ZIf(parent, kOnChangeTexts) {}
  ZOnChange(const ZOnChange& source, GPagePart* parent, GPageTree* tree) : ZIf(source, parent, tree) {}
  GPagePart* Clone(GPagePart* parent, GPageTree* tree) const override;
  void Validate() override;
  void GenerateOutput(GPageRequest& request) override;
};

// zswitch: generates its children up to the first zcase or zlang whose
// condition holds, that one included; its own text only when none held.
class ZSwitch : public ZTag {
 public:
  explicit ZSwitch(GPagePart* parent) : ZTag(parent) {}
  ZSwitch(const ZSwitch& source, GPagePart* parent, GPageTree* tree) : ZTag(source, parent, tree) {}
  GPagePart* Clone(GPagePart* parent, GPageTree* tree) const override;
  void GenerateOutput(GPageRequest& request) override;
};

// zcase: a branch of a zswitch; an empty condition always holds.
class ZCase : public ZTag {
 public:
  explicit ZCase(GPagePart* parent) : ZTag(parent, kConditionTexts) {}
  ZCase(const ZCase& source, GPagePart* parent, GPageTree* tree) : ZTag(source, parent, tree) {}
  GPagePart* Clone(GPagePart* parent, GPageTree* tree) const override;
  void Validate() override;
  // Whether the branch's condition holds.
  bool Holds() const { return EvalCondition(GetAttributeText(kConditionRow)); }
};

// zlang: a zcase whose attribute names are languages; it holds when the
// request's language is one of them (or it has none).
class ZLang : public ZCase {
 public:
  explicit ZLang(GPagePart* parent) : ZCase(parent) {}
  ZLang(const ZLang& source, GPagePart* parent, GPageTree* tree) : ZCase(source, parent, tree) {}
  GPagePart* Clone(GPagePart* parent, GPageTree* tree) const override;
  void SetAttribute(const char* name, const char* value) override;
};
