// Procedure calls: arguments, the split of the call's name, the lazy and
// expiring resolution of the procedure, and the call itself.
#include "common/page/zproc.h"

#include <utility>

#include "common/base/errmsg.h"
#include "common/base/exceptions.h"
#include "common/base/gassert.h"
#include "common/base/strutil.h"
#include "common/base/threadstate.h"
#include "common/base/tracer.h"
#include "common/base/zendata.h"
#include "common/cache/cache.h"
#include "common/cache/cachehost.h"
#include "common/cache/profile.h"
#include "common/page/pagerequest.h"
#include "common/page/pagethread.h"
#include "common/page/pagetree.h"
#include "common/page/pmodel.h"
#include "common/page/procclass.h"
#include "common/page/scope.h"
#include "platform/lettercase.h"

namespace {

// The source name that failed checks of this file report.
constexpr const char kZprocSource[] = "zproc";

// The time up to which a resolution made now holds.
int64_t ResolvedUntil() {
  // With a data file a resolution does not run out. Otherwise one made at engine time 1000 holds
  // through 1010 and is due again at 1011, since GetProcedure tests with "greater than".
  const GCacheHost* host = GCacheHost::Get();
  if (host && !host->GetDataFile().IsEmpty()) return ZProcCall::kResolvedForever;
  return EngineNow() + ZProcCall::kResolveSeconds;
}

}  // namespace

ZProcCall::ZProcCall(GPagePart* parent) : ZTag(parent) {}

ZProcCall::ZProcCall(const ZProcCall& source, GPagePart* parent, GPageTree* tree)
    : ZTag(source, parent, tree),
      source_file_(source.source_file_),
      prefix_(source.prefix_),
      proc_name_(source.proc_name_) {
  for (const Argument& argument : source.arguments_) {
    // Each copy gets its own node around the shared value. The lock, flags and resolutions are not
    // in the initializer list, so the copy starts unresolved.
    arguments_.push_back({new GVarNode(argument.node->GetName(), argument.node->GetItem()), argument.from_source});
  }
}

// Defined here because the header only declares GProcedure and GPageTree, while releasing
// references to them needs the full types.
ZProcCall::~ZProcCall() = default;

GPagePart* ZProcCall::Clone(GPagePart* parent, GPageTree* tree) const { return new ZProcCall(*this, parent, tree); }

uint16_t ZProcCall::Checksum() const { return ZTag::Checksum() ^ TextHash(prefix_) ^ TextHash(proc_name_); }

void ZProcCall::SetAttribute(const char* name, const char* value) {
  if (GStr(name).EqualsNoCase("uid")) {
    ZTag::SetAttribute(name, value);
    return;
  }
  // A null value becomes an empty string. Names are not checked for repeats: both arguments stay
  // in order, and the later one is set last in the call scope.
  arguments_.push_back({new GVarNode(name, ZenItem::String(value ? value : "").get()), true});
}

void ZProcCall::SetArgument(const GStr& name, ZenItem* value) {
  if (name.EqualsNoCase("uid")) {
    SetAttributeText(kUid, value ? value->GetCStr() : GStr());
    return;
  }
  // A null value is allowed and reaches the procedure's scope as it is.
  arguments_.push_back({new GVarNode(name, value), false});
}

// Validate strips the "@" again, so built tags and parsed ones go through the same split.
void ZProcCall::SetCallName(const GStr& name) { tag_name_ = "@" + name; }

void ZProcCall::Validate() {
  GStr name = tag_name_.view().starts_with('@') ? tag_name_.Mid(1) : tag_name_;
  long separator = name.ReverseFind('/');
  // A backslash counts only when the name has no slash at all.
  if (separator < 0) separator = name.ReverseFind('\\');
  // The path test must come before the dot test, because file names contain dots:
  // "lib/util.zml/Show" gives the file "lib/util.zml" and the name "Show", while "a.b.Show" gives
  // the prefix "a.b" and the name "Show".
  if (separator >= 0) {
    source_file_ = MakeFullPath(name.Left(static_cast<size_t>(separator)), GetTree()->GetPageName().c_str()).path;
    proc_name_ = name.Mid(static_cast<size_t>(separator) + 1);
  } else if (const long dot = name.ReverseFind('.'); dot >= 0) {
    prefix_ = name.Left(static_cast<size_t>(dot));
    proc_name_ = name.Mid(static_cast<size_t>(dot) + 1);
  } else {
    proc_name_ = name;
  }
  // Catches a name that ends in its separator, such as "lib.", as well as an empty one.
  if (proc_name_.IsEmpty()) ThrowError("Invalid procedure name");
  // A definition is kept under its folded name (ZProcDef::Validate).
  proc_name_ = GStr(lettercase::FoldedName(proc_name_.view()));
}

