// Procedure definitions and imports: their attributes, validation and
// preparation into the tree's procedure table and import map.
#include "common/page/zprocdef.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "common/base/errmsg.h"
#include "common/base/exceptions.h"
#include "common/base/tracer.h"
#include "common/cache/c_param.h"
#include "common/cache/cache.h"
#include "common/cache/cachehost.h"
#include "common/page/pagetree.h"
#include "common/page/procclass.h"
#include "platform/lettercase.h"

namespace {

// The characters a procedure name may hold once folded besides the letters
// of lettercase::NameLetterLength: digits, "_" and a-z.
constexpr std::string_view kNameAscii = "0123456789_abcdefghijklmnopqrstuvwxyz";

// Whether a folded name holds only those characters.
bool IsProcedureName(std::string_view name) {
  // An empty name passes this loop without a single test, so Validate has to refuse it beforehand.
  for (size_t i = 0; i < name.size();) {
    if (kNameAscii.find(name[i]) != std::string_view::npos) {
      ++i;
    } else if (const size_t length = lettercase::NameLetterLength(name, i)) {
      // A nonzero length means that a letter starts at i; stepping by that length puts i on the
      // start of the next character.
      i += length;
    } else {
      return false;
    }
  }
  return true;
}

// The white space a definition may hold between its tags.
constexpr char kWhiteSpace[] = " \t\r\n";

bool IsWhiteSpace(const GStr& text) { return text.view().find_first_not_of(kWhiteSpace) == std::string_view::npos; }

// Whether a tag stands directly inside the page's top-level part.
bool AtTopLevel(const GPagePart& tag) { return tag.GetDepth() == 1; }

// Whether the parameter "strict_varscopes" makes procedures strict (its
// number is at least 1).
bool StrictByParameter() {
  const GCacheHost* host = GCacheHost::Get();
  const refptr<GCParam> params = host ? host->GetParams() : nullptr;
  const refptr<ParamNode> node = params ? params->Get("strict_varscopes") : nullptr;
  // strtol reads leading digits and gives 0 for a text without any, so "1" and "2x" turn
  // strictness on, while "0" and "true" leave it off.
  return node && node->GetValue() && std::strtol(node->GetValue()->GetCStr().c_str(), nullptr, 10) >= 1;
}

}  // namespace

GPagePart* ZProcDef::Clone(GPagePart* parent, GPageTree* tree) const { return new ZProcDef(*this, parent, tree); }

void ZProcDef::Validate() {
  if (!AtTopLevel(*this)) ThrowError("zprocdef must be a top level tag");
  GStr name = GetAttributeText(kName);
  if (name.IsEmpty()) ThrowError("required attribute 'name' missing");
  // Folding comes before the character check because kNameAscii holds no capitals: "Get_Item"
  // becomes "get_item" and passes. The folded form is stored, so Prepare creates the procedure
  // under it.
  name = GStr(lettercase::FoldedName(name.view()));
  SetAttributeText(kName, name);
  if (!IsProcedureName(name.view())) {
    ThrowError("name may only contain letters, numbers and underscores");
  }
}

int ZProcDef::GetStrict() const {
  const GStr& strict = GetAttributeText(kStrict);
  // Zero means that the tag has no opinion and lets Prepare keep the setting it has so far, which
  // is why "false" needs the separate value -1.
  if (strict.IsEmpty()) return 0;
  if (strict == "true") return 1;
  if (strict == "false") return -1;
  ThrowError("Zprocdef strict-attribute must be true or false!");
}

