// The engine object's sysinfo pages of its own state: the thread contexts
// (with the cancel of a thread's request), the database contexts (with
// their flush), both acting only for a POST with the form's token; the COM
// entities; and the hand-over to the DNS cache's and
// the statistics graphs' pages. Every text that comes from outside the page
// is escaped.
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "common/base/strutil_escape.h"
#include "common/base/tracer.h"
#include "common/cache/sysinfo_page.h"
#include "common/com/comentity.h"
#include "common/db/dbcontext.h"
#include "common/host/dnscache.h"
#include "common/host/global.h"
#include "common/host/thread.h"
#include "common/request/actionguard.h"
#include "common/request/httpreq.h"
#include "platform/charclass.h"

namespace {

// The style of the threads page: the sysinfo tables' style, its cells
// aligned at the top.
constexpr char kThreadsStyle[] =
    "<style>\n"
    "table { border-collapse: collapse; }\n"
    "th { background-color: #d0d0e0; border: 1px solid #909090; font: bold 9pt Arial; }\n"
    "td { border: 1px solid #909090; font: normal 9pt Arial; padding-left: 6px; padding-right: 6px; "
    "vertical-align: top; }\n"
    "</style>\n"
    "</head>\n"
    "<body bgcolor=\"#ffffff\">";

// The value of the request variable, or null.
refptr<ZenItem> InputValue(GHttpRequest& request, const char* name) {
  return request.Variables().FindVariable(name);
}

// Whether the request variable holds "true" (any case).
bool InputIsTrue(GHttpRequest& request, const char* name) {
  // A variable that is missing counts as false, the same as one holding other text.
  const refptr<ZenItem> value = InputValue(request, name);
  return value && value->GetCStr().EqualsNoCase("true");
}

// A thread id written in decimal; false for anything else.
bool ParseThreadId(const GStr& text, long* id) {
  // The first character must be a digit because strtol would also take leading blanks and a sign:
  // " 12", "+5" and "-5" are all turned away here.
  if (text.IsEmpty() || !charclass::IsDigit(text[0])) return false;
  char* end = nullptr;
  // strtol sets errno on overflow but never clears it, so a value left by an earlier call would
  // make a good number look out of range.
  errno = 0;
  *id = std::strtol(text.c_str(), &end, 10);
  // "12x" fails because end stops at the x, and a number too big for long fails through errno. The
  // output is written even then, so callers use it only on true.
  return errno == 0 && *end == '\0';
}

// The heading of an engine page: "<a href=base/sysinfo>Sysinfo</a>: title".
GStr Heading(GHttpRequest& request, const char* title) {
  // The script name is escaped but title goes in as it stands, so callers pass fixed text that is
  // already valid HTML.
  return GStr::Printf("<h1><a href=\"%s/sysinfo\">Sysinfo</a>: %s</h1>\n",
                      HtmlEscapeText(request.GetScriptName()).c_str(), title);
}

}  // namespace

