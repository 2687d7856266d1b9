// The temporary-file built-ins as pages call them, in a temporary directory
// of the test's own ($TMPDIR): unique names, appending, reading, digests,
// names outside the directory, the trace scopes, and the cleanup of old
// files that must never reach beyond the directory's own regular files.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/base/sysutil.h"
#include "common/base/tracer.h"
#include "common/host/global.h"
#include "tests/lib/zlib_fixture.h"
#include "tests/page/page_runner.h"
#include "tests/temp_dir.h"

namespace testing_support {
namespace {

namespace fs = std::filesystem;

// Each test gets a fixture with a TMPDIR of its own under base_. temp_ is the directory the
// library derives from it, not base_ itself, and the tests rely on that: a file written directly
// in base_ counts as outside the temporary directory.
class TmpfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied into a string because a later setenv may invalidate the pointer that
    // getenv returns.
    if (const char* old = std::getenv("TMPDIR")) saved_tmpdir_ = old;
    setenv("TMPDIR", base_.path().c_str(), 1);
    // This has to come after setenv, since the directory is derived from TMPDIR.
    temp_ = GetTempDir(nullptr).c_str();
  }
  void TearDown() override {
    // An empty saved value stands for "was not set", so the variable is removed rather than set to
    // an empty string.
    if (saved_tmpdir_.empty()) {
      unsetenv("TMPDIR");
    } else {
      setenv("TMPDIR", saved_tmpdir_.c_str(), 1);
    }
  }

  // Gives either the error code or the page's output as one string, so a case table can expect
  // "R014" and "truefalse" in the same column.
  std::string Run(const std::string& page) { return runner_.RunText(page).CodeOrOutput(); }

  // Sets a file's access and modification times (seconds since 1970)
  // without following a link.
  static void SetTimes(const std::string& path, int64_t atime, int64_t mtime) {
    const timespec times[2] = {{static_cast<time_t>(atime), 0}, {static_cast<time_t>(mtime), 0}};
    // A fatal assertion in a helper returns from the helper only; the calling test goes on with
    // its next step.
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  }

  TempDir base_{"fennor_tmpfile_"};
  std::string saved_tmpdir_;
  std::string temp_;  // the effective temporary directory
  // Built before SetUp runs, so before TMPDIR is changed; the tests need pages to find the
  // directory later than that.
  PageRunner runner_;
};

TEST_F(TmpfileTest, CreateMakesAUniqueFileNamedAfterTheLastPartOfTheBaseName) {
  struct Case {
    const char* base;
    const char* kept;
  };
  // Both separators end a directory part, whichever comes last: "a/b\c.txt" keeps only "c.txt".
  const Case cases[] = {
      {"report.csv", "report.csv"},
      {"dir/sub/report.csv", "report.csv"},
      {"dir\\sub\\r.txt", "r.txt"},
      {"a/b\\c.txt", "c.txt"},
  };
  for (const Case& c : cases) {
    // The base name travels as a page variable, so its backslashes need no escaping in the page's
    // own string syntax.
    PageInput input;
    input.variables.push_back({"base", c.base});
    const std::string name = runner_.RunText("${tmpfile_create(base, 'data')}", input).CodeOrOutput();
    // Only dots are escaped, so a new base name with other regex characters needs more than this.
    // For "report.csv" the pattern ends in "report\.csv[0-9A-F]{3}", and as regex_match covers the
    // whole string, exactly three digits must follow the kept name.
    const std::regex expected(std::regex_replace(temp_, std::regex("[.]"), "\\.") + "/" +
                              std::regex_replace(c.kept, std::regex("[.]"), "\\.") + "[0-9A-F]{3}");
    EXPECT_TRUE(std::regex_match(name, expected)) << name << " for " << c.base;
    EXPECT_EQ(ReadFile(name), "data") << name;
  }
}

