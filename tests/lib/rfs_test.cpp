// The file-area built-ins as pages call them, over a root in a temporary
// folder: the path validator, the quota, the writers, readers, directories
// and digests, the trace scopes, and the faults a hostile neighbour can
// cause (symbolic links out of the area, a write that fails midway).
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/host/global.h"
#include "common/host/thread.h"
#include "common/lib/func_rfs.h"
#include "tests/lib/zlib_fixture.h"
#include "tests/page/page_runner.h"
#include "tests/temp_dir.h"

namespace testing_support {
namespace {

namespace fs = std::filesystem;

// With the largest quota the writers neither compare nor count: a usage of 7 is still 7 after 150
// bytes are appended.
constexpr uint32_t kNoLimit = 0xFFFFFFFF;

// Each test gets a fresh object, so its own temporary folder and engine. The area is a folder
// inside the temporary one; what lies beside it is outside the area though still the test's own,
// and serves as the target of links and climbing names.
class RfsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Makes the root and its folder "a" at once. "a" starts empty, which the last test relies on
    // when it counts the entries.
    fs::create_directories(root_ + "/a");
    SetQuota(kNoLimit);
  }

  void SetQuota(uint32_t quota) { Engine().SetRFSArea(GStr(root_.c_str()), quota); }
  GGlobal& Engine() { return runner_.Engine(); }

  // The page's output, or the code of the error that left it.
  std::string Run(const std::string& page) { return runner_.RunText(page).CodeOrOutput(); }
  // The page's error code with one of its parameters.
  std::string CodeAndParam(const std::string& page, const char* name) {
    const PageRun run = runner_.RunText(page);
    return run.Code() + " " + run.Param(name);
  }

  void Put(const std::string& name, const std::string& bytes) { WriteFile(root_ + "/" + name, bytes); }

  // dir_ must stay ahead of root_ and outside_: both are initialised from it, and members are
  // initialised in the order they are declared.
  TempDir dir_{"fennor_rfs_"};
  const std::string root_ = dir_ / "area";
  const std::string outside_ = dir_.path();
  PageRunner runner_;
};

// The validator's full path, or its error code with the parameter path.
std::string Validated(const char* path) {
  refptr<GErrMsg> error;
  // A refusal is an empty result together with the error object. An empty result without one shows
  // as "no error", which no case expects.
  const GStr full = validate_path(GStr(path), error);
  if (!full.IsEmpty()) return full.c_str();
  if (!error) return "no error";
  refptr<ZenItem> param = error->GetParam("path");
  // R001 and R002 come without a path parameter, so their code stands alone; the others give code
  // and path, as in "R003 c:/x".
  return std::string(error->GetCode().c_str()) + (param ? " " + std::string(param->GetCStr().c_str()) : "");
}

TEST_F(RfsTest, ValidatorJoinsWithOneSeparatorAndRefusesEscapes) {
  // The validator returns a name of 5000 characters whole; only opening such a file fails, with
  // R007 in the next test.
  const std::string long_name(5000, 'x');
  struct Case {
    std::string path;
    std::string outcome;  // "@" stands for the root
  };
  // Backslashes become slashes and one leading separator is dropped, but two give R003, as does
  // the colon in "c:/x" or "a:b". ".." is refused only as a whole segment, so "a..b.txt" passes,
  // while "a/../b" is refused though it would stay inside. The folder of the last name must exist:
  // for "a/missing/x.txt" R005 names "@/a/missing", the folder that is absent, not the file.
  const std::vector<Case> cases = {
      {"a/b.txt", "@/a/b.txt"},
      {"a\\b.txt", "@/a/b.txt"},
      {"/a/b.txt", "@/a/b.txt"},
      {"\\a\\b.txt", "@/a/b.txt"},
      {"a..b.txt", "@/a..b.txt"},
      {"a/", "@/a/"},
      {long_name, "@/" + long_name},
      {"", "R001"},
      {"//server/share/x", "R003 //server/share/x"},
      {"\\\\server\\x", "R003 //server/x"},
      {"c:/x", "R003 c:/x"},
      {"a:b", "R003 a:b"},
      {"../x", "R004 ../x"},
      {"a/../b", "R004 a/../b"},
      {"a/..", "R004 a/.."},
      {"..", "R004 .."},
      {"a/../../etc", "R004 a/../../etc"},
      {"missing/x.txt", "R005 @/missing"},
      {"a/missing/x.txt", "R005 @/a/missing"},
  };
  // The root may end in a slash or not. Expected paths are built from root_ alone, so a doubled
  // separator would show as a difference.
  for (const std::string& root : {root_, root_ + "/"}) {
    Engine().SetRFSArea(GStr(root.c_str()), kNoLimit);
    for (const Case& c : cases) {
      std::string expected = c.outcome;
      if (const size_t at = expected.find('@'); at != std::string::npos) expected.replace(at, 1, root_);
      EXPECT_EQ(Validated(c.path.c_str()), expected) << c.path.substr(0, 40) << " under " << root;
    }
  }
  Engine().SetRFSArea(GStr(), kNoLimit);
  EXPECT_EQ(Validated("a/b.txt"), "R002");
}

