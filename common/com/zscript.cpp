// zscript: reading its raw body, its attribute checks and its run through
// a script site.
#include "common/com/zscript.h"

#include <mutex>

#include "common/base/exceptions.h"
#include "common/base/tracer.h"
#include "common/cache/cachehost.h"
#include "common/com/scr_request.h"
#include "common/com/scriptsite.h"
#include "common/page/pagetree.h"
#include "common/request/httpreq.h"
#include "platform/charclass.h"

// Runs the body of a zscript tag in a script engine each time the page is generated. Parsing only
// stores the text, and a missing language is refused at validation; GenerateOutput then takes a
// new site through Init, Run, Close and GetError. The tag class becomes known through
// RegisterScripting.
GPagePart* ZScript::Clone(GPagePart* parent, GPageTree* tree) const { return new ZScript(*this, parent, tree); }

void ZScript::Parse() { ReadRawBody("</zscript>"); }

void ZScript::SetAttribute(const char* name, const char* value) {
  if (charclass::EqualsNoCase(name, "lang")) {
    ThrowError("Attribute 'lang' in zscript-tag is deprecated. Use 'language' instead!");
  }
  ZTag::SetAttribute(name, value);
}

void ZScript::Validate() {
  if (GetAttributeText(kLanguage).IsEmpty()) ThrowError("required attribute 'language' is missing");
}

void ZScript::GenerateOutput(GPageRequest& request) {
  GTraceScope trace(ThreadTracer(), "ZScript::GenerateOutput");
  const GStr language = Interpolate(request, GetAttributeText(kLanguage), 0, false);
  auto* http = dynamic_cast<GHttpRequest*>(&request);
  if (!http) ThrowError("zscript runs only in an engine request");
  refptr<GErrMsg> error;
  {
    // The inner block destroys the site, and with it the engine references, before a script error
    // is thrown; the message survives through its own counted reference.
    GScriptSite site(language, *http);
    site.Init();
    site.Run(GetText());
    site.Close();
    error = site.GetError();
  }
  if (!error) return;
  // The site knows only positions inside the script, so the tag, page and line are added here to
  // the same message.
  error->SetParam("tag", GetTagName());
  error->SetParam("file", GetTree()->GetPageName());
  error->SetParamInt("line", GetBeginLine());
  throw new GExc(error.get(), true);
}

void RegisterScripting() {
  static std::once_flag registered;
  std::call_once(registered, [] {
    ZTag::AddClass("zscript", ZTag::Make<ZScript>);
    GScriptRequestLink::RegisterMaker(
        [](GHttpRequest& request) -> GScriptRequestLink* { return new GScriptRequest(request); });
  });
}
