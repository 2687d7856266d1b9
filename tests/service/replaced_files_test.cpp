// The record of replaced files in its state file: a file that is not the
// service's own is neither read nor written, a change costs one line, a
// line cut short is ignored, and the records of files gone or changed are
// dropped.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "service/replaced_files.h"
#include "tests/count_of.h"
#include "tests/service/log_capture.h"
#include "tests/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::CountOf;
using testing_support::LogCapture;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

// The stamp of the file at path as it is now.
WrittenStamp StampOf(const std::string& path) {
  WrittenStamp stamp;
  platform::IsRegularFile(path, &stamp.mtime, &stamp.size, &stamp.mtime_nsec);
  return stamp;
}

// What a name holds, link or file, as text to compare: kind, owner, mode,
// names, inode and bytes, and for a link its target and what that holds.
std::string Look(const std::string& path) {
  struct stat status;
  if (::lstat(path.c_str(), &status) != 0) return "missing";
  std::string look = std::to_string(status.st_mode) + " " + std::to_string(status.st_uid) + " " +
                     std::to_string(status.st_nlink) + " " + std::to_string(status.st_ino);
  if (S_ISLNK(status.st_mode)) {
    const std::string target = fs::read_symlink(path).string();
    return look + " -> " + target + ": " + Look(target);
  }
  if (S_ISREG(status.st_mode) && status.st_size < (1 << 20)) look += " " + ReadFile(path);
  return look + " (" + std::to_string(status.st_size) + " bytes)";
}

class ReplacedFilesStateTest : public ::testing::Test {
 protected:
  // A file in the test's folder holding text, and its stamp.
  WrittenStamp Made(const std::string& name, const std::string& text) {
    WriteFile(dir_ / name, text);
    return StampOf(dir_ / name);
  }
  // The text of a state file that records the files named, as the service
  // writes it.
  std::string RecordOf(const std::vector<std::string>& names) {
    const std::string path = dir_ / "made.replaced";
    {
      ReplacedFiles record;
      record.UseStateFile(path);
      for (const std::string& name : names) EXPECT_EQ(0u, record.Remember(dir_ / name, StampOf(dir_ / name)));
    }
    std::string text = ReadFile(path);
    fs::remove(path);
    return text;
  }
  static size_t Lines(const std::string& path) { return static_cast<size_t>(CountOf(ReadFile(path), "\n")); }
  // Whether a service that starts now knows the file as it wrote it.
  bool KnownAtStart(const std::string& name, const WrittenStamp& stamp) const {
    ReplacedFiles record;
    record.UseStateFile(state_);
    return record.IsAsWritten(dir_ / name, stamp);
  }

  LogCapture log_;
  TempDir dir_{"fennor_replaced_"};
  const std::string state_ = dir_ / "Fennor.replaced";
};