TEST_F(RfsTest, BadPathsGiveRErrorsThroughEveryFunction) {
  const std::string long_name(5000, 'x');
  struct Case {
    std::string page;
    const char* code;
  };
  // A name that is too long or has control characters passes the validator and fails when the file
  // is opened, hence R007. rfs_stat answers a bad path with an empty value instead of an error, so
  // three calls leave just the two bars between them; rfs_delete answers a missing file with
  // false.
  const std::vector<Case> cases = {
      {"${rfs_write('" + long_name + "', 'x')}", "R007"},
      {"${rfs_read('" + long_name + "')}", "R007"},
      {"${rfs_write('c:/x', 'x')}", "R003"},
      {"${rfs_read('\\\\\\\\server\\\\x')}", "R003"},
      {"${rfs_write('a/../../etc/x', 'x')}", "R004"},
      {"${rfs_read('a/\x01\x02.txt')}", "R007"},
      {"${rfs_readdir('../')}", "R004"},
      {"${rfs_md5_hash('')}", "R001"},
      {"${rfs_stat('../x')}|${rfs_stat('c:/x')}|${rfs_stat('nope/x')}", "||"},
      {"${rfs_delete('missing.txt')}", "false"},
  };
  // Run gives the output when no error left the page, so codes and plain results are compared
  // alike. Cutting the page keeps the 5000-character names out of the message.
  for (const Case& c : cases) EXPECT_EQ(Run(c.page), c.code) << c.page.substr(0, 60);
}

TEST_F(RfsTest, WritesReadsAndRangesRoundTrip) {
  Put("digits.txt", "0123456789");
  // 10000 bytes are two full pieces of 4096 and a rest of 1808, so a digest that dropped a piece
  // or the rest would differ.
  const std::string big(10000, 'q');
  Put("big.txt", big);
  struct Case {
    const char* page;
    const char* outcome;
  };
  // The rows run in order on the same files, so the one that deletes digits.txt has to come last.
  // After the name, rfs_read takes an offset and a count: 3, 2 gives "34". A count of -1 reads to
  // the end, and an offset of 20 in a 10-byte file gives an empty text, not an error.
  const Case cases[] = {
      {"${rfs_write('a/new.txt', 'hello')}${rfs_read('a/new.txt')}", "truehello"},
      {"${rfs_write('a/new.txt', '')}[${rfs_read('a/new.txt')}]${rfs_stat('a/new.txt').size}", "true[]0"},
      {"${rfs_append('a/log.txt', 'x')}${rfs_append('a/log.txt', 'y')}${rfs_read('a/log.txt')}", "truetruexy"},
      {"${rfs_read('digits.txt', 3)}", "3456789"},
      {"${rfs_read('digits.txt', 3, 2)}", "34"},
      {"${rfs_read('digits.txt', 2, -1)}", "23456789"},
      {"[${rfs_read('digits.txt', 20)}]", "[]"},
      {"[${rfs_read('digits.txt', 0, 0)}]", "[]"},
      {"${rfs_md5_hash('digits.txt')}", "781e5e245d69b566979b86e28d23f2c7"},
      {"${rfs_sha256_hash('digits.txt', 0, 3)}", "bf6aaaab7c143ca12ae448c69fb72bb4cf1b29154b9086a927a0a91ae334cdf7"},
      // Digests of more than one 4096-byte piece cover every byte.
      {"${rfs_sha256_hash('big.txt')}", "233aaf6b53c979e6b57b869bbcba2fc6f3a0cf6df3945d5e5fd40fe96f891c28"},
      {"${rfs_read('missing.txt')}", "R007"},
      {"${rfs_delete('digits.txt')}${rfs_delete('digits.txt')}", "truefalse"},
  };
  for (const Case& c : cases) EXPECT_EQ(Run(c.page), c.outcome) << c.page;
}