ZProcCall::Resolution ZProcCall::ResolveProcedure(GPageRequest& request) {
  GTraceScope trace(ThreadTracer(), "ZProcCall::ResolveProcedure", "name='%.256s'", proc_name_.c_str());
  const GStr language = GPageModel::LanguageOf(&request.Link());
  GPageModel* model = GetModel();
  if (!model) ThrowError("GPageModel not found");
  // Procedures are looked up through the calling page's variant for the request's language, not
  // through the tree this tag sits in.
  const refptr<GPageTree> variant = GPageTree::Clone(*model, language.c_str());
  if (!variant) ThrowError("Translated GPageTree not found");
  Resolution found;
  refptr<GPageModel> called;
  refptr<GProcClass> table;
  if (!source_file_.IsEmpty()) {
    // A source file takes precedence over a prefix. With neither, the empty prefix stands for the
    // page's own procedures, as the error for a missing table shows.
    table = GetFileProcClass(source_file_, variant->GetModel(), language.c_str(), &found.tree, &called);
  } else {
    table = variant->FindImportedClass(prefix_, &found.tree, &called);
  }
  if (!table) {
    if (!source_file_.IsEmpty()) {
      ThrowError(GStr::Printf("Couldn't find any procedures in srcfile '%.256s'", source_file_.c_str()));
    }
    if (!prefix_.IsEmpty()) ThrowError(GStr::Printf("Procedure prefix '%.256s' has not been imported.", prefix_.c_str()));
    ThrowError(GStr::Printf("Call to undefined local procedure '%.256s'.", proc_name_.c_str()));
  }
  found.procedure = table->FindProcedure(proc_name_);
  if (!found.procedure) {
    GStr message = GStr::Printf("Call to undefined procedure '%.256s'", proc_name_.c_str());
    if (!source_file_.IsEmpty()) {
      message.AppendFormat(" in sourcefile '%.256s'", source_file_.c_str());
    } else if (!prefix_.IsEmpty()) {
      message.AppendFormat(" in file imported with prefix '%.256s'", prefix_.c_str());
    }
    ThrowError(message);
  }
  found.procedure->CheckSanity();
  // The model is kept only when it belongs to another page; a counted reference to the calling
  // page's own model would close a cycle.
  if (called.get() != model) found.model = std::move(called);
  const bool per_language = found.tree && found.tree->GetTranslatableNodes() > 0;
  const int64_t until = ResolvedUntil();
  // What the call held before is released after the lock.
  Resolution replaced;
  // The lookup above ran unlocked, so two requests may resolve the same call at once. Each returns
  // what it found itself, and the later one to get here replaces the stored entry.
  const std::lock_guard<std::mutex> hold(lock_);
  // Checked under the lock, so a lookup that was under way when ForgetResolution ran still serves
  // its request but stores nothing.
  if (released_) return found;
  // Once the map exists, resolutions go into it, and GetProcedure no longer reads procedure_.
  if (per_language && !per_language_) per_language_ = std::make_unique<StringHashMap<Resolution>>();
  resolved_ = true;
  resolved_until_ = until;
  if (per_language_) {
    if (Resolution* entry = per_language_->Find(language.view())) replaced = std::exchange(*entry, found);
    else per_language_->Set(language, found);
  } else {
    replaced = std::exchange(procedure_, found);
  }
  return found;
}

ZProcCall::Resolution ZProcCall::GetProcedure(GPageRequest& request) {
  const GStr language = GPageModel::LanguageOf(&request.Link());
  const auto lookup = [this, &language](bool* due) {
    // The resolution is copied under the lock, so its references keep procedure, tree and model
    // alive even if another request replaces the stored one.
    const std::lock_guard<std::mutex> hold(lock_);
    *due = !resolved_ || EngineNow() > resolved_until_;
    if (per_language_) {
      if (const Resolution* entry = per_language_->Find(language.view())) return *entry;
      *due = true;
    }
    return procedure_;
  };
  bool due = false;
  // When the result is due, the copy is dropped and the procedure is resolved anew.
  const Resolution found = lookup(&due);
  if (!due) return found;
  // What this resolution found, not a second lookup: a model dropping the
  // tree may make the call forget its resolutions at any moment.
  return ResolveProcedure(request);
}

