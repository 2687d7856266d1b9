// zpage: the tag through which a page sets its own options. At parse time it
// writes the page's strictness, input strictness, asynchronous body reading
// and ETag switch into its tree; when the page runs it gives the object
// being generated its expiry, dependencies and cacheability and the request
// its compression choice, log tag and ETag time-out. It has no body and
// writes nothing.
#pragma once

#include "common/page/ztags.h"

class ZPage : public ZTag {
 public:
  static constexpr ZTagText kOwnTexts[] = {
      {"expires", "", 0},         {"deps", "", 0},           {"cacheable", "", 0},
      {"compression", "", 23},    {"strict", "", 26},        {"strict_input", "", 33},
      {"logtag", "", 30},         {"async_postdata", "", 31}, {"etags etag", "", 32},
      {"etag_timeout", "", 32},
  };
  static constexpr auto kPageTexts = WithTagTexts(kOwnTexts);
  enum {
    kExpires = std::size(kTexts),
    kDeps,
    kCacheable,
    kCompression,
    kStrict,
    kStrictInput,
    kLogTag,
    kAsyncPostdata,
    kETags,
    kETagTimeout
  };

  explicit ZPage(GPagePart* parent) : ZTag(parent, kPageTexts) {}
  ZPage(const ZPage& source, GPagePart* parent, GPageTree* tree) : ZTag(source, parent, tree) {}
  GPagePart* Clone(GPagePart* parent, GPageTree* tree) const override;
  void Parse() override {}
  // Stores the attribute; a switch of the page (strict, strict_input,
  // async_postdata, etags) must be exactly "true" or "false" (or empty,
  // which leaves the page's setting) and is written into the tree.
  void SetAttribute(const char* name, const char* value) override;
  void GenerateOutput(GPageRequest& request) override;
  // Reads the record and gives the tree the page's switches again: strict
  // and strict_input 1 for "true" and -1 for "false" (other texts leave
  // them), async_postdata and etags set for "true".
  void Read(std::istream& in) override;
};
