// The response rules at work: status lists, the rule a status selects
// after a number of sends, and the actions on real files of a "null"
// section's queue.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "common/base/databuffer.h"
#include "common/base/refptr.h"
#include "platform/files.h"
#include "platform/clock.h"
#include "service/config.h"
#include "service/response.h"
#include "service/sendfile.h"
#include "tests/gstr_print.h"
#include "tests/service/log_capture.h"
#include "tests/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::LogCapture;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

// Checks the response rules in two layers. The first tests hand literal status lists and send
// counts to the parsing and selecting functions, which answer with a range width, or with the
// index of a rule and -1 for none. The fixture's tests then put real files in a temporary
// directory, queue them, run ProcessQueue, and look at the disk, the queue entry and the captured
// log. A send there is answered with status 200, so the rules for 200 decide what happens. The
// replacement tests instead leave a file as sent and hand its answer to ApplyResponse themselves.
TEST(StatusList, WidthOfTheFirstRangeHoldingTheStatus) {
  struct Case {
    const char* list;
    int status;
    int width;
  };
  // The width is the upper bound minus the lower one: "200" gives 0, "200-299" gives 99, and the
  // open "400-" runs to 999, which gives 599. Status 350 in "200,201,300-399" gets 99 from the
  // range that holds it, whatever precedes it. No match, an unreadable list and an empty one give
  // -1.
  const Case cases[] = {
      {"200", 200, 0},          {"200", 201, -1},         {"200-299", 250, 99},     {"200-299", 300, -1},
      {"400-", 999, 599},       {"400-", 399, -1},        {"200,201,300-399", 201, 0},
      {"200,201,300-399", 350, 99}, {"200,201,300-399", 202, -1}, {"garbage", 200, -1}, {"", 200, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.width, status_list_width(c.list, c.status)) << c.list << " " << c.status;
  }
}

// One text may hold several actions separated by commas, and each becomes a rule of its own,
// appended in order. The indexes expected below therefore count actions, not the pairs passed in.
std::vector<ResponseRule> Rules(const std::vector<std::pair<const char*, const char*>>& values) {
  std::vector<ResponseRule> rules;
  for (const auto& [list, text] : values) parse_response_rule(list, text, &rules);
  return rules;
}

TEST(SelectResponseRule, NarrowestRangeWins) {
  // Both lists hold 200, and the width 0 of the second beats the 99 of the first although it comes
  // later. Only the first holds 201, and neither holds 500.
  const auto rules = Rules({{"200-299", "delete"}, {"200", "move x"}});
  EXPECT_EQ(1, select_response_rule(rules, 200, 1));
  EXPECT_EQ(0, select_response_rule(rules, 201, 1));
  EXPECT_EQ(-1, select_response_rule(rules, 500, 1));
}

TEST(SelectResponseRule, BeepOnFirstSendRetryUpToItsCountThenTheRest) {
  const auto rules = Rules({{"500-599", "beep 880 100,retry 60 3,delete"}});
  ASSERT_EQ(3u, rules.size());
  // The beep takes send 1, but that send still counts towards the retry's limit of 3. The retry is
  // thus chosen after sends 2 and 3 only, and delete from send 4 on.
  const int expected[] = {0, 1, 1, 2, 2};  // after sends 1 to 5
  for (int sends = 1; sends <= 5; ++sends) {
    EXPECT_EQ(expected[sends - 1], select_response_rule(rules, 500, sends)) << sends;
  }
}

// Each retry rule that was used up reduces the send count by its limit
// for the rules after it: the second retry counts its own sends.
TEST(SelectResponseRule, ALaterRetryRuleCountsTheSendsLeftByTheEarlierOne) {
  const auto rules = Rules({{"500", "retry 60 2,retry 300 3,delete"}});
  ASSERT_EQ(3u, rules.size());
  // Sends 1 and 2 are within the first limit. Send 3 is 3 - 2 = 1 for the second retry and send 5
  // is 3, its limit. Send 6 gives 4, which is over it, so delete follows.
  const int expected[] = {0, 0, 1, 1, 1, 2, 2};  // after sends 1 to 7
  for (int sends = 1; sends <= 7; ++sends) {
    EXPECT_EQ(expected[sends - 1], select_response_rule(rules, 500, sends)) << sends;
  }
}