TEST_F(TmpfileTest, NamesAreCheckedAgainstTheTemporaryDirectoryWithCase) {
  WriteFile(temp_ + "/kept.txt", "0123456789");
  std::string variant = temp_;
  // Upper-cases one letter to get a path that differs from the real one in case only. The path
  // must contain a lower-case letter, otherwise find_last_of gives npos and the index below is out
  // of range.
  const size_t letter = variant.find_last_of("abcdefghijklmnopqrstuvwxyz");
  variant[letter] = static_cast<char>(variant[letter] - 'a' + 'A');
  struct Case {
    std::string page;
    std::string outcome;
  };
  // The cases run in order on the same files. The first append makes kept.txt 12 bytes long, which
  // the later read from offset 10 ("ab") and the size depend on; likewise new.txt must be touched
  // before it is deleted, and the second delete finds nothing. A path outside the directory gives
  // R014, one that starts inside but contains ".." gives R004, and a missing file R007.
  const std::vector<Case> cases = {
      {"${tmpfile_append('kept.txt', 'ab')}", temp_ + "/kept.txt"},
      {"${tmpfile_read('kept.txt')}", "0123456789ab"},
      {"${tmpfile_read('" + temp_ + "/kept.txt', 10)}", "ab"},
      {"${tmpfile_read('kept.txt', 2, 3)}", "234"},
      {"${tmpfile_sha256_hash('kept.txt', 0, 3)}", "bf6aaaab7c143ca12ae448c69fb72bb4cf1b29154b9086a927a0a91ae334cdf7"},
      {"${tmpfile_stat('kept.txt').size}", "12"},
      {"${tmpfile_append('" + base_.path() + "/other.txt', 'x')}", "R014"},
      {"${tmpfile_append('/etc/passwd', 'x')}", "R014"},
      {"${tmpfile_append('" + variant + "/kept.txt', 'x')}", "R014"},
      {"${tmpfile_stat('/etc/passwd')}", "R014"},
      {"${tmpfile_read('" + temp_ + "/sub/../kept.txt')}", "R004"},
      {"${tmpfile_read('missing.txt')}", "R007"},
      {"${tmpfile_touch('new.txt')}${tmpfile_stat('new.txt').size}", "true0"},
      {"${tmpfile_delete('new.txt')}${tmpfile_delete('new.txt')}", "truefalse"},
  };
  for (const Case& c : cases) EXPECT_EQ(Run(c.page), c.outcome) << c.page;
  // The refused append must not have created the file before failing.
  EXPECT_FALSE(fs::exists(base_.path() + "/other.txt"));
  // The error also carries the name as the page gave it and the directory with a trailing slash.
  const PageRun outside = runner_.RunText("${tmpfile_append('/etc/passwd', 'x')}");
  EXPECT_EQ(outside.Param("tmpfile") + " | " + outside.Param("tmpdir"), "/etc/passwd | " + temp_ + "/");
}

TEST_F(TmpfileTest, ALinkInTheTemporaryDirectoryLeadsNowhere) {
  WriteFile(base_.path() + "/target.txt", "outside");
  fs::create_symlink(base_.path() + "/target.txt", temp_ + "/link.txt");
  // The link's own name lies inside the directory, so the answer is not R014 but R007, the same
  // code as for a file that does not exist.
  for (const char* page : {"${tmpfile_read('link.txt')}", "${tmpfile_append('link.txt', 'x')}",
                           "${tmpfile_sha256_hash('link.txt')}", "${tmpfile_touch('link.txt')}"}) {
    EXPECT_EQ(Run(page), "R007") << page;
  }
  // Catches an append that reported an error yet wrote through the link.
  EXPECT_EQ(ReadFile(base_.path() + "/target.txt"), "outside");
}

