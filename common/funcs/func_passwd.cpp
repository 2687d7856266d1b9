// The password built-ins: passwd_hash makes a password text in one of the
// stored forms the identity table keeps, passwd_check checks a user's
// password against the stored text and slows down repeated failures.
#include <algorithm>
#include <cmath>

#include "common/base/blowfish.h"
#include "common/base/cryptcontext.h"
#include "common/base/enginelink.h"
#include "common/base/threadstate.h"
#include "common/base/tracer.h"
#include "common/cache/c_ident.h"
#include "common/cache/cachehost.h"
#include "common/funcs/funcframe.h"
#include "common/funcs/funcshost.h"
#include "common/funcs/functables.h"
#include "common/page/pagethread.h"
#include "common/request/rates.h"
#include "common/request/requesthost.h"
#include "platform/perfcounter.h"

namespace {

// The time budget of a bcrypt hash, in milliseconds.
constexpr int kPasswdMinBudgetMs = 50;
constexpr int kPasswdMaxBudgetMs = 120000;
// The failure rates of passwd_check: their context, their period (seconds)
// and the limit without a third argument.
constexpr char kPasswdRateContext[] = "sys::passwd_check";
constexpr int kPasswdRatePeriod = 300;
constexpr int kPasswdDefaultLimit = 5;
// The delay of the rate of all failures, and the bounds of the delays of a
// user name's and a host's rates (seconds).
constexpr int kPasswdGlobalDelayMs = 1000;
constexpr double kPasswdMinDelay = 1;
constexpr double kPasswdMaxDelay = 5;

// The bcrypt form with a cost chosen so that the hash takes about budget_ms
// on this machine, by the engine's measured speed; the speed the hash
// achieved raises the measured one.
GStr BCryptForm(const char* password, int budget_ms) {
  budget_ms = std::clamp(budget_ms, kPasswdMinBudgetMs, kPasswdMaxBudgetMs);
  GFuncsHost* host = GFuncsHost::Get();
  const double speed = host ? host->GetBcryptSpeed() : 0;
  // A speed not measured yet asks for the least cost rather than log2(0).
  const double target = std::max(1.0, std::floor(speed * budget_ms / 1000));
  const int cost = std::clamp(static_cast<int>(std::ceil(8 * std::log2(target))), Blowfish::kMinCost,
                              Blowfish::kMaxCost);
  unsigned char salt[Blowfish::kSaltSize];
  CryptContext random;
  random.GenRandom(sizeof salt, salt);
  Blowfish blowfish;
  const int64_t start = platform::QueryPerformanceCounter();
  const GStr text = blowfish.BCryptHash(password, salt, cost);
  // A hash faster than the counter's resolution counts as one tick.
  const int64_t ticks = std::max<int64_t>(1, platform::QueryPerformanceCounter() - start);
  const int64_t frequency = platform::QueryPerformanceFrequency();
  if (host && frequency > 0) {
    const double rounds = std::trunc(std::exp2(cost / 8.0));
    host->RaiseBcryptSpeed(std::floor(rounds / (static_cast<double>(ticks) / static_cast<double>(frequency))));
  }
  return text;
}

// passwd_hash(password): the suffixed MD5 form.
bool PasswdHashSuffixed(ZenItem& result, ZenItem& args) {
  const GStr text = SuffixedPasswordForm(FuncArgText(args, 0).c_str());
  result.SetString(text.c_str(), static_cast<long>(text.GetLength()));
  return true;
}

// passwd_hash(password, salted): the salted MD5 form with 4 salt bytes of
// the system's random generator when salted is true, else the suffixed
// form.
bool PasswdHashSalted(ZenItem& result, ZenItem& args) {
  if (!FuncArgBool(args, 1)) return PasswdHashSuffixed(result, args);
  unsigned char salt[kSaltedPasswordSalt];
  CryptContext random;
  random.GenRandom(sizeof salt, salt);
  const GStr text = SaltedPasswordForm(FuncArgText(args, 0).c_str(), salt);
  result.SetString(text.c_str(), static_cast<long>(text.GetLength()));
  return true;
}

// passwd_hash(password, ms): the bcrypt form worth about ms milliseconds
// (50 to 120000); a budget below 1 (or no number) gives the suffixed form.
bool PasswdHashTimed(ZenItem& result, ZenItem& args) {
  const int32_t budget_ms = FuncArgInt(args, 1);
  if (budget_ms < 1) return PasswdHashSuffixed(result, args);
  const GStr text = BCryptForm(FuncArgText(args, 0).c_str(), budget_ms);
  result.SetString(text.c_str(), static_cast<long>(text.GetLength()));
  return true;
}

// Counts one failure in the rate of name and returns the rate.
double CountPasswdFailure(Rates& rates, const GStr& name) {
  return rates.Update(kPasswdRateContext, name, kPasswdRatePeriod, 1, true)->GetRate();
}

// The delays after a failed check: the rate of all failures, of the user
// name and of the client's host are counted in turn, each followed by its
// delay when it exceeds limit. The sleeps go through the engine, which ends
// them early when the client goes or the engine restarts.
void DelayPasswdFailure(GTraceScope& trace, const GStr& user, int32_t limit) {
  GRequestHost* host = GRequestHost::Get();
  GEngineLink* engine = GEngineLink::Get();
  if (!host || !engine) return;
  GThreadState* thread = GThreadState::Current(false);
  GRequestLink* request = thread ? thread->GetRequestLink() : nullptr;
  Rates& rates = host->GetRates();
  const double global = CountPasswdFailure(rates, "*");
  if (global > limit) {
    trace.Printf("Global calling rate is %.3lf / 5 minutes - adding a one-second delay", global);
    engine->Sleep(kPasswdGlobalDelayMs, request);
  }
  const GStr names[] = {"username=" + user, "hostname=" + (request ? request->GetRemoteHost() : GStr())};
  for (const GStr& name : names) {
    const double rate = CountPasswdFailure(rates, name);
    if (rate <= limit) continue;
    const double delay = std::clamp(rate - limit, kPasswdMinDelay, kPasswdMaxDelay);
    trace.Printf("Calling rate for %s is %.3lf / 5 minutes - adding %.1lf second delay", name.c_str(), rate, delay);
    engine->Sleep(static_cast<int>(std::lround(delay * 1000)), request);
  }
}

// passwd_check(user, password[, limit]): the identity's id when password
// matches the stored password of the identity user names (a login of type
// "user", or an id), else 0 after the failure delays (none when limit, 5
// by default, is 0 or less).
bool PasswdCheckValue(ZenItem& result, ZenItem& args) {
  const ZenItem& user = FuncArg(args, 0);
  const GStr user_text = user.GetCStr();
  GTraceScope trace(ThreadTracer(), "passwd_check", "uid/username=(%s)%s", user.TypeName(), user_text.c_str());
  result.SetNumber(0);
  const int32_t limit = args.GetData()->ListCount() > 2 ? FuncArgInt(args, 2) : kPasswdDefaultLimit;
  const refptr<GCIdentity> identities = IdentityObject();
  if (!identities) RaiseTableNotFound("passwd_check", "ident");
  identities->Refresh();
  if (GPageThreadLink* thread = GPageThreadLink::Current(false)) thread->UsesCachedObject("ident");
  const refptr<IdentityNode> identity = user.Type() == ZEN_STRING ? identities->FindByLogin(user_text.c_str(), "user")
                                                                  : identities->Find(FuncArgInt(args, 0));
  if (identity && identity->CheckPassword(FuncArgText(args, 1).c_str())) {
    result.SetNumber(identity->GetId());
    return true;
  }
  if (limit > 0) DelayPasswdFailure(trace, user_text, limit);
  return true;
}

}  // namespace

const FuncTableRow kPasswdFunctions[] = {
    {"passwd_hash", PasswdHashSuffixed, 1, {ZEN_STRING}},
    {"passwd_hash", PasswdHashSalted, 2, {ZEN_STRING, ZEN_BOOL}},
    {"passwd_hash", PasswdHashTimed, 2, {ZEN_STRING, ZEN_NUMBER}},
    {"passwd_check", PasswdCheckValue, 2, {ZEN_STRING, ZEN_STRING}},
    {"passwd_check", PasswdCheckValue, 3, {ZEN_STRING, ZEN_STRING, ZEN_NUMBER}},
    {"passwd_check", PasswdCheckValue, 2, {ZEN_NUMBER, ZEN_STRING}},
    {"passwd_check", PasswdCheckValue, 3, {ZEN_NUMBER, ZEN_STRING, ZEN_NUMBER}},
    {nullptr, nullptr, 0, {}},
};