TEST_F(RfsTest, QuotaChecksWhatAWriteAddsAndDeleteLowersTheUsage) {
  struct Case {
    uint32_t quota;
    uint32_t usage_before;  // 0: counted anew
    const char* page;
    const char* outcome;
    uint32_t usage_after;
  };
  const std::string p150(150, 'p');
  // With a usage of 240, 240 + 150 = 390 exceeds 250, so the tree is counted: 100 + 150 = 250
  // fits. With 500, the sum of 650 stays under 1000, so the wrong 500 is kept and the usage
  // becomes 650 although the file has 250 bytes. Taking 100 from a usage of 50 stops at 0, where
  // an unsigned value would otherwise wrap. The last row shows that deleting works, and counts,
  // with a quota of 0.
  const Case cases[] = {
      // Replacing the 100-byte file by 150 bytes needs 50 bytes of room.
      {150, 0, "${rfs_write('old.txt', p150)}", "true", 150},
      {149, 0, "${rfs_write('old.txt', p150)}", "R006 150/149", 100},
      // Appending 150 bytes needs all 150.
      {250, 0, "${rfs_append('old.txt', p150)}", "true", 250},
      {249, 0, "${rfs_append('old.txt', p150)}", "R006 250/249", 100},
      // A usage that would refuse the write is counted again first.
      {250, 240, "${rfs_append('old.txt', p150)}", "true", 250},
      // A usage that leaves room is trusted, not counted.
      {1000, 500, "${rfs_append('old.txt', p150)}", "true", 650},
      // Without a limit nothing is checked nor counted.
      {kNoLimit, 7, "${rfs_append('old.txt', p150)}", "true", 7},
      // Deleting lowers the usage by the file's size, not below 0.
      {1000, 300, "${rfs_delete('old.txt')}", "true", 200},
      {1000, 50, "${rfs_delete('old.txt')}", "true", 0},
      {0, 300, "${rfs_delete('old.txt')}", "true", 200},
  };
  for (const Case& c : cases) {
    // Each row starts from the same tree, in which this file is the only one, so a fresh count
    // gives 100.
    Put("old.txt", std::string(100, 'o'));
    SetQuota(c.quota);
    // Set after the area, so the page starts from the row's usage whatever SetRFSArea did to it.
    Engine().SetRFSUsage(c.usage_before);
    PageInput input;
    input.variables.push_back({"p150", p150});
    const PageRun run = runner_.RunText(c.page, input);
    // For a refusal, used is the usage the write would have led to: 100 + 50 = 150 against a quota
    // of 149 gives "R006 150/149".
    const std::string outcome = run.exception ? run.Code() + " " + run.Param("used") + "/" + run.Param("quota")
                                              : run.output;
    EXPECT_EQ(outcome, c.outcome) << c.page << " quota " << c.quota;
    // A refused write leaves the fresh count behind: the refused rows begin with 0 and end with
    // 100.
    EXPECT_EQ(Engine().GetRFSUsage(), c.usage_after) << c.page << " quota " << c.quota;
  }
}

