// The scope and loop tags: zscope opens a variable scope around its body;
// ZIterTag, the base of zrepeat and of the database loop, adds loop limits
// and conditions; zrepeat repeats its body a number of times, per item of a
// list or per entry of a hash, inside a loop scope; zwhile repeats its body
// while a condition holds.
#pragma once

#include <array>
#include <cstddef>

#include "common/base/gstr.h"
#include "common/base/refptr.h"
#include "common/page/iterscope.h"
#include "common/page/ztags.h"

// The rows of rows followed by those of own.
template <size_t M, size_t N>
constexpr std::array<ZTagText, M + N> JoinTagTexts(const std::array<ZTagText, M>& rows, const ZTagText (&own)[N]) {
  std::array<ZTagText, M + N> joined{};
  for (size_t i = 0; i < M; ++i) joined[i] = rows[i];
  for (size_t i = 0; i < N; ++i) joined[M + i] = own[i];
  return joined;
}

// zscope: its body runs with a new scope (named, aliasing another one, or
// anonymous) on the request's scope stack.
class ZScope : public ZTag {
 public:
  static constexpr ZTagText kOwnTexts[] = {
      {"newscope", "", 0}, {"aliasedscope", "", 0}, {"strict", "", 26}, {"readonly", "", 26}};
  static constexpr auto kScopeTexts = WithTagTexts(kOwnTexts);
  enum { kNewScope = std::size(kTexts), kAliasedScope, kStrict, kReadOnly };

  explicit ZScope(GPagePart* parent) : ZScope(parent, kScopeTexts) {}
  ZScope(const ZScope& source, GPagePart* parent, GPageTree* tree) : ZTag(source, parent, tree) {}
  GPagePart* Clone(GPagePart* parent, GPageTree* tree) const override;
  void GenerateOutput(GPageRequest& request) override;

  // Whether a scope this tag makes is strict: the parameter
  // "strict_varscopes" above 0, replaced by the page's strict setting, then
  // by the strictness of the procedure whose body holds the tag, then by
  // the tag's own strict attribute.
  virtual bool IsStrict(GPageRequest& request) const;

 protected:
  ZScope(GPagePart* parent, std::span<const ZTagText> texts) : ZTag(parent, texts) {}

  // A new scope of class T for the body: aliasing the scope named by
  // aliasedscope (a tag error when the request has none), else named by
  // newscope, else anonymous; strict and read-only as the tag says; extra
  // goes on to T's constructor.
  template <class T, class... Extra>
  refptr<T> MakeScope(GPageRequest& request, Extra... extra) const {
    const GStr aliased = Interpolate(request, GetAttributeText(kAliasedScope), 0, false);
    const GStr name = Interpolate(request, GetAttributeText(kNewScope), 0, false);
    const bool strict = IsStrict(request);
    const bool read_only = EvalBoolAttribute(GetAttributeText(kReadOnly));
    refptr<T> scope = new T(name, aliased, strict, read_only, extra...);
    if (!aliased.IsEmpty() && !scope->GetAlias()) {
      ThrowError(GStr::Printf("Cannot find scope '%.128s' to alias to", aliased.c_str()));
    }
    return scope;
  }
};

// The loop limits and conditions of the looping scope tags.
class ZIterTag : public ZScope {
 public:
  static constexpr ZTagText kOwnTexts[] = {
      {"initcond", "", 0}, {"itercond", "", 0}, {"minrepeat", "0", 0}, {"maxrepeat", "-1", 0}};
  static constexpr auto kIterTexts = JoinTagTexts(kScopeTexts, kOwnTexts);
  enum { kInitCond = kReadOnly + 1, kIterCond, kMinRepeat, kMaxRepeat };

  ZIterTag(const ZIterTag& source, GPagePart* parent, GPageTree* tree) : ZScope(source, parent, tree) {}

  // Loads the limits (numbers, truncated; an empty text is 0) and the
  // conditions (with their "$"-expressions replaced now, once) into scope.
  void SetIterParams(GPageRequest& request, GIterScope& scope) const;

 protected:
  ZIterTag(GPagePart* parent, std::span<const ZTagText> texts) : ZScope(parent, texts) {}
};

// zrepeat: count passes, or one per item of array, or one per entry of
// hash; "iter" counts the passes.
class ZRepeat : public ZIterTag {
 public:
  static constexpr ZTagText kOwnTexts[] = {
      {"count", "", 0}, {"array", "", 0}, {"hash", "", 28}, {"keyvar", "", 28}, {"valuevar", "", 28}};
  static constexpr auto kRepeatTexts = JoinTagTexts(kIterTexts, kOwnTexts);
  enum { kCount = kMaxRepeat + 1, kArray, kHash, kKeyVar, kValueVar };

  explicit ZRepeat(GPagePart* parent) : ZIterTag(parent, kRepeatTexts) {}
  ZRepeat(const ZRepeat& source, GPagePart* parent, GPageTree* tree) : ZIterTag(source, parent, tree) {}
  GPagePart* Clone(GPagePart* parent, GPageTree* tree) const override;
  // Exactly one of count, array and hash; count becomes both limits; a hash
  // walk takes no minrepeat and names its variables "key" and "value"
  // unless told otherwise.
  void Validate() override;
  void GenerateOutput(GPageRequest& request) override;
  void GenerateArrayOutput(GPageRequest& request);
  void GenerateHashOutput(GPageRequest& request);

 private:
  // What the list and hash forms differ in: their trace texts, the
  // attribute that gives the value and the value's type.
  struct Walk {
    const char* trace_name;
    const char* trace_format;
    const char* size_format;
    size_t row;
    int type;
  };
  // The list or hash form with a loop scope of class Scope.
  template <class Scope>
  void GenerateWalk(GPageRequest& request, const Walk& walk);
  // The passes: while the request goes on, its error level is at most
  // kLoopErrorLevel, the last First or Next agreed and the counter allows
  // another pass by limit, the body runs in a call frame naming the pass (a
  // lean body through its program, see LeanProgram::RunPasses).
  void RunPasses(GPageRequest& request, GIterScope& scope, bool more, GIterScope::Limit limit);
};

// zwhile: repeats its body while cond holds; no scope, no limit.
class ZWhile : public ZTag {
 public:
  static constexpr ZTagText kOwnTexts[] = {{"cond condition", "", 0}};
  static constexpr auto kWhileTexts = WithTagTexts(kOwnTexts);
  enum { kCond = std::size(kTexts) };

  explicit ZWhile(GPagePart* parent) : ZTag(parent, kWhileTexts) {}
  ZWhile(const ZWhile& source, GPagePart* parent, GPageTree* tree) : ZTag(source, parent, tree) {}
  GPagePart* Clone(GPagePart* parent, GPageTree* tree) const override;
  void Validate() override;
  void GenerateOutput(GPageRequest& request) override;
};