void ZProcCall::ForgetResolution() const {
  // Both locals are declared before the guard and so destroyed after it: releasing the last
  // reference can tear down whole trees, which must not happen while lock_ is held.
  Resolution single;
  std::unique_ptr<StringHashMap<Resolution>> languages;
  const std::lock_guard<std::mutex> hold(lock_);
  resolved_ = false;
  released_ = true;
  single = std::exchange(procedure_, Resolution{});
  languages = std::move(per_language_);
}

void ZProcCall::GenerateOutput(GPageRequest& request) {
  GTraceScope trace(ThreadTracer(), "ZProcCall::GenerateOutput", "calling %.256s", proc_name_.c_str());
  // This local copy holds the procedure and its tree until the body has ended, whatever happens to
  // the stored resolution meanwhile.
  const Resolution call = GetProcedure(request);
  if (!call.procedure) ThrowAssertFailure("procedure!=NULL", kZprocSource, __LINE__);
  GProcedure& procedure = *call.procedure;
  procedure.CheckSanity();
  GProfileTimer timer(&procedure, &request.Link());
  const refptr<GScope> scope = procedure.CreateCallScope(request);
  // A uid is passed on only to a procedure that declares it; unlike the other arguments, an
  // undeclared one is no error.
  if (procedure.HasArg("uid")) {
    scope->SetVar("uid", ZenItem::String(GetAttributeText(kUid)).get(), true);
    trace.Printf("Argument 'uid' = '%s'", GetAttributeText(kUid).c_str());
  }
  for (const Argument& argument : arguments_) {
    const GStr& name = argument.node->GetName();
    if (!procedure.HasArg(name)) {
      ThrowError(GStr::Printf("Call to procedure '%.256s' with unknown argument '%.128s'.", procedure.GetName().c_str(),
                              name.c_str()));
    }
    ZenItem* value = argument.node->GetItem();
    if (argument.from_source) {
      // Source texts are expanded before the new scope is pushed, so they see the caller's
      // variables and not the arguments bound so far.
      const GStr text = Interpolate(request, value->GetCStr(), 0, true);
      scope->SetVar(name, ZenItem::String(text).get(), true);
      trace.Printf("Argument '%s' = '%s'", name.c_str(), text.c_str());
    } else {
      scope->SetVar(name, value, true);
      trace.Printf("Argument '%s' = (%s)%s", name.c_str(), value ? value->TypeName() : "undef",
                   value ? value->GetCStr().c_str() : "");
    }
  }
  // From here on names are looked up with the call scope in place, so asserts and their messages
  // can use the arguments.
  const GScopePusher push(&request.Scopes(), scope.get());
  for (const refptr<GProcArg>& arg : procedure.GetArgs()) {
    // An argument without a default must have been set by the call. The check runs in declaration
    // order together with the asserts, and the first failure ends the call.
    if (!arg->has_value && !scope->GetVar(arg->name, -1)) {
      ThrowError(GStr::Printf("call to procedure '%.128s' lacks required argument '%.128s'",
                              procedure.GetName().c_str(), arg->name.c_str()));
    }
    if (!arg->assert_text.IsEmpty() && !EvalBoolAttribute(arg->assert_text)) {
      ThrowSyntaxError(arg->msg.IsEmpty()
                           ? GStr::Printf("call to procedure '%.128s' fails assert '%.512s' for argument '%.128s'",
                                          procedure.GetName().c_str(), arg->assert_text.c_str(), arg->name.c_str())
                           : Interpolate(request, arg->msg, 0, false));
    }
  }
  if (GThreadState* state = GThreadState::Current(false)) {
    trace.Printf("Calling the procedure from %s", state->GetCallStack(false).c_str());
  }
  // Must be declared before the frame, which is given a pointer into its text.
  const GStr prefix = GStr::Printf("from %s call at ", procedure.GetName().c_str());
  const CallFrameGuard frame(prefix.c_str());
  // Tested last, so wrong arguments are reported even when the request can no longer continue.
  if (request.CanContinue()) procedure.GenerateOutput(request);
}