TEST_F(RfsTest, AReadOnlyAreaRefusesEveryWriterAndServesTheRest) {
  Put("a/f.txt", "abc");
  fs::create_directory(root_ + "/empty");
  SetQuota(0);
  // rfs_rmdir is among the refused although it adds no bytes, while rfs_delete is served below.
  const char* const writers[] = {
      "${rfs_write('a/f.txt', 'x')}", "${rfs_append('a/f.txt', 'x')}", "${rfs_touch('a/f.txt')}",
      "${rfs_mkdir('b')}",            "${rfs_rmdir('empty')}",
  };
  for (const char* page : writers) EXPECT_EQ(Run(page), "R010") << page;
  // The codes alone would not show that the functions refused before they changed anything.
  EXPECT_EQ(testing_support::ReadFile(root_ + "/a/f.txt"), "abc");
  EXPECT_TRUE(fs::is_directory(root_ + "/empty"));
  // rfs_delete is last because other rows need the file it removes.
  const char* const readers[] = {
      "${rfs_read('a/f.txt')}", "${rfs_readdir('a')[0].name}", "${rfs_stat('a/f.txt').size}",
      "${rfs_md5_hash('a/f.txt')}", "${rfs_sha256_hash('a/f.txt', 1, 1)}", "${rfs_delete('a/f.txt')}",
  };
  // Answer i belongs to reader i, so both arrays must keep the same length and order; the loop
  // takes its bound from readers. The SHA-256 is that of "b" alone, the one byte at offset 1.
  const char* const answers[] = {
      "abc", "f.txt", "3", "900150983cd24fb0d6963f7d28e17f72",
      "3e23e8160039594a33894f6564e1b1348bbd7a0088d42c4acb73eeaed59c009d", "true",
  };
  for (size_t i = 0; i < std::size(readers); ++i) EXPECT_EQ(Run(readers[i]), answers[i]) << readers[i];
}

TEST_F(RfsTest, DirectoriesAreMadeWithTheirParentsRemovedWhenEmptyAndListed) {
  Put("a/file.txt", "x");
  struct Case {
    const char* page;
    const char* outcome;
  };
  // The rows build on each other. Making m/n/o makes its parents too, and making it again is no
  // error, but a file in the way gives R011. m/n cannot be removed while o is in it; once o is
  // gone the listing of m/n is "()", an empty list, not the R009 of a folder that does not exist.
  const Case cases[] = {
      {"${rfs_mkdir('m/n/o')}${rfs_mkdir('m/n/o')}", "truetrue"},
      {"${rfs_stat('m/n/o').type}|${rfs_stat('m/n').type}", "dir|dir"},
      {"${rfs_mkdir('a/file.txt')}", "R011"},
      {"${rfs_rmdir('m/n')}", "R012"},
      {"${rfs_rmdir('m/n/o')}${rfs_stat('m/n/o')}|", "true|"},
      {"${rfs_readdir('m/n')}", "()"},
      {"${rfs_readdir('nowhere')}", "R009"},
      {"${rfs_readdir('a')[0].name}:${rfs_readdir('a')[0].type}:${rfs_readdir('a')[0].size}", "file.txt:file:1"},
  };
  for (const Case& c : cases) EXPECT_EQ(Run(c.page), c.outcome) << c.page;
  // Removing o took the last folder of the path only, not the parent it left empty.
  EXPECT_TRUE(fs::is_directory(root_ + "/m/n/o") == false && fs::is_directory(root_ + "/m/n"));
  EXPECT_EQ(CodeAndParam("${rfs_mkdir('a/file.txt')}", "description"), "R011 File already exists");
  const PageRun full = runner_.RunText("${rfs_rmdir('a')}");
  EXPECT_EQ(full.Code(), "R012");
  EXPECT_NE(full.Param("description").find("Directory not empty"), std::string::npos) << full.Param("description");
  EXPECT_EQ(CodeAndParam("${rfs_readdir('nowhere')}", "dir"), "R009 " + root_ + "/nowhere/*");
}

