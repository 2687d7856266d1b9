// ZenRegexp: the compiled regular expression a regexp value holds, over the
// 8-bit PCRE library, with the process's character tables. Patterns are
// compiled to machine code (PCRE's JIT) whose backtracking lives on a stack
// of its own per thread, so that a search goes as deep as PHP's does; a
// match limit and that stack's size make a hostile pattern fail with a
// regexp error (S050) instead of running for ever or exhausting memory.
// What PCRE compiled is never changed afterwards: copies of a regexp share
// it, and each thread keeps the patterns it compiled last, so that a page
// making the same regexp on every pass compiles it once.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "common/base/gstr.h"
#include "common/base/refptr.h"

class GErrMsg;
struct real_pcre;
struct pcre_extra;

// PCRE's character tables that every pattern is compiled with, built once
// on first use and never freed: each compiled pattern keeps a pointer to
// them, and patterns outlive engine objects (a thread's context keeps its
// SQL-analysis patterns for the thread's life). The process never changes
// its locale, so they are those of the "C" locale.
const unsigned char* GetRegexTables();

class ZenRegexp {
 public:
  // Search limits of one match: the backtracking steps (PHP's
  // pcre.backtrack_limit), and the nesting a search on the thread's own
  // stack may reach, for a pattern the JIT could not compile (the
  // interpreter then recurses on the C stack, about 500 bytes a level).
  static constexpr unsigned long kMatchLimit = 1000000;
  static constexpr unsigned long kMatchRecursionLimit = 4000;
  // The most bytes the JIT's stack of one thread may take: some 32 bytes a
  // turn of a repeated group, so `(a|b)*` goes 130,000 turns deep (PHP's
  // pcre.recursion_limit is 100,000). It is reserved when the thread first
  // matches and filled only as deep as its searches go.
  static constexpr size_t kJitStackBytes = size_t{4} << 20;

  // Empty pattern and flags, nothing compiled.
  ZenRegexp() = default;
  // Takes other's pattern and flags and what was compiled of them; a copy of
  // a regexp with nothing compiled compiles them (S050 on failure).
  ZenRegexp(const ZenRegexp& other);
  ZenRegexp& operator=(const ZenRegexp&) = delete;
  ~ZenRegexp() { Destroy(); }

  // Compiles pattern with the flag letters (either case, anywhere): i
  // caseless, s dot-all, x extended, m multi-line, u ungreedy; g sets the
  // global flag, which only the matching built-ins read. Other characters
  // are ignored. A pattern that does not compile raises S050 with the
  // parameters "regexp", "errpos" and "error"; given failure, it is put
  // there instead (nothing raised) and nothing is compiled.
  void Compile(const GStr& pattern, const GStr& flags, refptr<GErrMsg>* failure = nullptr);

  // The most patterns a thread keeps compiled for Compile to take again.
  static constexpr size_t kKeptPerThread = 32;

  // PCRE's answer to an information request about the compiled pattern
  // (PCRE_INFO_...); 0 when nothing is compiled or PCRE does not answer.
  // Answers wider than an int are clamped; pointer answers give 0.
  int FullInfo(int what) const;

  // Lets go of the compiled pattern and both texts.
  void Destroy();

  const GStr& GetPattern() const { return pattern_; }
  const GStr& GetFlags() const { return flags_; }
  bool IsGlobal() const { return global_ != 0; }
  bool IsCompiled() const { return compiled_ != nullptr; }
  // Whether this regexp and other hold one compiled pattern.
  bool SharesCompiled(const ZenRegexp& other) const { return compiled_ && compiled_ == other.compiled_; }

  // Searches subject from byte start. offsets receives the start and end of
  // the whole match and of each capture group (-1 for a group that did not
  // take part); returns the number of pairs set, 0 for no match or when
  // nothing is compiled. A subject from start that lacks a character every
  // match must hold is no match at once. A search that exceeds the match
  // limit or the depth its stack holds, or that PCRE rejects, raises S050.
  // Safe to call from several threads.
  int Match(const GStr& subject, int start, std::vector<int>& offsets) const;

 private:
  class Compiled;
  class ThreadKept;

  GStr pattern_;
  GStr flags_;
  std::shared_ptr<const Compiled> compiled_;
  unsigned char global_ = 0;
};
