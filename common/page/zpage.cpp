// zpage: the page's switches at parse time, its cache and response options
// when it runs.
#include "common/page/zpage.h"


#include "common/base/datetime.h"
#include "common/base/zendata.h"
#include "common/cache/cacheobj.h"
#include "common/page/pagerequest.h"
#include "common/page/pagethread.h"
#include "common/page/pagetree.h"
#include "platform/saturate.h"

namespace {

// A switch of the page: its attribute row, the name its message gives and
// how a true or false value is written into the tree.
struct PageSwitch {
  // An index into the tag's attribute texts, as GetAttributeText takes it.
  size_t row;
  const char* name;
  void (*apply)(GPageTree& tree, bool value);
};

// The two strict settings are written as 1 or -1, so that an explicit "false" is a choice of its
// own; the other two are plain booleans.
constexpr PageSwitch kSwitches[] = {
    {ZPage::kStrict, "strict", [](GPageTree& tree, bool value) { tree.SetStrict(value ? 1 : -1); }},
    {ZPage::kStrictInput, "strict_input", [](GPageTree& tree, bool value) { tree.SetStrictInput(value ? 1 : -1); }},
    {ZPage::kAsyncPostdata, "async_postdata", [](GPageTree& tree, bool value) { tree.SetAsyncPostdata(value); }},
    {ZPage::kETags, "etags", [](GPageTree& tree, bool value) { tree.SetETags(value); }},
};

}  // namespace

GPagePart* ZPage::Clone(GPagePart* parent, GPageTree* tree) const { return new ZPage(*this, parent, tree); }

void ZPage::SetAttribute(const char* name, const char* value) {
  ZTag::SetAttribute(name, value);
  // Goes through all switches, not just the one named by the call. Those set earlier are written
  // again with the same value, which changes nothing.
  for (const PageSwitch& row : kSwitches) {
    const GStr& text = GetAttributeText(row.row);
    if (text.IsEmpty()) continue;
    // The text is compared as written and never evaluated, since no request exists yet at parse
    // time: an expression or "yes" is an error.
    if (text != "true" && text != "false") {
      ThrowError(GStr::Printf("attribute '%s' must have value 'true' or 'false'", row.name));
    }
    row.apply(*GetTree(), text == "true");
  }
}

void ZPage::GenerateOutput(GPageRequest& request) {
  GPageThreadLink* thread = GPageThreadLink::Required();
  // The dependency list is expanded for the request before it is split into names, so a page can
  // compute what it depends on.
  const GStr deps = Interpolate(request, GetAttributeText(kDeps), 0, false);
  if (!GetAttributeText(kExpires).IsEmpty()) {
    const refptr<ZenItem> expires = EvalAttribute(GetAttributeText(kExpires), ZEN_DATETIME);
    thread->SetGeneratorExpires(*expires->GetData()->GetDateTime());
  }
  // Each name is reported to the thread as a cached object that was used, which is how the
  // dependencies reach the object being generated.
  for (const GStr& name : SplitNames(deps)) thread->UsesCachedObject(name.c_str());
  const GStr& cacheable = GetAttributeText(kCacheable);
  // The fixed words are tested first and need no evaluation; other text is evaluated as a boolean
  // in the last branch, and an empty one leaves the option alone.
  if (cacheable == "false") {
    thread->SetGeneratorOption(GCacheObj::kNotCacheable);
    request.SetETagActive(false);
    // Only the literal "false" gets this check. A cacheable expression that evaluates to false
    // switches the ETag off without an error.
    if (GetAttributeText(kETags) == "true") {
      ThrowError("no sense having cacheable=\"false\" and etags=\"true\" simultaneously");
    }
  } else if (cacheable == "true") {
    thread->SetGeneratorOption(GCacheObj::kCacheable);
  } else if (cacheable == "manual") {
    thread->SetGeneratorOption(GCacheObj::kManual);
  } else if (!cacheable.IsEmpty()) {
    const bool on = EvalBoolAttribute(cacheable);
    thread->SetGeneratorOption(on ? GCacheObj::kCacheable : GCacheObj::kNotCacheable);
    if (!on) request.SetETagActive(false);
  }
  const GStr& compression = GetAttributeText(kCompression);
  if (!compression.IsEmpty()) {
    // "true" and "false" are decided by the comparisons alone; short-circuiting leaves
    // EvalBoolAttribute for other texts.
    const bool on = compression == "true" || (compression != "false" && EvalBoolAttribute(compression));
    // 1 asks for compression and -1 refuses it; without the attribute the link's setting is not
    // touched.
    request.Link().SetOutputCompression(on ? 1 : -1);
  }
  if (!GetAttributeText(kLogTag).IsEmpty()) request.SetLogTag(Interpolate(request, GetAttributeText(kLogTag), 0, false));
  if (!GetAttributeText(kETagTimeout).IsEmpty()) {
    const refptr<ZenItem> timeout = EvalAttribute(GetAttributeText(kETagTimeout), ZEN_NUMBER);
    // The evaluated number is a double and is brought into the 32-bit range before it is stored.
    request.SetETagTimeout(platform::SaturateToInt32(timeout->AsDouble()));
  }
}
