// zeval 'expr' [name=value...]: evaluates an expression as a page would, with
// the general built-ins, and prints its value ("<type>: <text>") or its exact
// error with the failing text marked, as plain text. Each name=value is evaluated first, as the
// assignment it reads as, so a value is itself an expression (x=5, s='text', l=[1,2]).
// An error names the argument that failed ("zeval argument N"). --help
// prints the usage; any other word of the form --name is an unknown option
// (an expression that begins so goes in parentheses). Exits 0 for a value,
// 1 for an error, 2 for a bad call.
#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>

#include "common/base/exceptions.h"
#include "common/host/thread.h"
#include "platform/charclass.h"
#include "tools/terminal_text.h"
#include "tools/zeval_session.h"

namespace {

constexpr const char* kUsage =
    "usage: zeval 'expr' [name=value...]\n"
    "  expr        the expression, evaluated with the general built-ins\n"
    "  name=value  an assignment evaluated first (x=5, s='text', l=[1,2])\n"
    "Prints \"<type>: <text>\"; exits 0 for a value, 1 for an error, 2 for a bad call.\n";

// Whether the word is an option's: "--" and a letter, then letters,
// digits and hyphens only ("--x" but not "--x + 1").
bool IsOptionWord(std::string_view word) {
  if (word.size() < 3 || word.substr(0, 2) != "--" || !charclass::IsAlpha(word[2])) return false;
  return std::all_of(word.begin() + 2, word.end(),
                     [](char c) { return charclass::IsAlnum(c) || c == '-'; });
}

// Names the argument the thread evaluates next, as an error's position.
void NameArgument(int index) {
  GThread::Current(true)->SetStatusText(GStr::Printf("zeval argument %d", index));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  for (int i = 1; i < argc; ++i) {
    if (!IsOptionWord(argv[i])) continue;
    std::fprintf(stderr, "zeval: unknown option '%s'\n", argv[i]);
    std::fputs(kUsage, stderr);
    return 2;
  }
  try {
    const ZEvalHost host;
    ZEvalSession session;
    for (int i = 2; i < argc; ++i) {
      NameArgument(i);
      const GStr outcome = session.Evaluate(argv[i]);
      if (session.Failed()) {
        std::fprintf(stderr, "%s: %s\n", argv[i], TerminalText(outcome.view()).c_str());
        return 2;
      }
    }
    NameArgument(1);
    const GStr outcome = session.Evaluate(argv[1]);
    if (!session.Failed()) {
      std::printf("%s\n", outcome.c_str());
      return 0;
    }
    std::printf("%s\n", TerminalText(outcome.view()).c_str());
    return 1;
  } catch (GFatalExc* e) {
    GExcHolder hold(e);
    e->Handled();
    std::fprintf(stderr, "%s\n", TerminalText(e->GetText().view()).c_str());
    return 1;
  }
}
