// zhandler: registers (or, with an empty proc, removes) the procedure that
// handles the errors of one code or code pattern. The registration is a
// list [procedure, src, argument] in the request's "handler" scope under
// the code; GPagePart::CallHandler finds and runs it when such an error is
// offered to the request's error handling.
#pragma once

#include "common/page/ztags.h"

class ZHandler : public ZTag {
 public:
  static constexpr ZTagText kOwnTexts[] = {
      {"errcode code", "", 0}, {"proc procedure", "", 0}, {"src file", "", 0}, {"arg argument", "", 0}};
  static constexpr auto kHandlerTexts = WithTagTexts(kOwnTexts);
  enum { kErrCode = std::size(kTexts), kProc, kSrc, kArgument };

  explicit ZHandler(GPagePart* parent) : ZTag(parent, kHandlerTexts) {}
  ZHandler(const ZHandler& source, GPagePart* parent, GPageTree* tree) : ZTag(source, parent, tree) {}
  GPagePart* Clone(GPagePart* parent, GPageTree* tree) const override;
  void Parse() override {}
  // An error code is required.
  void Validate() override;
  // Finds the procedure (local, "prefix.name" of an import, or of the page
  // src) and stores the registration; tag errors when it cannot be found.
  void GenerateOutput(GPageRequest& request) override;
};
