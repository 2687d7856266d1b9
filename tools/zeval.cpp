// zeval 'expr' [name=value...]: evaluates an expression as a page would, with
// the general built-ins, and prints its value ("<type>: <text>") or its exact
// error with the failing text marked. Each name=value is evaluated first, as the assignment it
// reads as, so a value is itself an expression (x=5, s='text', l=[1,2]).
// Exits 0 for a value, 1 for an error, 2 for a bad call.
#include <cstdio>

#include "common/base/exceptions.h"
#include "tools/zeval_session.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: zeval 'expr' [name=value...]\n");
    return 2;
  }
  try {
    const ZEvalHost host;
    ZEvalSession session;
    for (int i = 2; i < argc; ++i) {
      const GStr outcome = session.Evaluate(argv[i]);
      if (session.Failed()) {
        std::fprintf(stderr, "%s: %s\n", argv[i], outcome.c_str());
        return 2;
      }
    }
    const GStr outcome = session.Evaluate(argv[1]);
    std::printf("%s\n", outcome.c_str());
    return session.Failed() ? 1 : 0;
  } catch (GFatalExc* e) {
    GExcHolder hold(e);
    e->Handled();
    std::fprintf(stderr, "%s\n", e->GetText().c_str());
    return 1;
  }
}
