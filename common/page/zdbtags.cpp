// The database tags zsql and ztransaction.
#include "common/page/zdbtags.h"


#include "common/base/errmsg.h"
#include "common/base/exceptions.h"
#include "common/base/md5.h"
#include "common/base/tracer.h"
#include "common/base/zendata.h"
#include "common/cache/cachehost.h"
#include "common/db/connmask.h"
#include "common/db/dbcontext.h"
#include "common/db/dbthread.h"
#include "common/db/dbtrans.h"
#include "common/page/pagerequest.h"
#include "common/page/pagethread.h"
#include "common/page/scope.h"
#include "common/page/sqlscope.h"
#include "platform/saturate.h"

namespace {

// The error level from which the database tags stop generating.
constexpr int kStopErrorLevel = 3;

// An attribute evaluated as a number, as an integer (saturated); fallback
// when the text is empty.
int IntAttribute(const ZTag& tag, size_t row, int fallback) {
  const GStr& text = tag.GetAttributeText(row);
  if (text.IsEmpty()) return fallback;
  // Saturation keeps a large value in range: 3000000000 becomes 2147483647 instead of overflowing
  // the conversion.
  return platform::SaturateToInt32(tag.EvalAttribute(text, ZEN_NUMBER)->AsDouble());
}

// An attribute's truth; false when the text is empty.
bool BoolAttribute(const ZTag& tag, size_t row) {
  const GStr& text = tag.GetAttributeText(row);
  return !text.IsEmpty() && tag.EvalBoolAttribute(text);
}

// Whether the request lets generation go on.
bool GoesOn(GPageRequest& request) {
  // An error level of 2 still lets generation go on; 3 stops it.
  return request.CanContinue() && request.GetErrorLevel() < kStopErrorLevel;
}

// Whether the client went away: not aborted, disconnects not ignored, and
// the output closed or a write failed.
bool ClientGone(GPageRequest& request) {
  GRequestLink& link = request.Link();
  // An aborted request does not count as a lost client; ZTransaction::GenerateOutput marks the
  // level as failed for an abort separately.
  if (link.IsAborted() || request.GetIgnoreClientDisconnect()) return false;
  return !link.IsConnected() || link.GetOutputError() != 0;
}

// Whether level matches what a ztransaction asks to join.
bool Matches(GDBTransaction& level, const GStr& context_name, const GStr& connection_string) {
  // With neither a name nor a connection string asked for, only a level without a parent matches,
  // so a level that joined another is passed over.
  if (context_name.IsEmpty() && connection_string.IsEmpty()) return level.GetParent() == nullptr;
  const GDBContext* context = level.RootContext();
  if (!context) return false;
  if (!context_name.IsEmpty() && context->GetName().EqualsNoCase(context_name.view())) return true;
  // Connection strings must be equal exactly, while context names above match in any case.
  return !connection_string.IsEmpty() && context->GetConnectionString() == connection_string;
}

}  // namespace

GPagePart* ZSql::Clone(GPagePart* parent, GPageTree* tree) const { return new ZSql(*this, parent, tree); }

void ZSql::Validate() {
  if (GetAttributeText(kQuery).IsEmpty()) ThrowError("required attribute 'query' missing");
  // Any text will do, "false" included: the author only has to state the choice.
  if (!GetAttributeText(kUseCurrentTransaction).IsEmpty()) return;
  // Looks through all ancestors, so a ztransaction several tags further out also makes the
  // attribute necessary.
  for (GPagePart* part = GetParent(); part; part = part->GetParent()) {
    if (dynamic_cast<ZTransaction*>(part)) {
      ThrowError("attribute 'use_current_transaction' requires a value within a ZTransaction");
    }
  }
}

