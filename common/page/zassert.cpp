// zassert: the severities, the coded error of a failed condition and what
// the request does with it.
#include "common/page/zassert.h"

#include "common/base/errmsg.h"
#include "common/base/exceptions.h"
#include "common/cache/c_translation.h"
#include "common/page/pagerequest.h"
#include "common/page/pagetree.h"

namespace {

// A severity word and whether it means an error (else a warning).
struct SeverityRow {
  const char* word;
  bool error;
};

constexpr SeverityRow kSeverities[] = {
    {"error", true}, {"err", true}, {"3", true}, {"warning", false}, {"warn", false}, {"2", false},
};

// The translation store's entry of the message.
constexpr char kMessageEntry[] = "msg";

// The codes of a failed assertion and of a warning.
constexpr int kAssertFailed = 2;
constexpr int kWarning = 5;

}  // namespace

GPagePart* ZAssert::Clone(GPagePart* parent, GPageTree* tree) const { return new ZAssert(*this, parent, tree); }

void ZAssert::Validate() {
  if (GetAttributeText(kCondition).IsEmpty()) ThrowError("required attribute 'cond' is missing");
}

void ZAssert::GenerateOutput(GPageRequest& request) {
  if (EvalBoolAttribute(GetAttributeText(kCondition))) return;
  // The severity is evaluated after the condition has failed, so an invalid one goes unnoticed
  // while the condition holds.
  const GStr severity = Interpolate(request, GetAttributeText(kSeverity), 0, false);
  const SeverityRow* row = nullptr;
  for (const SeverityRow& candidate : kSeverities) {
    if (severity == candidate.word) row = &candidate;
  }
  if (!row) {
    // The row is dereferenced just below, so this call must not return.
    ThrowError(GStr::Printf("severity='%s' is not valid! Must be either 'error' or 'warning'", severity.c_str()));
  }
  refptr<GErrMsg> message = new GErrMsg('Z', row->error ? kAssertFailed : kWarning);
  // The test is on the attribute as written: a message whose expression evaluates to nothing still
  // counts as given. Without one, the error carries the condition's source text, the page name and
  // the line.
  if (!GetAttributeText(kMessage).IsEmpty()) {
    message->SetParam("msg", Interpolate(request, GetAttributeText(kMessage), 0, false));
  } else {
    message->SetParam("cond", GetAttributeText(kCondition));
    message->SetParam("file", GetTree() ? GetTree()->GetPageName() : GStr());
    message->SetParamInt("line", GetBeginLine());
  }
  const bool has_body = !GetChildren().empty() || !GetText().IsEmpty();
  // Nothing below runs for an error without a body; the caller receives the exception.
  if (!has_body && row->error) throw new GFatalExc(message.get(), true);
  // The body is generated before the request handles the error. With a body, severity "3" gives
  // code 2, the body, HandleError and then Abort; "2" gives code 5 and the same steps without
  // Abort.
  if (has_body) GPagePart::GenerateOutput(request);
  GExcHolder failed(new GFatalExc(message.get(), true));
  failed->Handled();
  request.HandleError(failed.get(), this);
  if (has_body && row->error) request.Abort(false, false);
}

int ZAssert::RegisterUids(const GStr& page, GCTranslation& translation) {
  const int changed = ZTag::RegisterUids(page, translation);
  // Without a uid the message is not registered, and the base class's count is returned unchanged.
  if (GetAttributeText(kUid).IsEmpty()) return changed;
  const refptr<TranslationNode> node = RegisterNode(page, translation);
  RegisterText(*node, kMessageEntry, GetAttributeText(kMessage));
  return changed;
}

void ZAssert::ApplyTranslations(const GStr& page, const char* language, GCTranslation& translation) {
  // When the node or its "msg" entry is not found, the message keeps its present text; the base
  // class's translations are applied either way.
  if (const refptr<TranslationNode> node = FindTranslation(page, language, translation)) {
    if (const refptr<TranslationAttribute> entry = node->FindAttribute(kMessageEntry, false)) {
      SetAttributeText(kMessage, entry->GetText());
    }
  }
  ZTag::ApplyTranslations(page, language, translation);
}
