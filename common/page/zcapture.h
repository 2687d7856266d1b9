// zcapture: generates its body into a buffer instead of the response and
// stores what it wrote in a variable.
#pragma once

#include "common/page/ztags.h"

// A capture goes on when the client has gone: its ignore_client_disconnect
// starts as "true".
class ZCapture : public ZTag {
 public:
  static constexpr ZTagText kCaptureTexts[] = {
      {"uid", "", 0},
      {"ignore_client_disconnect", "true", 22},
      {"default_quoting", "", 27},
      {"target", "", 0},
  };
  enum { kTarget = std::size(kTexts) };

  explicit ZCapture(GPagePart* parent) : ZTag(parent, kCaptureTexts) {}
  ZCapture(const ZCapture& source, GPagePart* parent, GPageTree* tree) : ZTag(source, parent, tree) {}
  GPagePart* Clone(GPagePart* parent, GPageTree* tree) const override;
  // Generates the body into a buffer; with a target the output becomes that
  // variable: a string, or a binary value when it holds a zero byte. The
  // response gets nothing of it.
  void GenerateOutput(GPageRequest& request) override;
};