void ZSql::GenerateOutput(GPageRequest& request) {
  GTraceScope trace(ThreadTracer(), "ZSql::GenerateOutput");
  if (!GoesOn(request)) return;
  // Values are spliced into the query as written: page authors escape them.
  const GStr query = Interpolate(request, GetAttributeText(kQuery), ZEN_ESCAPE_NONE, false);
  const GStr base_name = Interpolate(request, GetAttributeText(kBaseName), 0, false);
  const GStr context = Interpolate(request, GetAttributeText(kDBContext), 0, false);
  const bool use_table_names = BoolAttribute(*this, kUseTableNames);
  const bool use_current = BoolAttribute(*this, kUseCurrentTransaction);
  // The fallback -1 stands for an attribute that was not given.
  const int query_timeout = IntAttribute(*this, kQueryTimeout, -1);
  const int deadlock_mode = IntAttribute(*this, kDeadlockMode, -1);
  const GStr isolation = Interpolate(request, GetAttributeText(kIsolation), 0, false);
  const refptr<GSQLScope> scope =
      MakeScope<GSQLScope>(request, use_current, context.IsEmpty() ? nullptr : context.c_str(),
                           isolation.IsEmpty() ? nullptr : isolation.c_str(), query_timeout, deadlock_mode);
  SetIterParams(request, *scope);
  scope->SetStartRow(IntAttribute(*this, kStartRow, 1));
  // The attributes are evaluated before this push, so their variables resolve in the enclosing
  // scopes and not in the result's own columns.
  const GScopePusher push(&request.Scopes(), scope.get());
  // Checked again because evaluating the attributes may itself have raised the error level or
  // ended the request; the query is then not run.
  if (!GoesOn(request)) return;
  try {
    scope->Init(query, base_name, use_table_names, true);
    bool more = request.CanContinue() && scope->First();
    // The body also runs without a row while the counter is within the minimum. The maximum wins
    // over both rows and minimum: with a maximum of 2 the loop ends once the counter is 3. A
    // negative maximum sets no limit.
    while (GoesOn(request) && (more || scope->GetCounter() <= scope->GetMinRepeat()) &&
           !(scope->GetMaxRepeat() >= 0 && scope->GetCounter() > scope->GetMaxRepeat())) {
      const PassFrameGuard frame(nullptr, "zsql", scope->GetCounter());
      GPagePart::GenerateOutput(request);
      more = scope->Next();
    }
    scope->Flush(false);
  } catch (GFatalExc* error) {
    // The try encloses the whole loop, so an error in the query or in one pass ends the iteration
    // and skips the Flush.
    OfferError(request, error);
  }
  trace.Printf("Got %d records", scope->GetCounter() - 1);
}

GPagePart* ZTransaction::Clone(GPagePart* parent, GPageTree* tree) const {
  return new ZTransaction(*this, parent, tree);
}