TEST_F(TmpfileTest, CleanupDeletesOnlyOldRegularFilesOfThePrefixInTheDirectory) {
  const int64_t old = 1000000000;  // 2001
  const int64_t now = static_cast<int64_t>(time(nullptr));
  struct File {
    const char* name;
    int64_t atime;
    int64_t mtime;
  };
  // Access times may be stale (noatime, relatime): a recent modification
  // keeps a file as a recent access does.
  const File files[] = {
      {"zip001", old, old}, {"zip002", old, now}, {"zip003", now, old}, {"other", old, old}, {"*star", old, old},
  };
  // The names in left must be in byte order, as they are compared with a sorted listing; "*star"
  // therefore comes first.
  struct Case {
    const char* page;
    const char* count;
    std::vector<std::string> left;
  };
  // Without a prefix, the three files whose two times are both old go. With a cutoff in 2000 the
  // files of 2001 are too new, so none goes. The star is a plain character: '*' matches "*star"
  // alone. Prefixes with a path in them match nothing.
  const std::vector<Case> cases = {
      {"${tmpfile_cleanup('zip')}", "1", {"*star", "other", "zip002", "zip003"}},
      {"${tmpfile_cleanup()}", "3", {"zip002", "zip003"}},
      {"${tmpfile_cleanup('zip', parsedatetime('2000-01-01 00:00:00'))}", "0",
       {"*star", "other", "zip001", "zip002", "zip003"}},
      {"${tmpfile_cleanup('*')}", "1", {"other", "zip001", "zip002", "zip003"}},
      {"${tmpfile_cleanup('../')}", "0", {"*star", "other", "zip001", "zip002", "zip003"}},
      {"${tmpfile_cleanup('../x')}", "0", {"*star", "other", "zip001", "zip002", "zip003"}},
      {"${tmpfile_cleanup('a/b')}", "0", {"*star", "other", "zip001", "zip002", "zip003"}},
      {"${tmpfile_cleanup('..')}", "0", {"*star", "other", "zip001", "zip002", "zip003"}},
  };
  // Beside them, what cleanup must never touch: an old subdirectory, an old
  // link to an old file outside, and old files outside the directory.
  fs::create_directory(temp_ + "/zipdir");
  // The name begins with "zip" and the times are old, so only its being a directory keeps it.
  SetTimes(temp_ + "/zipdir", old, old);
  WriteFile(base_.path() + "/zipout", "x");
  SetTimes(base_.path() + "/zipout", old, old);
  // Files that prefixes such as '../x' or '../' could reach if they were joined to the directory's
  // path instead of compared with names.
  WriteFile(base_.path() + "/x", "x");
  SetTimes(base_.path() + "/x", old, old);
  for (const Case& c : cases) {
    // Every case starts from the full set, since the one before deleted some of it. The times are
    // set after writing, because writing renews the modification time.
    for (const File& f : files) {
      WriteFile(temp_ + "/" + f.name, "x");
      SetTimes(temp_ + "/" + f.name, f.atime, f.mtime);
    }
    fs::create_symlink(base_.path() + "/zipout", temp_ + "/ziplink");
    // Ages the link itself, so that its being a link is the only thing that keeps it.
    SetTimes(temp_ + "/ziplink", old, old);
    EXPECT_EQ(Run(c.page), c.count) << c.page;
    std::vector<std::string> left;
    for (const fs::directory_entry& entry : fs::directory_iterator(temp_)) {
      const std::string name = entry.path().filename().string();
      if (name != "zipdir" && name != "ziplink") left.push_back(name);
    }
    // A directory iterator gives its entries in no particular order.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, c.left) << c.page;
    EXPECT_TRUE(fs::is_directory(temp_ + "/zipdir")) << c.page;
    EXPECT_TRUE(fs::is_symlink(temp_ + "/ziplink")) << c.page;
    EXPECT_TRUE(fs::exists(base_.path() + "/zipout") && fs::exists(base_.path() + "/x")) << c.page;
    for (const std::string& name : left) fs::remove(temp_ + "/" + name);
    // The link must go before the next round, as create_symlink throws when the name is taken.
    fs::remove(temp_ + "/ziplink");
  }
}

TEST_F(TmpfileTest, ZipPacksTemporaryFilesIntoANewUniqueArchiveAndUnzipGivesThemBack) {
  WriteFile(temp_ + "/one.txt", "first");
  WriteFile(base_.path() + "/outside.txt", "outside");
  fs::create_symlink(base_.path() + "/outside.txt", temp_ + "/link.txt");
  const std::string archive = Run("${tmpfile_zip([[file => 'one.txt', name => 'd/one.txt']], 'pw')}");
  ASSERT_TRUE(std::regex_match(archive, std::regex(".*/zip[0-9A-F]{3}"))) << archive;
  EXPECT_EQ(archive.substr(0, temp_.size() + 1), temp_ + "/");
  PageInput input;
  input.variables.push_back({"archive", archive});
  const std::string listed =
      runner_.RunText("${l = tmpfile_unzip(archive, 'pw')}${l[0].name}|${l[0].file}", input).CodeOrOutput();
  const size_t bar = listed.find('|');
  ASSERT_NE(bar, std::string::npos) << listed;
  // The entry keeps its name with the folder "d/", while the unpacked file gets a generated name
  // starting with "unz".
  EXPECT_EQ(listed.substr(0, bar), "d/one.txt");
  const std::string file = listed.substr(bar + 1);
  EXPECT_TRUE(std::regex_match(file, std::regex(".*/unz[0-9A-F]{3}"))) << file;
  EXPECT_EQ(ReadFile(file), "first");
  struct Case {
    const char* page;
    const char* code;
  };
  // A missing archive and a link both give R005 from unzip, whereas zip answers R007 for a link
  // given as its input.
  const Case cases[] = {
      {"${tmpfile_zip([[file => '/etc/passwd']])}", "R014"},
      {"${tmpfile_zip([[file => 'link.txt']])}", "R007"},
      {"${tmpfile_unzip('missing.zip')}", "R005"},
      {"${tmpfile_unzip('link.txt')}", "R005"},
      {"${tmpfile_unzip('/etc/passwd')}", "R014"},
  };
  for (const Case& c : cases) EXPECT_EQ(Run(c.page), c.code) << c.page;
  // A failed archive is not left behind.
  int archives = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(temp_))
    if (entry.path().filename().string().rfind("zip", 0) == 0) ++archives;
  // The one left is the archive made at the start of the test; the two refused calls add none.
  EXPECT_EQ(archives, 1);
  EXPECT_EQ(ReadFile(base_.path() + "/outside.txt"), "outside");
}

