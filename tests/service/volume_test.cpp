// Volume sections over a simulated mount table: drives detected and
// removed, the copies started and stopped with the ordinary sections on the
// drive, the retry counters of drives that are not ready, the completion
// eject; and, as root with loop devices, the same over a real vfat image.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/apc.h"
#include "platform/waitable.h"
#include "service/config.h"
#include "service/mainloop.h"
#include "service/svclog.h"
#include "tests/gstr_print.h"
#include "tests/command_output.h"
#include "tests/mount_line.h"
#include "tests/reg_lines.h"
#include "tests/service/log_capture.h"
#include "tests/service/program.h"
#include "tests/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::CountOf;
using testing_support::Dword;
using testing_support::MountLine;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::Text;
using testing_support::WriteFile;

constexpr const char kVariables[][24] = {"FENNOR_REGISTRY", "FENNOR_MOUNTINFO", "FENNOR_SYS_BLOCK",
                                         "FENNOR_VOLUME_LABELS", "FENNOR_EJECT"};

// A .reg section key of the Fennor service with its value lines.
std::string SectionLines(const std::string& name, const std::string& values) {
  return "\n" + testing_support::SectionKey(name) + values;
}

// The registry (logging everything into the test folder), the block-device
// folder (removable disk sdz), the label file and a recording eject program
// of a test; every section is freed afterwards.
class VolumeSectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "block/sdz/sdz1");
    fs::create_directories(dir_ / "block/sdz/sdz2");
    WriteFile(dir_ / "block/sdz/removable", "1\n");
    setenv("FENNOR_SYS_BLOCK", (dir_ / "block").c_str(), 1);
    setenv("FENNOR_MOUNTINFO", table_.c_str(), 1);
    setenv("FENNOR_VOLUME_LABELS", (dir_ / "labels").c_str(), 1);
    const std::string program = dir_ / "eject";
    WriteFile(program, "#!/bin/sh\necho \"$@\" >> " + testing_support::ShellWord(dir_ / "eject.args") + "\n");
    fs::permissions(program, fs::perms::owner_all);
    setenv("FENNOR_EJECT", program.c_str(), 1);
    stop_ = platform::CreateEvent(true, false);
  }
  void TearDown() override {
    free_sections();
    platform::CloseHandle(stop_);
    close_log_file();
    set_log_file_name("");
    set_log_level(0);
    for (const char* name : kVariables) unsetenv(name);
  }

  // The service key with the sections given, read as the configuration.
  void Configure(const std::string& sections) {
    const std::string path = dir_ / "registry.reg";
    WriteFile(path, "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tolvo Software\\Fennor]\n" +
                        Text("Logfile", log_) + Dword("Loglevel", 9) + sections);
    setenv("FENNOR_REGISTRY", path.c_str(), 1);
    read_config("Fennor");
  }

  // A mount point folder in the test folder.
  std::string Point(const std::string& name) {
    const std::string point = dir_ / name;
    fs::create_directories(point);
    return point;
  }

  std::string Log() {
    close_log_file();
    return ReadFile(log_);
  }

  // The names and directories of the active sections, in list order.
  static std::vector<std::string> Active() {
    std::vector<std::string> sections;
    for (const auto& section : active_sections()) {
      sections.push_back(std::string(section->name.view()) + " " + std::string(section->directory.view()));
    }
    return sections;
  }

  static Section* FindActive(const char* name) {
    for (const auto& section : active_sections()) {
      if (section->name == name) return section.get();
    }
    return nullptr;
  }

  TempDir dir_;
  std::string table_ = dir_ / "mountinfo";
  std::string log_ = dir_ / "service.log";
  platform::Waitable* stop_ = nullptr;
};