// Handles a cancel first and answers it with a redirect before any page text is written. Without a
// cancel that may be carried out, it writes the table, one row per entry of _threads.
void GGlobal::DisplayThreads(GHttpRequest& request) {
  GTraceScope trace(ThreadTracer(), "GGlobal::DisplayThreads");
  const refptr<ZenItem> cancel = InputValue(request, "input::cancel");
  if (cancel && MayCarryOutAction(request)) {
    long thread_id = 0;
    if (ParseThreadId(cancel->GetCStr(), &thread_id)) {
      refptr<GHttpRequest> victim;
      {
        // The lock covers only the search. The reference in victim keeps the request alive
        // afterwards, so Abort runs without _threadcs held.
        std::lock_guard<std::recursive_mutex> hold(_threadcs);
        _threads.ForEach([&](uint32_t, const refptr<GThread>& context) {
          // The first matching context that has a request wins; a match without one leaves victim
          // null and the walk goes on.
          if (!victim && context && context->GetThreadId() == thread_id) victim = context->GetExistingRequest();
        });
      }
      // The page's own request is not cancelled: it answers with the redirect.
      if (victim && victim.get() != &request) {
        trace.Printf("Cancelling thread %lX", static_cast<unsigned long>(thread_id));
        victim->Abort(false, true);
      }
    }
    // Sent whether or not a request was found, so reloading the resulting page does not post the
    // cancel again.
    request.Redirect(request.GetScriptName() + "/sysinfo/threads");
    return;
  }
  const GStr token_input = FormTokenInput(request);
  request.HttpOK("200 OK", "Content-Type: text/html");
  request.WriteText(GStr("<html><head><title>Sysinfo: Threads</title>\n") + kThreadsStyle + Heading(request, "Threads"));
  // These counts are taken before the lock for the walk below, so they can differ from the rows
  // when threads come or go in between.
  request.WriteText(GStr::Printf("Hash has %d entries in %d buckets.<br>\n", static_cast<int>(GetThreadCount()),
                                 static_cast<int>(GetThreadBuckets())));
  request.WriteText("<table cellspacing=\"0\" cellpadding=\"2\">\n"
                    "<tr><th>Id</th><th>User</th><th>Request</th><th>Since</th></tr>\n");
  {
    std::lock_guard<std::recursive_mutex> hold(_threadcs);
    _threads.ForEach([&](uint32_t id, const refptr<GThread>& context) {
      // Ids are shown in hexadecimal, but the cancel variable is read as decimal: thread 4660
      // appears as 1234 and is cancelled by posting 4660.
      GStr row = GStr::Printf("<tr><td>%4X</td>", static_cast<unsigned>(id));
      if (context) {
        trace.Printf("Displaying thread %lX", static_cast<unsigned long>(id));
        row += context->Display(request, token_input);
      } else {
        row += "<td>&nbsp;</td><td>(null)</td>";
      }
      request.WriteText(row + "</tr>\n");
      request.Flush(false, false);
    });
  }
  request.WriteText("</table>\n<hr></body></html>\n");
}

// A flush is carried out within the same request and the page then shows what is there afterwards;
// unlike the threads page, it does not redirect.
void GGlobal::DisplayDatabases(GHttpRequest& request) {
  GTraceScope trace(ThreadTracer(), "GGlobal::DisplayDatabases");
  request.HttpOK("200 OK", "Content-Type: text/html");
  if (InputIsTrue(request, "input::flush") && MayCarryOutAction(request)) {
    trace.Printf("Flushing all database contexts");
    // The engine mutex is taken before _db_contexts_lock, here and in the listing below. Keep that
    // order, since taking them the other way round could deadlock.
    GMutex::GLock hold(*this, kMutexTimeoutMs);
    if (!hold.GetHandle()) ThrowMutexTimeout(kSourceName, __LINE__);
    std::lock_guard<std::mutex> guard(_db_contexts_lock);
    // This lets go of the engine's own references only; code that still holds a context keeps it
    // alive.
    _default_dbcontext = nullptr;
    if (_dbcontexts) _dbcontexts->Clear();
  }
  const refptr<GDBContext> default_context = GetDBContext(nullptr, GStr(), false);
  // References are copied out under the locks, so the checks and the output below run with neither
  // lock held and the contexts cannot vanish meanwhile.
  std::vector<refptr<GDBContext>> named;
  size_t buckets = 0;
  {
    GMutex::GLock hold(*this, kMutexTimeoutMs);
    if (!hold.GetHandle()) ThrowMutexTimeout(kSourceName, __LINE__);
    std::lock_guard<std::mutex> guard(_db_contexts_lock);
    // The map can be null, as Reset drops it; named then stays empty and the page leaves out the
    // hash line.
    if (_dbcontexts) {
      _dbcontexts->ForEach([&](const GStr&, const refptr<GDBContext>& context) { named.push_back(context); });
      buckets = _dbcontexts->BucketCount();
    }
  }
  GStr head = GStr("<html><head><title>Sysinfo: Database Contexts</title>\n") + kSysinfoStyle +
              Heading(request, "Database Contexts");
  head += GStr::Printf("Default: '%s'<br>\n", HtmlEscapeText(_default_context).c_str());
  if (!named.empty()) {
    head += GStr::Printf("Hash has %d entries in %d buckets.<p>\n\n", static_cast<int>(named.size()),
                         static_cast<int>(buckets));
  }
  // The form posts back to this page's own URL. Its hidden flush field is what the check for
  // input::flush reads, and the token input lets the post pass MayCarryOutAction.
  head += GStr::Printf("<form method=\"post\" action=\"%s\">\n%s<input type=\"hidden\" name=\"flush\" "
                       "value=\"true\"><input type=\"submit\" value=\"Flush all contexts now!\">\n</form>\n\n",
                       HtmlEscapeText(request.GetURL(false)).c_str(), FormTokenInput(request).c_str());
  request.WriteText(head);
  if (default_context) {
    default_context->CheckSanity();
    default_context->Display(&request, 0);
  }
  int index = 0;
  // The default context has index 0 and the named ones count from 1, so two named contexts are
  // displayed as 1 and 2.
  for (const refptr<GDBContext>& context : named) {
    request.Flush(false, false);
    context->CheckSanity();
    context->Display(&request, ++index);
  }
  request.WriteText("<hr></body></html>\n");
}