// Two entries of 200 MB of zeros in a small archive pass the default limit
// of 256 MB on the second: W022, and the temporary folder is as before.
TEST_F(TmpfileTest, UnzipRefusedAtTheLimitLeavesNoFileBehind) {
  // Each entry is 200 writes of 1 MiB. The first fits under the limit, so its unpacked data may
  // already be on disk when the second is refused.
  PythonOutput("import sys, zipfile\n"
               "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
               "    for name in ['a.bin', 'b.bin']:\n"
               "        with z.open(name, 'w', force_zip64=True) as entry:\n"
               "            for _ in range(200):\n"
               "                entry.write(bytes(1 << 20))\n",
               temp_ + "/bomb.zip");
  // Shows that the archive itself is far below the limit, so the refusal must come from the
  // unpacked size.
  ASSERT_LT(fs::file_size(temp_ + "/bomb.zip"), 1u << 20);
  const auto listing = [this] {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(temp_)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  };
  // Taken after the archive is written, so bomb.zip is in both listings.
  const std::vector<std::string> before = listing();
  const PageRun run = runner_.RunText("${tmpfile_unzip('bomb.zip')}");
  EXPECT_EQ(run.Code() + " " + run.Param("zlibfunc"), "W022 UnzipItem");
  EXPECT_EQ(listing(), before);
}

TEST_F(TmpfileTest, UnzipGivesEachOfTwoSameNamedEntriesAFileOfItsOwn) {
  // Python warns when a name is written twice; the filter silences that.
  PythonOutput("import sys, zipfile, warnings\nwarnings.simplefilter('ignore')\n"
               "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
               "    z.writestr('same.txt', 'one')\n    z.writestr('same.txt', 'two')\n",
               temp_ + "/dup.zip");
  ASSERT_TRUE(fs::exists(temp_ + "/dup.zip"));
  const std::string listed = Run("${l = tmpfile_unzip('dup.zip')}${l[0].name}|${l[1].name}|${l[0].file}|${l[1].file}");
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    const size_t bar = listed.find('|', start);
    // For the last part bar is npos, and the huge count makes substr take the rest: "a|b" gives
    // "a" and "b".
    parts.push_back(listed.substr(start, bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  // An error code in place of the list has no bars and would give a single part.
  ASSERT_EQ(parts.size(), 4u) << listed;
  EXPECT_EQ(parts[0] + "|" + parts[1], "same.txt|same.txt");
  EXPECT_NE(parts[2], parts[3]);
  // The list follows the order in the archive, so "one" comes before "two".
  EXPECT_EQ(ReadFile(parts[2]) + ReadFile(parts[3]), "onetwo");
}

TEST_F(TmpfileTest, CreateTracesItsOwnScopeAndTheInnerWriterWithTheFullName) {
  TempDir logs("fennor_tmpfile_trace_");
  runner_.Engine().SetLogDirectory(logs.path().c_str());
  runner_.Engine().SetTraceOptions(kTraceScopes | kTraceMessages | kTraceWriteThrough);
  std::string name;
  // The join makes sure the page has finished before tracing is switched off and the logs are
  // read.
  std::thread([&] { name = runner_.RunText("${tmpfile_create('x', 'y')}").output; }).join();
  // runner_ outlives logs, so tracing must not stay on beyond this test.
  runner_.Engine().SetTraceOptions(0);
  std::string trace;
  for (const fs::directory_entry& entry : fs::directory_iterator(logs.path())) trace += ReadFile(entry.path().string());
  const std::string outer = "+tmpfile_create(basename='x')\n";
  // The outer scope shows the base name as given, the inner one the complete unique path that the
  // page returned.
  const std::string inner = "+tmpfile_create_or_append(filename='" + name + "', append=false)\n";
  const size_t outer_at = trace.find(outer);
  const size_t inner_at = trace.find(inner);
  ASSERT_NE(outer_at, std::string::npos) << trace;
  ASSERT_NE(inner_at, std::string::npos) << trace;
  EXPECT_LT(outer_at, inner_at);
  // On the first line rfind gives npos, and adding 1 wraps it to 0, the start of the text.
  const size_t outer_line = trace.rfind('\n', outer_at) + 1;
  const size_t inner_line = trace.rfind('\n', inner_at) + 1;
  // The inner scope is indented one column deeper than the outer: if the outer "+" stands at
  // column 20, the inner one must stand at 21.
  EXPECT_EQ(inner_at - inner_line, outer_at - outer_line + 1) << trace;
}

}  // namespace
}  // namespace testing_support
