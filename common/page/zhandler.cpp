// Error handlers: the zhandler tag that registers them and the part's offer
// of an error to them.
#include "common/page/zhandler.h"

#include <memory>

#include "common/base/errmsg.h"
#include "common/base/exceptions.h"
#include "common/base/threadstate.h"
#include "common/base/tracer.h"
#include "common/base/zendata.h"
#include "common/cache/cache.h"
#include "common/cache/cachehost.h"
#include "common/page/pagerequest.h"
#include "common/page/pagetree.h"
#include "common/page/pmodel.h"
#include "common/page/procclass.h"
#include "common/page/scope.h"
#include "common/page/zproc.h"

namespace {

// The request scope that holds the registrations.
constexpr const char kHandlerScope[] = "handler";
// The scope of the handled error's parameters.
constexpr const char kParameterScope[] = "errmsg";

// The variable of a code's registration ("handler::" and at most 64
// characters of the code).
GStr HandlerVariable(const GStr& code) { return GStr::Printf("%s::%.64s", kHandlerScope, code.c_str()); }

// The next, wider candidate after candidate: without its "*" and its last
// character, followed by "*"; empty when nothing remains.
GStr WiderCandidate(const GStr& candidate) {
  // Every "*" is dropped, not only a trailing one, so each round leaves the text one character
  // shorter and the search in CallHandler must end.
  GStr stripped;
  for (size_t i = 0; i < candidate.GetLength(); ++i) {
    if (candidate[i] != '*') stripped += candidate[i];
  }
  if (stripped.IsEmpty()) return GStr();
  // For a code "X12" the candidates run "X12", "X1*", "X*", "*". The bare "*" then strips to
  // nothing, which gives the empty text that stops the search.
  return stripped.Left(stripped.GetLength() - 1) + "*";
}

// The error's parameters as a scope of their own, under the name the
// message's own texts reach them by ("errmsg::var").
refptr<GScope> ParameterScope(GErrMsg& message) {
  refptr<GScope> scope = new GScope(GStr(kParameterScope), GStr(), false, false);
  const refptr<ZenItem> error = message.AsItem();
  const ZenList* fields = error->GetList();
  // A message without an "attrs" list yields an empty scope, never a null one, so the caller can
  // push the result unchecked.
  const int at = fields ? fields->FindName("attrs") : -1;
  const ZenList* params = at >= 0 ? fields->At(at)->GetList() : nullptr;
  for (int i = 0; params && i < params->Count(); ++i) {
    const refptr<ZenItem>& param = params->At(i);
    // Parameters without a name are skipped, as no variable could refer to them.
    if (param->HasName() && !param->GetName().IsEmpty()) scope->SetVar(param->GetName(), param.get(), true);
  }
  return scope;
}

// Keeps the registration under the exact code and puts it back (or
// removes it when there was none) at the end of the block.
class SavedRegistration {
 public:
  // The empty list left under the code blocks it while the handler runs. CallHandler stops its
  // search at the first list it finds and rejects one without three entries, so a nested error of
  // the same code reaches neither this handler nor a wider pattern. Other codes still match their
  // patterns: with "X*" handling "X12", an "X13" raised meanwhile is still matched.
  SavedRegistration(GScope& scope, const GStr& code) : scope_(scope), code_(code) {
    if (const refptr<ZenItem> saved = scope_.GetVar(code_, -1)) saved_ = saved->Copy();
    scope_.SetVar(code_, ZenItem::List().get(), true);
  }
  ~SavedRegistration() {
    if (saved_) {
      scope_.SetVar(code_, saved_.get(), true);
    } else {
      // When only a wider pattern matched, the exact code had no variable. It has to go again, or
      // the empty list would hide that pattern for the rest of the request.
      scope_.UnsetVar(code_, true, -1);
    }
  }
  SavedRegistration(const SavedRegistration&) = delete;
  SavedRegistration& operator=(const SavedRegistration&) = delete;

 private:
  GScope& scope_;
  const GStr code_;
  refptr<ZenItem> saved_;
};

}  // namespace

GPagePart* ZHandler::Clone(GPagePart* parent, GPageTree* tree) const { return new ZHandler(*this, parent, tree); }

void ZHandler::Validate() {
  if (GetAttributeText(kErrCode).IsEmpty()) ThrowError("required attribute 'errcode' is missing");
}