TEST_F(RfsTest, StatGivesTypeSizeContentTypeAndTheTimeAWriteSet) {
  // One page does all the steps in turn, so each mtime is read after the call that set it, and
  // explicit times keep the clock out of the result. The size of 3 is read before the append, and
  // the final "xyzw" shows that rfs_touch left the bytes alone.
  const char* page =
      "${rfs_write('a/r.pdf', 'xyz', parsedatetime('2021-07-08 09:10:11'))}"
      "|${rfs_stat('a/r.pdf').type}|${rfs_stat('a/r.pdf').size}|${rfs_stat('a/r.pdf').content_type}"
      "|${rfs_stat('a/r.pdf').mtime}|${rfs_append('a/r.pdf', 'w', parsedatetime('2022-01-02 03:04:05'))}"
      "|${rfs_stat('a/r.pdf').mtime}|${rfs_touch('a/r.pdf', parsedatetime('2019-12-31 23:59:58'))}"
      "|${rfs_stat('a/r.pdf').mtime}|${rfs_read('a/r.pdf')}";
  EXPECT_EQ(Run(page),
            "true|file|3|application/pdf|2021-07-08 09:10:11|true|2022-01-02 03:04:05|true|2019-12-31 23:59:58|xyzw");
}

// The trace file of a page run with scope lines and messages, on a thread
// of its own whose tracer writes into log_dir from its first scope on.
std::string TraceOf(PageRunner& runner, const std::string& log_dir, const std::string& page) {
  runner.Engine().SetLogDirectory(log_dir.c_str());
  runner.Engine().SetTraceOptions(kTraceScopes | kTraceMessages | kTraceWriteThrough);
  // The join ends the page's run before the options are switched off and the files are read.
  std::thread([&] { runner.RunText(page); }).join();
  runner.Engine().SetTraceOptions(0);
  std::string text;
  // The name of the trace file is not known here, so every file in the folder is read; log_dir
  // must therefore hold nothing else.
  for (const fs::directory_entry& entry : fs::directory_iterator(log_dir)) text += ReadFile(entry.path().string());
  return text;
}

// The indentation of the line that begins with entry, or -1 without one.
long DepthOf(const std::string& trace, const std::string& entry) {
  // The line end after entry makes the match reach to the end of the line, so a longer entry that
  // merely begins the same is passed over.
  const size_t at = trace.find("+" + entry + "\n");
  if (at == std::string::npos) return -1;
  const size_t line = trace.rfind('\n', at);
  // Counts the characters before the plus sign on its line: with the sign at 5 and the last line
  // end at 2, the line starts at 3 and the depth is 2. On the first line no line end comes before
  // it, and the start is 0.
  return static_cast<long>(at - (line == std::string::npos ? 0 : line + 1));
}

TEST_F(RfsTest, AppendTracesItsOwnScopeAndTheInnerWriterOneLevelDeeper) {
  TempDir logs("fennor_rfs_trace_");
  const std::string trace = TraceOf(runner_, logs.path(), "${rfs_append('a/b.txt', 'x')}");
  const long outer = DepthOf(trace, "rfs_append(filename='a/b.txt')");
  const long inner = DepthOf(trace, "rfs_write_or_append(filename='a/b.txt')");
  // Without this check a missing outer line (-1) and an inner one at depth 0 would satisfy the
  // next comparison.
  ASSERT_GE(outer, 0) << trace;
  EXPECT_EQ(inner, outer + 1) << trace;
  EXPECT_LT(trace.find("+rfs_append("), trace.find("+rfs_write_or_append(")) << trace;
}