// A state file that is not the service's own, holding a forged record of
// a file: the record is not believed, the file's name is left as it is by
// the changes that follow (no file written through a link, no owner or mode
// taken from one), one line says why, and the record lives in memory.
TEST_F(ReplacedFilesStateTest, AStateFileNotTheServicesOwnIsNeitherReadNorWritten) {
  struct Case {
    const char* what;
    const char* reason;
    bool needs_root;  // to give a file to another user
    std::function<void(const std::string& state, const std::string& forged, const TempDir& dir)> make;
  };
  // Root gives the files of the cases to the user nobody, as another user
  // of the machine would have them.
  const auto give_away = [](const std::string& path) {
    if (::geteuid() == 0) {
      EXPECT_EQ(0, ::chown(path.c_str(), 65534, 65534));
    }
  };
  const Case cases[] = {
      {"a link to another user's file others may write", "it is a symbolic link", false,
       [&](const std::string& state, const std::string& forged, const TempDir& dir) {
         WriteFile(dir / "elsewhere", forged);
         fs::permissions(dir / "elsewhere", fs::perms(0646));
         give_away(dir / "elsewhere");
         fs::create_symlink(dir / "elsewhere", state);
       }},
      {"a link to no file", "it is a symbolic link", false,
       [](const std::string& state, const std::string&, const TempDir& dir) {
         fs::create_symlink(dir / "nowhere", state);
       }},
      {"another user's file", "it belongs to user 65534, not to the service's user 0", true,
       [&](const std::string& state, const std::string& forged, const TempDir&) {
         WriteFile(state, forged);
         fs::permissions(state, fs::perms(0600));
         give_away(state);
       }},
      {"a file others may write", "its group or others may write it (mode 0646)", false,
       [](const std::string& state, const std::string& forged, const TempDir&) {
         WriteFile(state, forged);
         fs::permissions(state, fs::perms(0646));
       }},
      {"a file of two names", "it has 2 names (hard links)", false,
       [](const std::string& state, const std::string& forged, const TempDir& dir) {
         WriteFile(state, forged);
         fs::permissions(state, fs::perms(0600));
         fs::create_hard_link(state, dir / "second name");
       }},
      {"a directory", "it is a directory, not a regular file", false,
       [](const std::string& state, const std::string&, const TempDir&) { fs::create_directory(state); }},
      {"a file past the largest size", "it is larger than 16777216 bytes", false,
       [](const std::string& state, const std::string& forged, const TempDir&) {
         WriteFile(state, forged);
         fs::permissions(state, fs::perms(0600));
         fs::resize_file(state, kLargestReplacedFilesState + 1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && ::geteuid() != 0) continue;
    TempDir dir("fennor_replaced_case_");
    WriteFile(dir / "victim.txt", "never sent while its forged record stands");
    WriteFile(dir / "replaced.txt", "the answer");
    const std::string forged = [&] {
      ReplacedFiles maker;
      maker.UseStateFile(dir / "made.replaced");
      EXPECT_EQ(0u, maker.Remember(dir / "victim.txt", StampOf(dir / "victim.txt")));
      return ReadFile(dir / "made.replaced");
    }();
    ASSERT_FALSE(forged.empty());
    const std::string state = dir / "Fennor.replaced";
    c.make(state, forged, dir);
    const std::string before = Look(state);
    const std::string line = "Fennor.replaced' is not used: " + std::string(c.reason) +
                             "; the files the service replaces are sent again after a restart";
    const int logged = log_.Count("is not used: ");
    const int logged_reason = log_.Count(line);

    ReplacedFiles record;
    record.UseStateFile(state);
    EXPECT_FALSE(record.IsAsWritten(dir / "victim.txt", StampOf(dir / "victim.txt")));
    EXPECT_EQ(0u, record.Remember(dir / "replaced.txt", StampOf(dir / "replaced.txt")));
    EXPECT_EQ(0u, record.Forget(dir / "replaced.txt"));
    EXPECT_EQ(0u, record.Remember(dir / "replaced.txt", StampOf(dir / "replaced.txt")));
    EXPECT_TRUE(record.IsAsWritten(dir / "replaced.txt", StampOf(dir / "replaced.txt")));

    EXPECT_EQ(before, Look(state));
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
    EXPECT_EQ(logged + 1, log_.Count("is not used: ")) << log_.Text();
    EXPECT_EQ(logged_reason + 1, log_.Count(line)) << log_.Text();
  }
}

// The service makes its state file readable and writable by its own user
// only, and removes the new files that an end part way through writing it
// anew left beside it; other files of like names stay.
TEST_F(ReplacedFilesStateTest, TheStateFileIsMadePrivateAndLeftOversOfWritingItAreRemoved) {
  const std::vector<std::string> left_overs = {"Fennor.replaced.AbC123", ".Fennor.replaced.x1Y2z3"};
  const std::vector<std::string> others = {"Fennor.replaced.bak", "Fennor.replaced.AbC12-", "Other.replaced.AbC123",
                                           ".Fennor.replaced.AbC1234"};
  for (const std::string& name : left_overs) WriteFile(dir_ / name, "1 2 3 " + name + "\n");
  for (const std::string& name : others) WriteFile(dir_ / name, "kept");
  const WrittenStamp stamp = Made("a.txt", "the answer");

  ReplacedFiles record;
  record.UseStateFile(state_);
  EXPECT_FALSE(record.IsAsWritten(dir_ / "a.txt", stamp));
  for (const std::string& name : left_overs) EXPECT_FALSE(fs::exists(dir_ / name)) << name;
  for (const std::string& name : others) EXPECT_EQ("kept", ReadFile(dir_ / name)) << name;
  EXPECT_FALSE(fs::exists(state_));
  EXPECT_EQ(0u, record.Remember(dir_ / "a.txt", stamp));
  struct stat status;
  ASSERT_EQ(0, ::lstat(state_.c_str(), &status));
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(0600u, status.st_mode & 07777);
  EXPECT_EQ(::geteuid(), status.st_uid);
}

// Each change adds one line to the file, which keeps its inode and its
// bytes; a line cut short (a crash in the middle of a write) is ignored by
// the next reader, and what is written after it is read whole.
TEST_F(ReplacedFilesStateTest, AChangeIsOneLineAddedAndALineCutShortIsIgnored) {
  const WrittenStamp a = Made("a.txt", "A");
  const WrittenStamp b = Made("b.txt", "B");
  const WrittenStamp c = Made("c.txt", "C");
  const WrittenStamp d = Made("d.txt", "D");
  {
    ReplacedFiles record;
    record.UseStateFile(state_);
    ASSERT_EQ(0u, record.Remember(dir_ / "a.txt", a));
    ASSERT_EQ(0u, record.Remember(dir_ / "b.txt", b));
    const fs::file_status kept = fs::status(state_);
    struct stat first;
    ASSERT_EQ(0, ::stat(state_.c_str(), &first));
    for (const auto& change : std::vector<std::function<unsigned()>>{
             [&] { return record.Remember(dir_ / "c.txt", c); }, [&] { return record.Forget(dir_ / "b.txt"); }}) {
      const std::string earlier = ReadFile(state_);
      ASSERT_EQ(0u, change());
      const std::string now = ReadFile(state_);
      EXPECT_EQ(earlier, now.substr(0, earlier.size()));
      EXPECT_EQ(Lines(state_), static_cast<size_t>(CountOf(earlier, "\n")) + 1) << now;
      struct stat later;
      ASSERT_EQ(0, ::stat(state_.c_str(), &later));
      EXPECT_EQ(first.st_ino, later.st_ino);
    }
    EXPECT_EQ(kept.permissions(), fs::status(state_).permissions());
  }
  // The first half of a record, as a crash leaves it.
  const std::string text = ReadFile(state_);
  WriteFile(state_, text + text.substr(0, text.find('\n') / 2));
  fs::permissions(state_, fs::perms(0600));
  {
    ReplacedFiles record;
    record.UseStateFile(state_);
    EXPECT_TRUE(record.IsAsWritten(dir_ / "a.txt", a));
    EXPECT_FALSE(record.IsAsWritten(dir_ / "b.txt", b));
    EXPECT_TRUE(record.IsAsWritten(dir_ / "c.txt", c));
    ASSERT_EQ(0u, record.Remember(dir_ / "d.txt", d));
  }
  EXPECT_TRUE(KnownAtStart("a.txt", a));
  EXPECT_FALSE(KnownAtStart("b.txt", b));
  EXPECT_TRUE(KnownAtStart("c.txt", c));
  EXPECT_TRUE(KnownAtStart("d.txt", d)) << ReadFile(state_);
}

// A state file of the earlier form, a line "size seconds nanoseconds path"
// a record, written whole by renames, keeps its records, and the lines of
// changes join it.
TEST_F(ReplacedFilesStateTest, AStateFileOfTheEarlierFormKeepsItsRecords) {
  const WrittenStamp a = Made("a b.txt", "A");
  const WrittenStamp c = Made("c.txt", "C");
  // Blanks, "%" and control bytes as "%XX", the folder's as well.
  std::string escaped;
  for (const char byte : dir_ / "a b.txt") {
    const auto value = static_cast<unsigned char>(byte);
    if (value > ' ' && value != '%' && value != 0x7F) {
      escaped += byte;
      continue;
    }
    char hex[4];
    std::snprintf(hex, sizeof hex, "%%%02X", value);
    escaped += hex;
  }
  WriteFile(state_, std::to_string(a.size) + " " + std::to_string(a.mtime) + " " + std::to_string(a.mtime_nsec) + " " +
                        escaped + "\n");
  fs::permissions(state_, fs::perms(0600));
  {
    ReplacedFiles record;
    record.UseStateFile(state_);
    ASSERT_EQ(0u, record.Remember(dir_ / "c.txt", c));
  }
  EXPECT_TRUE(KnownAtStart("a b.txt", a));
  EXPECT_TRUE(KnownAtStart("c.txt", c));
}

// A process that records and forgets files without end, killed after a
// number of changes (before, near and past the moment the file is written
// anew): the next reader finds the record as it was after some change,
// never a part of one, and nothing left beside the file. The changes go
// round ten files: the first remembered in turn, then forgotten in turn, so
// that the files known after any number of changes are the first few or
// the last few.
TEST_F(ReplacedFilesStateTest, AKillAtAnyMomentLeavesTheRecordOfSomeChange) {
  constexpr int kFiles = 10;
  std::vector<std::string> files;
  std::vector<WrittenStamp> stamps;
  for (int i = 0; i < kFiles; ++i) {
    files.push_back(dir_ / ("f" + std::to_string(i) + ".txt"));
    stamps.push_back(Made("f" + std::to_string(i) + ".txt", std::string(static_cast<size_t>(i), 'x')));
  }
  for (const uint64_t changes : {uint64_t{1}, uint64_t{17}, uint64_t{1020}, uint64_t{1034}, uint64_t{1049}}) {
    SCOPED_TRACE(changes);
    fs::remove(state_);
    int progress[2];
    ASSERT_EQ(0, ::pipe(progress));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(progress[0]);
      ReplacedFiles record;
      record.UseStateFile(state_);
      for (uint64_t change = 1;; ++change) {
        const size_t file = (change - 1) % kFiles;
        const bool remember = (change - 1) / kFiles % 2 == 0;
        if ((remember ? record.Remember(files[file], stamps[file]) : record.Forget(files[file])) != 0) ::_exit(2);
        if (::write(progress[1], &change, sizeof change) != sizeof change) ::_exit(3);
      }
    }
    ::close(progress[1]);
    uint64_t done = 0;
    while (done < changes && ::read(progress[0], &done, sizeof done) == sizeof done) {
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    ::close(progress[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the recording process ended by itself: " << status;
    ASSERT_GE(done, changes);

    std::string known;
    ReplacedFiles record;
    record.UseStateFile(state_);
    for (int i = 0; i < kFiles; ++i) known += record.IsAsWritten(files[i], stamps[i]) ? '+' : '-';
    const size_t first_unknown = known.find('-');
    const bool first_few = first_unknown == std::string::npos || known.find('+', first_unknown) == std::string::npos;
    const bool last_few = known.find('-', known.find('+')) == std::string::npos;
    EXPECT_TRUE(first_few || last_few) << known;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      EXPECT_EQ(std::string::npos, entry.path().filename().string().find("Fennor.replaced."))
          << entry.path().filename();
    }
  }
  EXPECT_EQ(0, log_.Count("is not used")) << log_.Text();
}

// The records of files that are gone or changed leave the state file when
// it is read, and while the service runs when it is written anew: the file
// then holds the records of the files as written, and no more lines than
// twice those and its spare ones.
TEST_F(ReplacedFilesStateTest, RecordsOfFilesGoneOrChangedLeaveTheStateFile) {
  const std::vector<std::string> names = {"kept.txt", "gone.txt", "changed.txt", "renamed.txt"};
  for (const std::string& name : names) Made(name, "as written: " + name);
  WriteFile(state_, RecordOf(names));
  fs::permissions(state_, fs::perms(0600));
  fs::remove(dir_ / "gone.txt");
  WriteFile(dir_ / "changed.txt", "changed by its owner");
  fs::rename(dir_ / "renamed.txt", dir_ / "moved.txt");
  {
    ReplacedFiles record;
    record.UseStateFile(state_);
    EXPECT_TRUE(record.IsAsWritten(dir_ / "kept.txt", StampOf(dir_ / "kept.txt")));
    EXPECT_FALSE(record.IsAsWritten(dir_ / "changed.txt", StampOf(dir_ / "changed.txt")));
  }
  EXPECT_EQ(ReadFile(state_), RecordOf({"kept.txt"}));

  // While the service runs: files replaced, then removed by whoever takes
  // them, and changes of one file that stays.
  const std::vector<std::string> taken = {"t1.txt", "t2.txt", "t3.txt"};
  ReplacedFiles record;
  record.UseStateFile(state_);
  for (const std::string& name : taken) ASSERT_EQ(0u, record.Remember(dir_ / name, Made(name, name)));
  for (const std::string& name : taken) fs::remove(dir_ / name);
  for (int round = 0; round < 600; ++round) {
    ASSERT_EQ(0u, record.Remember(dir_ / "kept.txt", StampOf(dir_ / "kept.txt")));
    ASSERT_EQ(0u, record.Forget(dir_ / "kept.txt"));
  }
  ASSERT_EQ(0u, record.Remember(dir_ / "kept.txt", StampOf(dir_ / "kept.txt")));
  const std::string text = ReadFile(state_);
  for (const std::string& name : taken) EXPECT_EQ(std::string::npos, text.find(name)) << name;
  EXPECT_LE(Lines(state_), 2u + 1024u + 1u);
  EXPECT_TRUE(KnownAtStart("kept.txt", StampOf(dir_ / "kept.txt")));
}

}  // namespace