TEST(CompletionTones, PatternsByCountAfterTheLeadingTone) {
  const auto frequencies = [](int count) {
    std::vector<unsigned> heard;
    for (const Tone& tone : completion_tones(count)) heard.push_back(tone.frequency);
    return heard;
  };
  EXPECT_EQ((std::vector<unsigned>{880, 1760}), frequencies(1));
  EXPECT_EQ((std::vector<unsigned>{880, 1760, 1320, 880}), frequencies(3));
  EXPECT_EQ(9u, completion_tones(5).size());
  // A count of 7 sounds the same as 5: the pattern does not keep growing with the count.
  EXPECT_EQ(frequencies(5), frequencies(7));
  EXPECT_EQ(400u, completion_tones(2).back().duration_ms);
}

// A "null" section over a private directory, its log captured.
class NullSectionTest : public ::testing::Test {
 protected:
  // The rules start empty, so a test has to add its own before it runs the queue. The tests expect
  // a file to be tried on the first ProcessQueue after it was queued, hence the zero delay.
  void SetUp() override {
    section_.directory = GStr(dir_.path().c_str());
    section_.url = "null";
    section_.initial_delay = 0;
  }
  // Rules add up in the order of the calls. A test that wants other rules halfway has to clear
  // section_.rules first.
  void Rule(const char* list, const char* text) { parse_response_rule(list, text, &section_.rules); }
  // The file is written before it is queued, because the send reads it from the disk. The time 1
  // is a made-up modification time, not the one the file really has.
  void Queue(const std::string& name, const std::string& content) {
    fs::create_directories(fs::path(dir_ / name).parent_path());
    WriteFile(dir_ / name, content);
    section_.QueueFile(GStr(name.c_str()), 1, false);
  }
  // Runs the queue until nothing is tried any more.
  void RunAll() {
    // The limit of 50 runs makes a rule that would retry without end show up as a failed check
    // instead of a test that hangs.
    for (int run = 0; run < 50 && section_.ProcessQueue(); ++run) {
    }
  }
  // Sends the file of that name and keeps its entry, as a peer that takes
  // its time to answer leaves it; the rules are then cleared. The section
  // replaces files (for another status) from the first, as its filters
  // know from their first use.
  QueuedFile* Sent(const std::string& name) {
    section_.rules.clear();
    Rule("200", "ignore");
    // Status 299 does not occur here, so this rule is not selected; its presence alone makes the
    // section one that replaces files while the file is being sent.
    Rule("299", "replacefile");
    section_.QueueFile(GStr(name.c_str()), 1, false);
    RunAll();
    section_.rules.clear();
    QueuedFile* entry = section_.queue.Find(GStr(name.c_str()));
    // Exactly one attempt proves that the file really went out. Anything else gives null, which
    // callers must check before they use the entry.
    return entry && entry->attempts == 1 ? entry : nullptr;
  }

  // Members are destroyed in reverse order: the section goes first, while its directory and the
  // log capture still exist.
  LogCapture log_;
  TempDir dir_;
  Section section_{"SOFTWARE\\Test", "s"};
};

TEST_F(NullSectionTest, MovesToFreeNamesAndKeepsPercentSignsOfTheFileName) {
  Rule("200", "move sent");
  // The same name is moved three times. The first copy takes the plain name, the later ones get .1
  // and .2, so no earlier copy is overwritten.
  for (int i = 0; i < 3; ++i) {
    Queue("a.txt", "copy " + std::to_string(i));
    RunAll();
  }
  // The name would come out changed if it were ever used as a format string, where "%d" has a
  // meaning.
  Queue("100%done.txt", "whole");
  RunAll();
  EXPECT_EQ("copy 0", ReadFile(dir_ / "sent/a.txt"));
  EXPECT_EQ("copy 1", ReadFile(dir_ / "sent/a.txt.1"));
  EXPECT_EQ("copy 2", ReadFile(dir_ / "sent/a.txt.2"));
  EXPECT_EQ("whole", ReadFile(dir_ / "sent/100%done.txt"));
  EXPECT_FALSE(fs::exists(dir_ / "a.txt"));
  EXPECT_TRUE(section_.queue.empty());
}

TEST_F(NullSectionTest, AFailedMoveKeepsTheFileAndTriesAgainIn300Seconds) {
  Rule("200", "move blocked");
  // A regular file already has the name of the target directory, so the directory cannot be
  // created and the move must fail.
  WriteFile(dir_ / "blocked", "a file where the directory should be");
  Queue("a.txt", "A");
  const int64_t before = platform::NowSeconds();
  EXPECT_TRUE(section_.ProcessQueue());
  ASSERT_EQ(1u, section_.queue.size());
  const QueuedFile& entry = *section_.queue.begin();
  EXPECT_TRUE(entry.active);
  // The clock was read before the run, so the next try can only be at or after that time plus 300;
  // a slow run does not break the check.
  EXPECT_GE(entry.next_try, before + 300);
  EXPECT_EQ("A", ReadFile(dir_ / "a.txt"));
  EXPECT_NE(std::string::npos, log_.Text().find("(retrying in 300 seconds)"));
}