TEST_F(VolumeSectionTest, ALabelledDriveStartsItsCopyAndItsRemovalStopsTheSectionsOnIt) {
  const std::string stick = Point("stick"), cam = Point("cam"), camera = Point("camera");
  Configure(SectionLines("Cam", Text("Volume", "[USB][CAM]") + Text("Directory", "\\dcim\\") + Text("URL", "null")) +
            SectionLines("OnCam", Text("Directory", cam + "/in") + Text("URL", "null")) +
            SectionLines("Camera", Text("Directory", camera + "/in") + Text("URL", "null")) +
            SectionLines("Lower", Text("Volume", "[cam]") + Text("Directory", "x") + Text("URL", "null")));
  WriteFile(dir_ / "labels", cam + "\tCAM\n");
  SystemLoop system(stop_);

  // The unlabelled stick takes D: and starts nothing; CAM is E:.
  WriteFile(table_, MountLine(30, stick, "/dev/sdz2") + MountLine(31, cam, "/dev/sdz1"));
  EXPECT_TRUE(system.DrivesChanged());
  std::string log = Log();
  EXPECT_NE(log.find("Drive D: [] detected!"), std::string::npos) << log;
  EXPECT_NE(log.find("Drive E: [CAM] detected!"), std::string::npos) << log;
  EXPECT_EQ(Active(), (std::vector<std::string>{"Cam " + cam + "/dcim", "OnCam " + cam + "/in", "Camera " + camera + "/in"}));
  EXPECT_EQ(waiting_sections().size(), 2u);
  EXPECT_FALSE(system.DrivesChanged());  // nothing changed since

  // The copy watches its directory; a change reported just before the drive
  // goes must never reach the destroyed copy.
  fs::create_directories(cam + "/dcim");
  Section* copy = FindActive("Cam");
  copy->Scan(nullptr);
  ASSERT_TRUE(copy->IsMonitoring());
  WriteFile(cam + "/dcim/late.jpg", "x");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  WriteFile(table_, MountLine(30, stick, "/dev/sdz2"));
  EXPECT_TRUE(system.DrivesChanged());
  platform::ApcQueue::Current()->RunPending();
  log = Log();
  EXPECT_NE(log.find("Drive E: has been removed!"), std::string::npos) << log;
  EXPECT_NE(log.find("In Cam: Stopped monitoring directory " + cam + "/dcim"), std::string::npos) << log;
  EXPECT_NE(log.find("In OnCam: Stopped monitoring directory " + cam + "/in"), std::string::npos) << log;
  EXPECT_EQ(Active(), std::vector<std::string>{"Camera " + camera + "/in"});
  EXPECT_EQ(waiting_sections().size(), 2u);

  // Inserted again, it starts a fresh copy.
  WriteFile(table_, MountLine(30, stick, "/dev/sdz2") + MountLine(32, cam, "/dev/sdz1"));
  EXPECT_TRUE(system.DrivesChanged());
  EXPECT_EQ(CountOf(Log(), "[CAM] detected!"), 2);
  EXPECT_NE(FindActive("Cam"), nullptr);
}

TEST_F(VolumeSectionTest, ADriveThatIsNotReadyIsTriedAgainAtMost300Times) {
  const std::string gone = dir_ / "gone";  // its mount point has vanished
  Configure(SectionLines("Cam", Text("Volume", "[CAM]") + Text("Directory", "dcim") + Text("URL", "null")));
  WriteFile(dir_ / "labels", gone + "\tCAM\n");
  WriteFile(table_, MountLine(40, gone, "/dev/sdz1"));
  SystemLoop system(stop_);
  for (int check = 0; check < SystemLoop::kMostDriveRetries; ++check) {
    ASSERT_FALSE(system.DrivesChanged());
    ASSERT_EQ(system.drive_mask(), 0u) << check;  // counted as new at the next check
  }
  EXPECT_EQ(CountOf(Log(), "Drive D: has no volume information: The device is not ready."), 1);
  // Then it is left alone until it disappears, even once it is ready.
  fs::create_directories(gone);
  EXPECT_FALSE(system.DrivesChanged());
  EXPECT_EQ(system.drive_mask(), 1u << 3);
  EXPECT_FALSE(system.DrivesChanged());
  EXPECT_TRUE(active_sections().empty());
  WriteFile(table_, "");
  EXPECT_TRUE(system.DrivesChanged());
  EXPECT_NE(Log().find("Drive D: has been removed!"), std::string::npos);
  WriteFile(table_, MountLine(41, gone, "/dev/sdz1"));
  EXPECT_TRUE(system.DrivesChanged());
  EXPECT_EQ(CountOf(Log(), "Drive D: [CAM] detected!"), 1);
  EXPECT_EQ(active_sections().size(), 1u);

  // Drives A: to C: are not tried again: they stay in the stored mask.
  SystemLoop other(stop_);
  EXPECT_FALSE(other.detect_drives(1u << 2));
  EXPECT_EQ(other.drive_mask(), 1u << 2);
  EXPECT_EQ(CountOf(Log(), "Drive C: has no volume information"), 1);
}