// The page is built as one string under the engine mutex and written after its release, so a slow
// client does not hold up the engine.
void GGlobal::DisplayCOMCache(GHttpRequest& request) {
  GTraceScope trace(ThreadTracer(), "GGlobal::DisplayCOMCache");
  request.HttpOK("200 OK", "Content-Type: text/html");
  GStr page = "<html><head><title>Sysinfo: COM Entities</title></head>\n<body bgcolor=\"#ffffff\">" +
              Heading(request, "COM Entities");
  {
    GMutex::GLock hold(*this, kMutexTimeoutMs);
    if (!hold.GetHandle()) ThrowMutexTimeout(kSourceName, __LINE__);
    if (_com_entities.Count() > 0) {
      page += GStr::Printf("Hash has %d entries in %d buckets.<p>\n\n<pre>\n", static_cast<int>(_com_entities.Count()),
                           static_cast<int>(_com_entities.BucketCount()));
      _com_entities.ForEach([&](const GStr& key, const refptr<GComEntity>& entity) {
        // Keys are stored in upper case, hence the comparison without case. An entity named
        // Mail.Sender prints its summary under MAIL.SENDER, while a second key MAILER for it gives
        // just a "points to" line.
        if (key.EqualsNoCase(entity->GetName().view())) {
          page += HtmlEscapeText(entity->Summary(GetNow()));
        } else {
          page += GStr::Printf("    '%s' points to %s\n", HtmlEscapeText(key).c_str(),
                               HtmlEscapeText(entity->GetName()).c_str());
        }
      });
      page += "--END--\n</pre>\n";
    }
  }
  request.WriteText(page + "<hr></body></html>\n");
}

// The first entity stored under a key stays: adding the same key again, in whatever case, changes
// nothing. The mutex makes the lookup and the insertion one step.
void GGlobal::AddCOMEntity(const GStr& key, const refptr<GComEntity>& entity) {
  GStr upper = key;
  upper.MakeUpper();
  GMutex::GLock hold(*this, kMutexTimeoutMs);
  if (!hold.GetHandle()) ThrowMutexTimeout(kSourceName, __LINE__);
  if (!_com_entities.Find(upper.view())) _com_entities.Set(upper, entity);
}

void GGlobal::DisplayDNSCache(GHttpRequest& request) {
  if (_dnscache) _dnscache->Display(request);
}