TEST_F(NullSectionTest, DeleteIgnoreAndNoRule) {
  Rule("200", "delete");
  Queue("gone.txt", "x");
  RunAll();
  EXPECT_FALSE(fs::exists(dir_ / "gone.txt"));
  EXPECT_TRUE(section_.queue.empty());

  section_.rules.clear();
  // This list matches no status, so the section has a rule but finds none for 200. The entry then
  // stays in the queue, inactive, and the file is not touched.
  Rule("garbage", "delete");
  Queue("kept.txt", "x");
  RunAll();
  EXPECT_TRUE(fs::exists(dir_ / "kept.txt"));
  ASSERT_EQ(1u, section_.queue.size());
  EXPECT_FALSE(section_.queue.begin()->active);
  EXPECT_NE(std::string::npos, log_.Text().find("no action for status 200 - ignoring file 'kept.txt'"));
}

TEST_F(NullSectionTest, RetryCountsTheSendsAndSendsAgain) {
  // The delay of 0 makes the file due again at once. After send 1 the limit of 1 still holds and
  // the retry is chosen; after send 2 it is used up and delete applies.
  Rule("200", "retry 0 1,delete");
  Queue("a.txt", "x");
  EXPECT_TRUE(section_.ProcessQueue());
  ASSERT_EQ(1u, section_.queue.size());
  EXPECT_EQ(1, section_.queue.begin()->attempts);
  EXPECT_TRUE(section_.queue.begin()->active);
  RunAll();
  EXPECT_FALSE(fs::exists(dir_ / "a.txt"));
}

TEST_F(NullSectionTest, ResetArchiveLeavesTheFileUntilItChanges) {
  section_.archive_attr = true;
  Rule("200", "resetarchive");
  Queue("a.txt", "one");
  RunAll();
  EXPECT_TRUE(fs::exists(dir_ / "a.txt"));
  EXPECT_TRUE(section_.queue.empty());
  // The time passed is new, but the file on disk is not. The entry is made yet stays inactive, so
  // there is nothing to process.
  section_.QueueFile("a.txt", 2, false);
  EXPECT_FALSE(section_.ProcessQueue());
  ASSERT_EQ(1u, section_.queue.size());
  EXPECT_FALSE(section_.queue.begin()->active);
  // New content makes the same name active again; it is sent once more and then leaves the queue
  // as before.
  WriteFile(dir_ / "a.txt", "changed");
  section_.QueueFile("a.txt", 3, false);
  EXPECT_TRUE(section_.ProcessQueue());
  EXPECT_TRUE(section_.queue.empty());
}

TEST_F(NullSectionTest, SendsInModificationTimeThenNameOrder) {
  Rule("200", "delete");
  WriteFile(dir_ / "b.txt", "b");
  WriteFile(dir_ / "A.txt", "a");
  // Equal times leave the decision to the name, so A.txt goes first although it was queued second.
  // One ProcessQueue call sends one file, which is why b.txt must still be there.
  section_.QueueFile("b.txt", 5, false);
  section_.QueueFile("A.txt", 5, false);
  EXPECT_TRUE(section_.ProcessQueue());
  EXPECT_FALSE(fs::exists(dir_ / "A.txt"));
  EXPECT_TRUE(fs::exists(dir_ / "b.txt"));
}

TEST_F(NullSectionTest, ABusyFileWaitsWithoutAnAttempt) {
  Rule("200", "delete");
  Queue("a.txt", "x");
  {
    unsigned error = 0;
    // Append mode opens the file for writing without changing its content. It counts as busy until
    // the handle closes at the end of this block.
    platform::UniqueFile writer = platform::OpenFile(dir_ / "a.txt", "ab", &error);
    ASSERT_TRUE(writer);
    EXPECT_TRUE(section_.ProcessQueue());
    ASSERT_EQ(1u, section_.queue.size());
    // Waiting for a writer must not use up sends, or a busy file could exhaust a retry limit
    // without ever having been sent.
    EXPECT_EQ(0, section_.queue.begin()->attempts);
    EXPECT_TRUE(fs::exists(dir_ / "a.txt"));
    EXPECT_NE(std::string::npos, log_.Text().find("file 'a.txt' is busy. Retrying in a while.."));
  }
  RunAll();
  EXPECT_FALSE(fs::exists(dir_ / "a.txt"));
}

