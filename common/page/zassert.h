// zassert: checks a condition and, when it is false, raises an error
// (Z002) or records a warning (Z005).
#pragma once

#include "common/page/ztags.h"

class ZAssert : public ZTag {
 public:
  static constexpr ZTagText kOwnTexts[] = {
      {"condition cond", "", 0}, {"severity", "error", 23}, {"msg message", "", 0}};
  static constexpr auto kAssertTexts = WithTagTexts(kOwnTexts);
  enum { kCondition = std::size(kTexts), kSeverity, kMessage };

  explicit ZAssert(GPagePart* parent) : ZTag(parent, kAssertTexts) {}
  ZAssert(const ZAssert& source, GPagePart* parent, GPageTree* tree) : ZTag(source, parent, tree) {}
  GPagePart* Clone(GPagePart* parent, GPageTree* tree) const override;
  // A condition is required.
  void Validate() override;
  // Nothing while the condition holds. Otherwise, with a body: the body is
  // generated, the error offered to the request, and an error (not a
  // warning) ends the request. Without a body an error is thrown and a
  // warning offered to the request, after which the page goes on.
  void GenerateOutput(GPageRequest& request) override;
  // The tag's text as every tag's, then the message as the entry "msg" of
  // the same node (not counted among the changed texts).
  int RegisterUids(const GStr& page, GCTranslation& translation) override;
  // The translated message, then the text as every tag's.
  void ApplyTranslations(const GStr& page, const char* language, GCTranslation& translation) override;
};