TEST_F(VolumeSectionTest, CompletionEjectStopsWatchingAndEjectsTheDevice) {
  const std::string cam = Point("cam");
  fs::create_directories(cam + "/dcim");
  Configure(
      SectionLines("Cam", Text("Volume", "[CAM]") + Text("Directory", "/dcim") + Text("URL", "null") +
                              Dword("CompletionEject", 1)) +
      SectionLines("Fixed", Text("Directory", Point("fixed")) + Text("URL", "null") + Dword("CompletionEject", 1)));
  WriteFile(dir_ / "labels", cam + "\tCAM\n");
  WriteFile(table_, MountLine(50, cam, "/dev/sdz1"));
  SystemLoop system(stop_);
  ASSERT_TRUE(system.DrivesChanged());
  Section* copy = FindActive("Cam");
  ASSERT_NE(copy, nullptr);
  copy->Scan(nullptr);
  ASSERT_TRUE(copy->IsMonitoring());

  copy->completion_eject = false;
  copy->OnQueueDone();
  EXPECT_TRUE(copy->IsMonitoring());
  EXPECT_FALSE(fs::exists(dir_ / "eject.args"));

  copy->completion_eject = true;
  copy->OnQueueDone();
  EXPECT_FALSE(copy->IsMonitoring());
  EXPECT_EQ(ReadFile(dir_ / "eject.args"), "/dev/sdz1\n");

  // A section on a fixed disk is not ejected.
  FindActive("Fixed")->OnQueueDone();
  EXPECT_NE(Log().find("Not a removable drive!"), std::string::npos);
  EXPECT_EQ(ReadFile(dir_ / "eject.args"), "/dev/sdz1\n");
}

// Output of a program (test set-up only), without the final newline; ""
// when it failed.
std::string Run(const std::vector<std::string>& arguments) {
  testing_support::ProgramRun run = testing_support::RunProgram(arguments);
  if (run.exit_code != 0) return "";
  while (!run.out.empty() && run.out.back() == '\n') run.out.pop_back();
  return run.out;
}

// A vfat image labelled CAM on a loop device, mounted; unmounted and
// detached again whatever happens.
class LoopVolume {
 public:
  LoopVolume(const std::string& image, const std::string& point) : point_(point) {
    if (!testing_support::ProgramSucceeds({"truncate", "-s", "4M", image}) ||
        !testing_support::ProgramSucceeds({"mkfs.vfat", "-n", "CAM", image})) {
      problem_ = "mkfs.vfat is not available";
      return;
    }
    device_ = Run({"losetup", "--find", "--show", image});
    if (device_.empty()) {
      problem_ = "no loop device";
      return;
    }
    if (!testing_support::ProgramSucceeds({"mount", "-t", "vfat", device_, point})) problem_ = "vfat cannot be mounted here";
  }
  ~LoopVolume() {
    ::umount2(point_.c_str(), MNT_DETACH);
    if (!device_.empty()) testing_support::ProgramSucceeds({"losetup", "-d", device_});
  }

  const std::string& problem() const { return problem_; }
  const std::string& device() const { return device_; }

 private:
  std::string point_;
  std::string device_;
  std::string problem_;
};

TEST_F(VolumeSectionTest, ARealVfatVolumeIsDetectedByItsLabelAndEjected) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for loop devices and mounts";
  const std::string point = Point("mnt");
  LoopVolume volume(dir_ / "cam.img", point);
  if (!volume.problem().empty()) GTEST_SKIP() << volume.problem();

  // The real mount table and labels; the loop device counts as removable.
  unsetenv("FENNOR_MOUNTINFO");
  unsetenv("FENNOR_VOLUME_LABELS");
  const std::string disk = volume.device().substr(volume.device().rfind('/') + 1);
  fs::create_directories(dir_ / ("block/" + disk));
  WriteFile(dir_ / ("block/" + disk + "/removable"), "1\n");
  fs::create_directories(point + "/dcim");
  WriteFile(point + "/dcim/photo.jpg", "jpeg");

  Configure(SectionLines("Cam", Text("Volume", "[CAM]") + Text("Directory", "\\dcim") + Text("URL", "null") +
                                    Dword("CompletionEject", 1)));
  SystemLoop system(stop_);
  ASSERT_TRUE(system.DrivesChanged());
  EXPECT_NE(Log().find("Drive D: [CAM] detected!"), std::string::npos) << Log();
  Section* copy = FindActive("Cam");
  ASSERT_NE(copy, nullptr);
  copy->Scan(nullptr);
  EXPECT_NE(copy->queue.Find("photo.jpg"), nullptr);

  // A file held open keeps the volume busy for a while: the unmount is
  // tried again until it is free.
  auto held = std::make_unique<std::ifstream>(point + "/dcim/photo.jpg");
  std::thread release([&held] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    held.reset();
  });
  copy->OnQueueDone();
  release.join();
  EXPECT_EQ(ReadFile(dir_ / "eject.args"), volume.device() + "\n");
  EXPECT_EQ(ReadFile("/proc/self/mountinfo").find(" " + testing_support::MountInfoField(point) + " "), std::string::npos);

  EXPECT_TRUE(system.DrivesChanged());
  EXPECT_NE(Log().find("Drive D: has been removed!"), std::string::npos);
  EXPECT_TRUE(active_sections().empty());
}

}  // namespace