void ZHandler::GenerateOutput(GPageRequest& request) {
  GTraceScope trace(ThreadTracer(), "ZHandler::GenerateOutput", "errcode='%.16s', proc='%.256s'",
                    GetAttributeText(kErrCode).c_str(), GetAttributeText(kProc).c_str());
  const GStr code = Interpolate(request, GetAttributeText(kErrCode), 0, false);
  const GStr procedure = Interpolate(request, GetAttributeText(kProc), 0, false);
  if (procedure.IsEmpty()) {
    // An item without a list replaces the registration. CallHandler passes over it and tries wider
    // candidates, so removing "X12" lets a handler for "X*" take over.
    request.Scopes().SetVariable(HandlerVariable(code), refptr<ZenItem>(new ZenItem()).get(), false);
    trace.Printf("Handler removed");
    return;
  }
  // The split is at the last dot: "a.b.show" gives the prefix "a.b" and the name "show", and a
  // procedure without a dot has an empty prefix.
  const long dot = procedure.ReverseFind('.');
  const GStr prefix = dot >= 0 ? procedure.Left(static_cast<size_t>(dot)) : GStr();
  const GStr name = dot >= 0 ? procedure.Mid(static_cast<size_t>(dot) + 1) : procedure;
  if (name.IsEmpty()) ThrowError("Invalid procedure name");
  const GStr language = GPageModel::LanguageOf(&request.Link());
  const refptr<GPageTree> tree = GetModel() ? GPageTree::Clone(*GetModel(), language.c_str()) : nullptr;
  if (!tree) ThrowError("GPageTree not found");
  const GStr file = Interpolate(request, GetAttributeText(kSrc), 0, false);
  refptr<GProcClass> table;
  // A src file decides the table alone. A prefix is still cut from the name, but then plays no
  // part in the lookup.
  if (!file.IsEmpty()) {
    const FullPath full = MakeFullPath(file, GetTree()->GetPageName().c_str());
    table = GetFileProcClass(full.path, GetModel(), language.c_str());
  } else {
    table = tree->FindImportedClass(prefix);
  }
  if (!table) {
    if (!file.IsEmpty()) ThrowError(GStr::Printf("Couldn't find any procedures in srcfile '%.256s'", file.c_str()));
    if (!prefix.IsEmpty()) ThrowError(GStr::Printf("Procedure prefix '%.256s' has not been imported.", prefix.c_str()));
    ThrowError(GStr::Printf("Handler referring to undefined local procedure '%.256s'.", name.c_str()));
  }
  // Checking here reports a misspelled procedure at the tag that registers it, not later while
  // some other error is being handled.
  if (!table->FindProcedure(name)) {
    GStr message = GStr::Printf("Handler referring to undefined procedure '%.256s'", name.c_str());
    if (!file.IsEmpty()) {
      message.AppendFormat(" in sourcefile '%.256s'", file.c_str());
    } else if (!prefix.IsEmpty()) {
      message.AppendFormat(" in file imported with prefix '%.256s'", prefix.c_str());
    }
    ThrowError(message);
  }
  const GStr argument = Interpolate(request, GetAttributeText(kArgument), 0, false);
  if (!argument.IsEmpty()) trace.Printf("argument: %s", argument.c_str());
  // CallHandler reads these entries by position and requires exactly three, so their order and
  // number must change in both places together.
  const refptr<ZenItem> registration = ZenItem::List();
  ZenList* items = registration->GetList();
  items->Add(*ZenItem::String(name), "procedure");
  // The source stored is the name of the table's owner, not the prefix or src as written, so the
  // later call needs no prefix lookup.
  items->Add(*ZenItem::String(table->GetOwner() ? table->GetOwner()->GetName() : GStr()), "src");
  items->Add(*ZenItem::String(argument), "argument");
  request.Scopes().SetVariable(HandlerVariable(code), registration.get(), false);
  trace.Printf("Handler added");
}

// Returns true only when a handler ran to its end. No message, no registration or a failing
// handler all give false.
bool GPagePart::CallHandler(GFatalExc* error, GPageRequest& request) {
  GErrMsg* message = error ? error->GetMessage() : nullptr;
  GScope* handlers = message ? request.Scopes().FindScope(kHandlerScope) : nullptr;
  if (!handlers) return false;
  const GStr code = message->GetCode();
  refptr<ZenItem> registration;
  for (GStr candidate = code; !candidate.IsEmpty() && !registration; candidate = WiderCandidate(candidate)) {
    const refptr<ZenItem> found = handlers->GetVar(candidate, -1);
    // The search goes from the exact code to wider patterns, so the most specific list wins.
    if (found && found->GetList()) registration = found;
  }
  if (!registration || registration->GetList()->Count() != 3) return false;
  const ZenList& items = *registration->GetList();
  const refptr<ZenItem> procedure = items.At(0);
  const refptr<ZenItem> source = items.At(1);
  const refptr<ZenItem> argument = items.At(2);
  // Declared outside the try block, so the code is still blocked while the catch clause below
  // reports a failure of the handler.
  const SavedRegistration saved(*handlers, code);
  try {
    // This scope lasts only for the try block. When the handler throws, it is popped before the
    // catch clause runs.
    const GScopePusher push(&request.Scopes(), ParameterScope(*message).get());
    ZProcCall call(this);
    call.SetCallName(procedure->GetCStr());
    call.SetSourceFile(source->GetCStr());
    call.SetBeginLine(end_line_);
    call.SetArgument("code", ZenItem::String(code).get());
    call.SetArgument("errmsg", message->AsItem().get());
    // A stored argument of another type than string is passed as empty text.
    call.SetArgument("arg", ZenItem::String(argument->Type() == ZEN_STRING ? argument->GetCStr() : GStr()).get());
    call.Validate();
    call.GenerateOutput(request);
  } catch (GFatalExc* failure) {
    GExcHolder hold(failure);
    failure->Handled();
    if (GErrMsg* failed = failure->GetMessage()) {
      failed->AddDetail(GStr::Printf("Exception caught when trying to call the handler for '%.64s'.", code.c_str()));
    }
    // The handler's own failure is reported separately here, and false tells the caller that the
    // original error remains unhandled.
    if (failure->FirstReport()) request.HandleError(failure, this);
    return false;
  }
  return true;
}