TEST_F(RfsTest, SymbolicLinksOutOfTheAreaLeadNowhere) {
  fs::create_directory(outside_ + "/secret");
  WriteFile(outside_ + "/secret/passwd", "outside");
  fs::create_directory_symlink("/etc", root_ + "/out");
  fs::create_directory_symlink(outside_ + "/secret", root_ + "/link");
  fs::create_symlink(outside_ + "/secret/passwd", root_ + "/a/file_link");
  struct Case {
    const char* page;
    const char* code;
  };
  // A link on the way to a file gives R005, like a folder that is missing; a link as the last name
  // gets past that check and fails with R007. rfs_readdir and rfs_mkdir report R009 and R011, and
  // rfs_stat answers with an empty value.
  const Case cases[] = {
      {"${rfs_read('out/passwd')}", "R005"},
      {"${rfs_write('out/x', 'x')}", "R005"},
      {"${rfs_write('link/passwd', 'x')}", "R005"},
      {"${rfs_append('link/passwd', 'x')}", "R005"},
      {"${rfs_read('a/file_link')}", "R007"},
      {"${rfs_append('a/file_link', 'x')}", "R007"},
      {"${rfs_sha256_hash('a/file_link')}", "R007"},
      {"${rfs_touch('a/file_link')}", "R007"},
      {"${rfs_readdir('link')}", "R009"},
      {"${rfs_mkdir('link/sub')}", "R011"},
      {"${rfs_stat('a/file_link')}|", "|"},
      {"${rfs_stat('link/passwd')}|", "|"},
  };
  for (const Case& c : cases) EXPECT_EQ(Run(c.page), c.code) << c.page;
  // The link itself may be replaced or deleted, never what it points to.
  EXPECT_EQ(Run("${rfs_write('a/file_link', 'mine')}${rfs_read('a/file_link')}"), "truemine");
  // The write above put a new file in the link's place, so the target keeps its bytes.
  EXPECT_EQ(ReadFile(outside_ + "/secret/passwd"), "outside");
  EXPECT_EQ(fs::directory_iterator(outside_ + "/secret")->path().filename(), "passwd");
  EXPECT_FALSE(fs::exists(outside_ + "/secret/sub"));
}

// An archive that Python writes at path; body uses the open ZipFile z.
void AreaArchive(const std::string& path, const std::string& body) {
  // The body lands inside the with block, so its lines need four spaces in front; the path reaches
  // the script as sys.argv[1].
  PythonOutput("import sys, zipfile\nfrom zipfile import ZipInfo\n"
               "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n" + body,
               path);
  // A fatal assertion leaves only this helper; the test that called it goes on.
  ASSERT_TRUE(fs::exists(path)) << body;
}

TEST_F(RfsTest, ZipAndUnzipRoundTripInsideTheArea) {
  Put("a/one.txt", "first");
  Put("two.txt", "second");
  fs::create_directory(root_ + "/out");
  // The first file has no name given and is stored as "one.txt", without its folder. The second is
  // stored as "sub/two.txt", and unpacking makes the folder sub.
  const std::string page =
      "${rfs_zip('a/pack.zip', [[file => 'a/one.txt'], [file => 'two.txt', name => 'sub/two.txt']])}"
      "${l = rfs_unzip('a/pack.zip', 'out')}|${l[0].file}|${l[1].file}|${l[1].name}|${l[1].uncompressed_size}";
  // The file field joins destination and entry name with a backslash but keeps the slash within
  // the name.
  EXPECT_EQ(Run(page), "true|out\\one.txt|out\\sub/two.txt|sub/two.txt|6");
  EXPECT_EQ(ReadFile(root_ + "/out/one.txt"), "first");
  EXPECT_EQ(ReadFile(root_ + "/out/sub/two.txt"), "second");
  struct Case {
    const char* page;
    const char* outcome;
  };
  // The first row writes p2.zip with a password, which the second needs to try a wrong one. With
  // both archive and destination missing, the archive is reported: R005, not R009. A folder in the
  // archive's place gives R005 as well, and a file in the destination's place R009.
  const Case cases[] = {
      {"${rfs_zip('a/p2.zip', [[file => 'a/one.txt']], 'secret')}${l = rfs_unzip('a/p2.zip', 'out', 'secret')}"
       "${l[0].file}",
       "trueout\\one.txt"},
      {"${rfs_unzip('a/p2.zip', 'out', 'wrong')}", "W022"},
      {"${rfs_zip('a/bad.zip', [[file => '../x']])}", "R004"},
      {"${rfs_unzip('missing.zip', 'out')}", "R005"},
      {"${rfs_unzip('a', 'out')}", "R005"},
      {"${rfs_unzip('missing.zip', 'nowhere')}", "R005"},
      {"${rfs_unzip('a/pack.zip', 'nowhere')}", "R009"},
      {"${rfs_unzip('a/pack.zip', 'a/one.txt')}", "R009"},
  };
  for (const Case& c : cases) EXPECT_EQ(Run(c.page), c.outcome) << c.page;
  EXPECT_FALSE(fs::exists(root_ + "/a/bad.zip"));
  // A read-only area refuses both, after the unzip's paths were checked.
  SetQuota(0);
  const Case read_only[] = {
      {"${rfs_zip('a/ro.zip', [[file => 'a/one.txt']])}", "R010"},
      {"${rfs_unzip('a/pack.zip', 'out')}", "R010"},
      {"${rfs_unzip('a/pack.zip', 'nowhere')}", "R009"},
  };
  for (const Case& c : read_only) EXPECT_EQ(Run(c.page), c.outcome) << c.page;
  EXPECT_FALSE(fs::exists(root_ + "/a/ro.zip"));
}