void ZTransaction::GenerateOutput(GPageRequest& request) {
  GTraceScope trace(ThreadTracer(), "ZTransaction::GenerateOutput");
  bool use_current = BoolAttribute(*this, kUseCurrentTransaction);
  GStr context = Interpolate(request, GetAttributeText(kDBContext), 0, false);
  context.MakeLower();
  const GStr connection_string = Interpolate(request, GetAttributeText(kConnStr), 0, false);
  // Must be checked before the digest below is stored in context, after which both would be set
  // for every connection string.
  if (!context.IsEmpty() && !connection_string.IsEmpty()) {
    ThrowError("attributes dbcontext and connstr cannot both be set");
  }
  if (!connection_string.IsEmpty()) {
    GMD5 digest(connection_string.c_str(), static_cast<long>(connection_string.GetLength()));
    // The digest serves as the context name for a connection string, so equal strings lead to the
    // same name.
    context = digest.HexDigest();
  }
  const int query_timeout = IntAttribute(*this, kQueryTimeout, -1);
  const int deadlock_mode = IntAttribute(*this, kDeadlockMode, -1);
  const bool pooling_set = !GetAttributeText(kPooling).IsEmpty();
  const bool pooling = !pooling_set || EvalBoolAttribute(GetAttributeText(kPooling));

  GDBThreadLink* thread = GDBThreadLink::Current();
  GDBTransaction* match = nullptr;
  if (use_current && thread) {
    // Walks from the innermost level outwards and stops at the first match, so the nearest fitting
    // transaction is joined.
    for (GDBTransaction* level = thread->GetTransaction(); level && !match; level = level->GetPrevious()) {
      if (Matches(*level, context, connection_string)) match = level;
    }
    // Not an error: the code goes on to open a new level, as if joining had not been asked for.
    if (!match) trace.Printf("Found no matching transaction - ignoring use_current_transaction=true");
  }
  const GStr isolation = Interpolate(request, GetAttributeText(kIsolation), 0, false);
  if (!isolation.IsEmpty()) trace.Printf("isolation = '%.128s'", isolation.c_str());

  GDBTransaction* level = nullptr;
  if (match) {
    trace.Printf("Using current transaction");
    // Set on the matched level itself, before the joining level is begun on it.
    if (!isolation.IsEmpty()) match->SetIsolation(isolation);
    level = thread->BeginTransaction(match);
  } else if (thread) {
    level = thread->BeginTransaction2(context.IsEmpty() ? nullptr : context.c_str(), connection_string, isolation);
    // Done for a newly opened level only; a joined one is left as it is.
    if (level) level->SetMayWrite();
  }
  // Reached with null when the thread has no database link or no level could be begun. A
  // connection string goes into the message only with its passwords masked.
  if (!level) {
    if (!connection_string.IsEmpty()) {
      ThrowError(GStr::Printf("Could not start DB transaction for connection string '%s'",
                              MaskConnectionPasswords(connection_string).c_str()));
    }
    // No context of the name can be used: the error zsql raises for it.
    ThrowUnknownDBContext(context);
  }

  // The level is open from here on. An engine error falls through to the EndTransaction at the
  // bottom, while the catch-all ends the level itself before it rethrows.
  try {
    const GStr priority = Interpolate(request, GetAttributeText(kDeadlockPriority), 0, false);
    if (!priority.IsEmpty()) {
      trace.Printf("deadlock_priority = '%.128s'", priority.c_str());
      level->SetDeadlockPriority(priority);
    }
    // Both 0 and the fallback -1 leave the timeout untouched, whereas a deadlock mode of 0 is a
    // real setting and is applied below.
    if (query_timeout > 0) level->SetQueryTimeout(query_timeout);
    // Applied only when the attribute was given, so the default of true never overrides the
    // level's own mode.
    if (pooling_set) level->SetPoolMode(pooling ? 1 : 0);
    if (deadlock_mode >= 0) level->SetDeadlockMode(deadlock_mode);
    GPagePart::GenerateOutput(request);
  } catch (GFatalExc* error) {
    // The body's engine error is recorded and dropped; the level rolls back.
    GExcHolder drop(error);
    // The innermost level is asked for anew, since the body may have changed which one that is.
    if (GDBTransaction* innermost = thread->GetTransaction()) innermost->AddError();
    error->Handled();
    // An error that was already reported further in is not reported a second time.
    if (error->FirstReport()) request.HandleError(error, this);
  } catch (...) {
    level->AddError();
    thread->EndTransaction();
    throw;
  }
  // An abort or a high error level need not arrive as an exception, so both are checked here,
  // before the end of the level decides between commit and rollback.
  if (request.Link().IsAborted() || request.GetErrorLevel() >= kStopErrorLevel) level->AddError();
  // A transaction that already has errors will not commit anyway, so the lost client is reported
  // only when the root has none.
  if (ClientGone(request) && level->RootErrorCount() == 0) {
    refptr<GErrMsg> message = new GErrMsg('D', 30);
    // Built only to be passed to HandleError and never thrown, so control still reaches the
    // EndTransaction below.
    GExcHolder gone(new GTransExc(message.get(), true));
    gone->Handled();
    request.HandleError(gone.get(), this);
    level->AddError();
  }
  thread->EndTransaction();
}
