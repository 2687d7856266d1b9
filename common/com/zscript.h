// zscript: a block of a page whose body runs in a script engine named by
// its "language" attribute, with the request's Request object at hand.
#pragma once

#include "common/page/ztags.h"

// Its body, up to "</zscript>", is kept as the part's text without any
// "$"-expression being evaluated; every generation runs it in a new engine
// (GScriptSite) and raises the first error the script reported, naming the
// tag, its page and line.
class ZScript : public ZTag {
 public:
  static constexpr ZTagText kOwnTexts[] = {{"language", "", 0}};
  static constexpr auto kScriptTexts = WithTagTexts(kOwnTexts);
  enum { kLanguage = std::size(kTexts) };

  explicit ZScript(GPagePart* parent) : ZTag(parent, kScriptTexts) {}
  ZScript(const ZScript& source, GPagePart* parent, GPageTree* tree) : ZTag(source, parent, tree) {}

  GPagePart* Clone(GPagePart* parent, GPageTree* tree) const override;
  // Reads the body.
  void Parse() override;
  // "lang" is refused with a pointer to "language".
  void SetAttribute(const char* name, const char* value) override;
  // An empty language is a tag error.
  void Validate() override;
  // Runs the body in the engine of the interpolated language.
  void GenerateOutput(GPageRequest& request) override;
};

// Adds zscript to the tag classes and the Request object's maker to the
// request layer; the engine calls it when it starts (once is enough, more
// calls do nothing).
void RegisterScripting();