TEST_F(RfsTest, ArchivesNeitherClimbOutNorFollowLinks) {
  fs::create_directory(outside_ + "/secret");
  WriteFile(outside_ + "/secret/passwd", "outside");
  fs::create_directory_symlink(outside_ + "/secret", root_ + "/a/out");
  fs::create_directory_symlink(outside_ + "/secret", root_ + "/link");
  fs::create_symlink(outside_ + "/secret/passwd", root_ + "/a/file_link");
  fs::create_symlink(outside_ + "/secret/passwd", root_ + "/a/zip_link.zip");
  // Joined plainly, "../../x" would lead from area/dest up to the temporary folder itself. The
  // climbing steps and the leading slash are dropped instead, which gives dest\x and dest\abs/y.
  AreaArchive(root_ + "/climb.zip", "    for name in ['../../x', '/abs/y']:\n        z.writestr(ZipInfo(name), 'up')\n");
  // Unpacked into "a", this entry would pass through the link a/out.
  AreaArchive(root_ + "/through.zip", "    z.writestr(ZipInfo('out/passwd'), 'overwritten')\n");
  fs::create_directory(root_ + "/dest");
  EXPECT_EQ(Run("${l = rfs_unzip('climb.zip', 'dest')}${l[0].file}|${l[1].file}"), "dest\\x|dest\\abs/y");
  EXPECT_EQ(ReadFile(root_ + "/dest/x"), "up");
  EXPECT_EQ(ReadFile(root_ + "/dest/abs/y"), "up");
  struct Case {
    const char* page;
    const char* code;
  };
  // A link is tried in each role: on an entry's path, as destination, as archive to read, as
  // source file, as folder of a source, and as archive to write. The code depends on the role.
  const Case cases[] = {
      {"${rfs_unzip('through.zip', 'a')}", "W022"},
      {"${rfs_unzip('climb.zip', 'link')}", "R009"},
      {"${rfs_unzip('a/zip_link.zip', 'dest')}", "R005"},
      {"${rfs_zip('a/p.zip', [[file => 'a/file_link']])}", "R007"},
      {"${rfs_zip('a/p.zip', [[file => 'a/out/passwd']])}", "R005"},
      {"${rfs_zip('a/zip_link.zip', [[file => 'climb.zip']])}", "R007"},
  };
  for (const Case& c : cases) EXPECT_EQ(Run(c.page), c.code) << c.page;
  EXPECT_EQ(ReadFile(outside_ + "/secret/passwd"), "outside");
  EXPECT_EQ(std::distance(fs::directory_iterator(outside_ + "/secret"), fs::directory_iterator()), 1);
  EXPECT_FALSE(fs::exists(outside_ + "/x"));
  EXPECT_FALSE(fs::exists(root_ + "/a/p.zip"));
}