TEST_F(NullSectionTest, ReplaceFileKeepsABackupOfTheFileNameAndTheOriginalWhenItCannot) {
  // The dot is in the folder's name and the file has no extension. Cutting the path at its last
  // dot would put the backup at "v1.bak" instead of "v1.2/file.bak".
  fs::create_directories(dir_ / "v1.2");
  WriteFile(dir_ / "v1.2/file", "old");
  WriteFile(dir_ / "v1.2/data.csv", "old csv");
  // A directory that is not empty cannot be replaced by a rename, so the backup of data.csv fails
  // and its old content must survive.
  fs::create_directories(dir_ / "v1.2/data.bak/occupied");
  refptr<GDataBuffer> body = new GDataBuffer();
  body->Append("new", 3);
  for (const char* name : {"v1.2/file", "v1.2/data.csv"}) {
    QueuedFile* entry = Sent(name);
    ASSERT_NE(entry, nullptr);
    Rule("200", "replacefile");
    section_.ApplyResponse(*entry, 200, body.get());
    EXPECT_FALSE(entry->active);
  }
  EXPECT_EQ("new", ReadFile(dir_ / "v1.2/file"));
  EXPECT_EQ("old", ReadFile(dir_ / "v1.2/file.bak"));
  EXPECT_FALSE(fs::exists(dir_ / "v1.bak"));
  EXPECT_EQ("old csv", ReadFile(dir_ / "v1.2/data.csv"));
  EXPECT_NE(std::string::npos, log_.Text().find("replacefile failed - could not rename"));
}

// The answer replaces only the file that was sent, as its owner left it
// but without its set-uid, set-gid and sticky bits. A symbolic link (here
// to a set-uid program of root) or another file renamed over the name
// while the peer answered, or the file written again, is left as it is:
// the answer is kept beside it as "<stem>.answer", the service's own file
// (mode 0600), which the section never sends. No temporary file remains.
TEST_F(NullSectionTest, ReplaceFileWritesOnlyOverTheFileThatWasSentAndGivesNoSetIdBits) {
  // Only root may give files away, so the owner is set and checked only then; the other checks run
  // for any user.
  const bool root = ::geteuid() == 0;
  TempDir elsewhere;
  const std::string program = elsewhere / "program";
  WriteFile(program, "#!/bin/sh\n");
  ASSERT_EQ(0, ::chmod(program.c_str(), 04755));
  enum class Meanwhile { kNothing, kLinkRenamedOver, kOtherFileRenamedOver, kWrittenAgain };
  struct Case {
    const char* stem;
    mode_t mode;
    Meanwhile meanwhile;
  };
  const Case cases[] = {
      {"plain", 0640, Meanwhile::kNothing},
      {"setid", 07755, Meanwhile::kNothing},
      {"linked", 0644, Meanwhile::kLinkRenamedOver},
      {"other", 0644, Meanwhile::kOtherFileRenamedOver},
      {"again", 0644, Meanwhile::kWrittenAgain},
  };
  refptr<GDataBuffer> body = new GDataBuffer();
  body->Append("the answer", 10);
  std::set<std::string> expected_names;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stem);
    const std::string name = std::string(c.stem) + ".txt";
    const std::string path = dir_ / name;
    WriteFile(path, "original");
    // A change of owner clears set-uid and set-gid: the mode comes after it.
    if (root) {
      ASSERT_EQ(0, ::chown(path.c_str(), 65534, 65534));
    }
    ASSERT_EQ(0, ::chmod(path.c_str(), c.mode));
    // Mode, owner and content are final before the send, since a later change would count as a
    // change made while the peer answered.
    QueuedFile* entry = Sent(name);
    ASSERT_NE(entry, nullptr);
    switch (c.meanwhile) {
      case Meanwhile::kNothing:
        break;
      case Meanwhile::kLinkRenamedOver:
        fs::create_symlink(program, dir_ / "link");
        // The rename puts the link itself in place of the name; the file that was sent is no
        // longer reachable through it.
        fs::rename(dir_ / "link", path);
        break;
      case Meanwhile::kOtherFileRenamedOver:
        WriteFile(dir_ / "other", "another file");
        fs::rename(dir_ / "other", path);
        break;
      case Meanwhile::kWrittenAgain:
        WriteFile(path, "original, written again");
        break;
    }
    Rule("200", "replacefile");
    section_.ApplyResponse(*entry, 200, body.get());

    struct stat after {};
    // lstat looks at the name itself, so a link shows as a link and not as the program it points
    // to.
    ASSERT_EQ(0, ::lstat(path.c_str(), &after));
    const fs::path backup = dir_ / (std::string(c.stem) + ".bak");
    const fs::path kept = dir_ / (std::string(c.stem) + ".answer");
    expected_names.insert({name, (c.meanwhile == Meanwhile::kNothing ? backup : kept).filename().string()});
    if (c.meanwhile == Meanwhile::kNothing) {
      EXPECT_TRUE(S_ISREG(after.st_mode));
      EXPECT_EQ("the answer", ReadFile(path));
      // Only the permission bits survive: 07755 becomes 0755, while 0640 stays as it is.
      EXPECT_EQ(c.mode & 0777, after.st_mode & 07777);
      if (root) {
        EXPECT_EQ(65534u, after.st_uid);
        EXPECT_EQ(65534u, after.st_gid);
      }
      EXPECT_EQ("original", ReadFile(backup));
      EXPECT_FALSE(fs::exists(kept));
      continue;
    }
    // symlink_status does not follow links, so even a dangling link under the backup's name would
    // be noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(backup)));
    EXPECT_EQ("the answer", ReadFile(kept));
    struct stat answer {};
    ASSERT_EQ(0, ::lstat(kept.c_str(), &answer));
    EXPECT_TRUE(S_ISREG(answer.st_mode));
    EXPECT_EQ(0600u, answer.st_mode & 07777);
    EXPECT_EQ(::geteuid(), answer.st_uid);
    EXPECT_NE(std::string::npos, log_.Text().find("In s: replacefile refused - '" + path +
                                                  "' is no longer the file that was sent; the answer kept as '" +
                                                  kept.string() + "'"))
        << log_.Text();
    section_.QueueFile(GStr((std::string(c.stem) + ".answer").c_str()), 1, false);
    EXPECT_EQ(section_.queue.Find(GStr((std::string(c.stem) + ".answer").c_str())), nullptr);
    if (c.meanwhile == Meanwhile::kLinkRenamedOver) {
      EXPECT_TRUE(S_ISLNK(after.st_mode));
      EXPECT_EQ("#!/bin/sh\n", ReadFile(program));
      struct stat target {};
      ASSERT_EQ(0, ::stat(program.c_str(), &target));
      // Neither the content nor the set-uid mode of the link's target may change, which shows that
      // nothing was written through the link.
      EXPECT_EQ(04755u, target.st_mode & 07777);
    } else {
      EXPECT_TRUE(S_ISREG(after.st_mode));
      EXPECT_EQ(c.meanwhile == Meanwhile::kWrittenAgain ? "original, written again" : "another file", ReadFile(path));
    }
  }
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir_.path())) left.insert(entry.path().filename().string());
  // Each case leaves exactly two names, the file and its backup or kept answer. Comparing whole
  // sets also catches a temporary file under any name.
  EXPECT_EQ(expected_names, left);
}