void ZProcDef::Prepare() {
  GTraceScope trace(ThreadTracer(), "ZProcDef::Prepare");
  const GStr name = GetAttributeText(kName);
  if (name.IsEmpty()) return;
  // Calls the GPagePart step directly, past ZTag::Prepare, so this tag's own attributes get no
  // compiled forms; they are read here as plain text.
  GPagePart::Prepare();
  bool strict = StrictByParameter();
  // A later source replaces an earlier one, and 0 means not set. With the parameter at 1, the tree
  // at -1 and no strict attribute, strict starts true, turns false here and stays false.
  if (GetTree()->GetStrict() != 0) strict = GetTree()->GetStrict() > 0;
  if (const int own = GetStrict(); own != 0) strict = own > 0;
  const refptr<GProcedure> procedure = new GProcedure(name, GetModel(), GetBeginLine(), strict);
  trace.Printf("Creating procedure '%s'", name.c_str());
  // The local name is a copy and survives this. Emptying the attribute before the children are
  // checked means that a definition that fails below is not tried again by a second preparation
  // either.
  SetAttributeText(kName, GStr());
  bool has_body = false;
  // The loop owns the children: the body is moved on into the procedure, the others are destroyed
  // with the list.
  for (std::unique_ptr<GPagePart>& child : TakeChildren()) {
    const GStr& tag = child->GetTagName();
    if (tag == "zprocarg") {
      if (has_body) ThrowError("Zprocarg must precede zprocbody!");
      const auto& arg = static_cast<const ZProcArg&>(*child);
      // HasValue goes along with the value text because an empty text alone cannot tell value=""
      // from a missing attribute.
      procedure->AddArg(arg.GetAttributeText(ZProcArg::kName), arg.GetAttributeText(ZProcArg::kValue),
                        arg.GetAttributeText(ZProcArg::kAssert), arg.GetAttributeText(ZProcArg::kMsg),
                        arg.HasValue());
    } else if (tag == "zprocbody") {
      if (has_body) ThrowError("Only one zprocbody is allowed!");
      has_body = true;
      // Preparing and attaching must come before the move below, which leaves child null.
      child->Prepare();
      child->AttachToProcedure(procedure.get());
      procedure->SetBody(std::move(child));
    } else if (tag == "zcomment" || tag == "zignore") {
      trace.Printf("Ignoring comment or ignore part");
    } else if (!tag.IsEmpty()) {
      // The reference tag points into the child, so nothing may read it after this reset.
      child.reset();
      ThrowError("Zprocdef can only contain 'zprocarg', 'zprocbody', 'zcomment' and 'zignore' tags.");
    } else if (!IsWhiteSpace(child->GetText())) {
      child.reset();
      ThrowError("Unexpected text within Zprocdef tag.");
    }
  }
  // Text after the last tag belongs to the definition itself.
  if (!IsWhiteSpace(text_)) ThrowError("Unexpected text within Zprocdef tag.");
  text_.Empty();
  segments_.next.reset();
  has_segments_ = false;
  // The defaults wait until the loop has added the last argument. The procedure enters the tree's
  // table as the final step, so an error above leaves no half-made entry there.
  procedure->BuildDefaults();
  procedure->Seal();
  Seal();
  GetTree()->AddProcedure(procedure.get());
}

GPagePart* ZProcArg::Clone(GPagePart* parent, GPageTree* tree) const { return new ZProcArg(*this, parent, tree); }

void ZProcArg::SetAttribute(const char* name, const char* value) {
  ZTag::SetAttribute(name, value);
  // The base call throws for an unknown name, so the flag is set after the attribute has been
  // accepted.
  if (GStr(name).EqualsNoCase("value")) has_value_ = true;
}

void ZProcArg::Validate() {
  if (!GetParent() || GetParent()->GetTagName() != "zprocdef") {
    ThrowError("Tag can only be used directly within 'zprocdef'.");
  }
  if (GetAttributeText(kName).IsEmpty()) ThrowError("Required attribute 'name' missing.");
}

uint16_t ZProcArg::Checksum() const {
  // The argument's texts are among the tag's texts, which the tag's sum
  // takes.
  constexpr uint16_t kHasValueMark = 16962;
  // value="" and no value attribute leave the same texts behind; the mark makes their checksums
  // differ.
  return ZTag::Checksum() ^ (has_value_ ? kHasValueMark : 0);
}

GPagePart* ZProcBody::Clone(GPagePart* parent, GPageTree* tree) const { return new ZProcBody(*this, parent, tree); }

const GStr& ZProcBody::GetDefaultQuoting() const {
  // The result is a reference, so the fallback must be static to outlive the call.
  static const GStr kHtml = "html";
  const GStr& own = GetAttributeText(kDefaultQuoting);
  return own.IsEmpty() ? kHtml : own;
}

GPagePart* ZImport::Clone(GPagePart* parent, GPageTree* tree) const { return new ZImport(*this, parent, tree); }

void ZImport::Validate() {
  if (!AtTopLevel(*this)) ThrowError("zimport must be a top level tag");
  if (GetAttributeText(kFile).IsEmpty()) ThrowError("required attribute 'file'/'src' is missing");
  if (GetAttributeText(kPrefix).IsEmpty()) ThrowError("required attribute 'prefix' is missing");
}

void ZImport::Prepare() {
  GTraceScope trace(ThreadTracer(), "ZImport::Prepare");
  GPagePart::Prepare();
  const FullPath full = MakeFullPath(GetAttributeText(kFile), GetTree()->GetPageName().c_str());
  try {
    GetTree()->RegisterImportFile(full.path, GetAttributeText(kPrefix));
  } catch (GFatalExc* error) {
    GExcHolder hold(error);
    error->Handled();
    GErrMsg* message = error->GetMessage();
    // Reports the failure as an error of this tag, with its name and line. The exception's own
    // text serves when it carries no GErrMsg.
    ThrowError(message ? message->FullText() : error->GetText());
  }
}