TEST_F(RfsTest, UnzipStopsAtTheRoomTheQuotaLeaves) {
  // 8 MiB of zeros pack into a far smaller archive, so the room has to be compared with the bytes
  // unpacked, not with the archive's size.
  AreaArchive(root_ + "/bomb.zip", "    z.writestr('zeros.bin', bytes(8 << 20))\n");
  AreaArchive(root_ + "/small.zip", "    z.writestr('small.bin', bytes(1000))\n");
  // One entry of 700000 bytes fits into the 1048576 left below, both together (1400000) do not.
  AreaArchive(root_ + "/pair.zip",
              "    z.writestr('sub/one.bin', bytes(700000))\n    z.writestr('sub/two.bin', bytes(700000))\n");
  fs::create_directory(root_ + "/dest");
  const uint64_t used =
      fs::file_size(root_ + "/bomb.zip") + fs::file_size(root_ + "/small.zip") + fs::file_size(root_ + "/pair.zip");
  // A stale usage of 1 is counted again: the room is what the tree leaves.
  SetQuota(static_cast<uint32_t>(used + (1 << 20)));
  Engine().SetRFSUsage(1);
  const PageRun bomb = runner_.RunText("${rfs_unzip('bomb.zip', 'dest')}");
  EXPECT_EQ(bomb.Code() + " " + bomb.Param("zlibfunc"), "W022 UnzipItem");
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ + "/dest"), fs::directory_iterator()), 0);
  // The failed run has replaced the 1 by the true count and added nothing to it.
  EXPECT_EQ(Engine().GetRFSUsage(), used);
  // The first entry fits, the second does not: neither it nor its folder
  // stays, and nothing is counted.
  const PageRun pair = runner_.RunText("${rfs_unzip('pair.zip', 'dest')}");
  EXPECT_EQ(pair.Code() + " " + pair.Param("zlibfunc"), "W022 UnzipItem");
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ + "/dest"), fs::directory_iterator()), 0);
  EXPECT_EQ(Engine().GetRFSUsage(), used);
  // An archive within the room is written and counted.
  EXPECT_EQ(Run("${rfs_unzip('small.zip', 'dest')[0].uncompressed_size}"), "1000");
  EXPECT_EQ(Engine().GetRFSUsage(), used + 1000);
  // Without a limit, the unzip limit of the engine applies and nothing is counted.
  SetQuota(kNoLimit);
  Engine().SetRFSUsage(7);
  EXPECT_EQ(Run("${rfs_unzip('bomb.zip', 'dest')[0].uncompressed_size}"), std::to_string(8 << 20));
  EXPECT_EQ(Engine().GetRFSUsage(), 7u);
}

// A file-size limit makes the next write fail midway, as a full disk would.
class FileSizeLimit {
 public:
  // The limit holds for the whole process and every regular file it writes, so the object should
  // live no longer than the call under test.
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    // By default this signal ends the process when a write passes the limit. Ignored, it lets the
    // write fail with an error instead, so this has to come before the limit drops.
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    // Only the soft limit is lowered. With a lowered hard limit the destructor could not raise it
    // again without privileges.
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_{};
  void (*old_handler_)(int) = nullptr;
};

TEST_F(RfsTest, AWriteThatFailsMidwayKeepsTheOldBytes) {
  Put("a/kept.txt", "old content");
  PageInput input;
  // Far more than the 64 bytes allowed below, so the write cannot complete.
  input.variables.push_back({"big", std::string(100000, 'b')});
  std::string outcome;
  {
    // The block lifts the limit before the checks run; only the page is under it.
    FileSizeLimit limit(64);
    const PageRun run = runner_.RunText("${rfs_write('a/kept.txt', big)}", input);
    outcome = run.Code() + " " + run.Param("path");
  }
  // The path is the one the page gave, not the full path.
  EXPECT_EQ(outcome, "R016 a/kept.txt");
  EXPECT_EQ(ReadFile(root_ + "/a/kept.txt"), "old content");
  // No half-written file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ + "/a"), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace testing_support