// The temporary files that replacements cut short by a kill left (their
// originals still have their names) are removed by the first full scan of
// a section that replaces files, subfolders included, and never queued.
// Names of another form stay, even when they look alike.
TEST_F(NullSectionTest, TheFirstScanRemovesLeftOverTemporaryFilesOfReplacements) {
  Rule("200", "replacefile");
  section_.recursive = true;
  section_.disable_events = true;
  fs::create_directories(dir_ / "sub");
  // The form is ".replacing." and eight hexadecimal digits in upper case. The kept names each miss
  // it by one thing: lower case, a ninth digit, or no leading dot.
  const std::vector<std::string> left_over = {".replacing.0123ABCD", "sub/.replacing.89ABCDEF"};
  const std::vector<std::string> kept = {"a.txt", "sub/b.txt", ".replacing.0123abcd", ".replacing.0123ABCDE",
                                         "replacing.0123ABCD"};
  for (const std::string& name : left_over) WriteFile(dir_ / name, "an answer never written over its file");
  for (const std::string& name : kept) WriteFile(dir_ / name, "a file of the folder");
  section_.Scan(nullptr);
  for (const std::string& name : left_over) {
    EXPECT_FALSE(fs::exists(dir_ / name)) << name;
    EXPECT_NE(std::string::npos,
              log_.Text().find("In s: removed the temporary file '" + name + "' of an interrupted replacement"))
        << log_.Text();
  }
  for (const std::string& name : kept) EXPECT_TRUE(fs::exists(dir_ / name)) << name;
  std::set<std::string> queued;
  for (const QueuedFile& entry : section_.queue) queued.insert(std::string(entry.name.view()));
  // The two look-alikes with a leading dot stay on disk but are not queued; the one without the
  // dot is queued like any other file.
  EXPECT_EQ((std::set<std::string>{"a.txt", "sub/b.txt", "replacing.0123ABCD"}), queued);
}

}  // namespace
