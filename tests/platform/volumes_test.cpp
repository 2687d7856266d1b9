// Removable volumes over a simulated mount table and block-device folder:
// reading the table, drive letters, labels, the volume of a path, and the
// eject program.
#include "platform/volumes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/winerror.h"
#include "tests/command_output.h"
#include "tests/mount_line.h"
#include "tests/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::MountLine;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

// A block-device folder with a removable disk sdz (partitions sdz1, sdz2),
// a fixed disk vda (vda1), a CD-ROM drive sr0, and the variables that point
// the layer at it and at a mount table of the test's own.
class VolumesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string block = dir_ / "block";
    for (const char* partition : {"sdz/sdz1", "sdz/sdz2", "vda/vda1", "sr0"}) fs::create_directories(block + "/" + partition);
    WriteFile(block + "/sdz/removable", "1\n");
    WriteFile(block + "/vda/removable", "0\n");
    WriteFile(block + "/sr0/removable", "1\n");
    setenv("FENNOR_SYS_BLOCK", block.c_str(), 1);
    setenv("FENNOR_MOUNTINFO", table_.c_str(), 1);
  }
  void TearDown() override {
    for (const char* name : {"FENNOR_SYS_BLOCK", "FENNOR_MOUNTINFO", "FENNOR_VOLUME_LABELS", "FENNOR_EJECT"}) {
      unsetenv(name);
    }
  }

  void Mounts(const std::string& lines) { WriteFile(table_, lines); }

  // A mount point folder in the test folder.
  std::string Point(const std::string& name) {
    const std::string point = dir_ / name;
    fs::create_directories(point);
    return point;
  }

  static std::string Letters(uint32_t mask) {
    std::string letters;
    for (int drive = 0; drive < 26; ++drive) {
      if (mask & (1u << drive)) letters += static_cast<char>('A' + drive);
    }
    return letters;
  }

  TempDir dir_;
  std::string table_ = dir_ / "mountinfo";
};

TEST(MountInfo, ReadsMountsAndSkipsLinesItCannotRead) {
  const std::string text =
      "22 1 0:21 / /sys rw,relatime shared:7 - sysfs sysfs rw\n"
      "40 22 8:17 / /media/my\\040stick rw,nosuid master:1 shared:9 - vfat /dev/sdb1 rw,fmask=0022\n"
      "41 22 8:18 / /media/plain rw - vfat /dev/sdb2 rw\n"      // no optional fields
      "\n"
      "42 22 8:19 / /media/nodash rw vfat /dev/sdb3 rw\n"      // no separator
      "43 22 8:20 / /media/short rw - vfat\n"                  // no source
      "x4 22 8:21 / /media/badid rw - vfat /dev/sdb5 rw\n"     // id not a number
      "45 22 8:22 / /media/bad\\04x rw - vfat /dev/sdb6 rw\n"  // broken escape
      "46 22 8:23 / relative rw - vfat /dev/sdb7 rw\n"         // mount point not absolute
      "47 22 8:24 / /media/nul\\000 rw - vfat /dev/sdb8 rw\n"  // NUL escape
      "48 22 8:25 / /media/last rw - ext4 /dev/sdb9 rw";       // no final newline
  const std::vector<platform::MountEntry> mounts = platform::ParseMountInfo(text);
  ASSERT_EQ(mounts.size(), 4u);
  EXPECT_EQ(mounts[0].mount_point, "/sys");
  EXPECT_EQ(mounts[0].device, "sysfs");
  EXPECT_EQ(mounts[1].id, 40);
  EXPECT_EQ(mounts[1].mount_point, "/media/my stick");
  EXPECT_EQ(mounts[1].device, "/dev/sdb1");
  EXPECT_EQ(mounts[2].mount_point, "/media/plain");
  EXPECT_EQ(mounts[3].mount_point, "/media/last");
  EXPECT_EQ(mounts[3].device, "/dev/sdb9");
}

TEST(MountInfo, LabelFileLinesNeedATab) {
  const auto labels = platform::ParseVolumeLabels("/media/a\tCAM\n/media/b\t\nno tab\n\tno point\n/media/c\tMY CARD");
  EXPECT_EQ(labels.size(), 3u);
  EXPECT_EQ(labels.at("/media/a"), "CAM");
  EXPECT_EQ(labels.at("/media/b"), "");
  EXPECT_EQ(labels.at("/media/c"), "MY CARD");
}

TEST(MountInfo, PathsCompareByWholeComponents) {
  const struct {
    const char* path;
    const char* directory;
    bool under;
  } cases[] = {
      {"/media/cam", "/media/cam", true},       {"/media/cam/dcim", "/media/cam", true},
      {"/media/cam/dcim", "/media/cam/", true}, {"/media/camera/x", "/media/cam", false},
      {"/media/ca", "/media/cam", false},       {"/anything", "/", true},
      {"relative", "/", false},                 {"/media/CAM/x", "/media/cam", false},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::PathIsUnder(c.path, c.directory), c.under) << c.path << " " << c.directory;
}

TEST_F(VolumesTest, RemovableMountsGetLettersFromDInMountOrderAndKeepThem) {
  const std::string a = Point("a"), cd = Point("cd"), b = Point("b"), c = Point("c");
  Mounts(MountLine(1, "/", "/dev/vda1", "ext4") + MountLine(2, Point("fixed"), "/dev/vda1") + "broken line\n" +
         MountLine(3, a, "/dev/sdz1") + MountLine(4, Point("tmp"), "tmpfs", "tmpfs") + MountLine(5, cd, "/dev/sr0"));
  platform::VolumeTable table;
  EXPECT_EQ(Letters(table.DriveMask()), "DE");
  EXPECT_EQ(table.DriveRoot('D'), a + "/");
  EXPECT_EQ(table.DriveRoot('E'), cd + "/");
  EXPECT_EQ(table.DriveRoot('F'), "");

  // a goes and b comes in one reading: b does not inherit D, so the change
  // shows; the CD keeps E.
  Mounts(MountLine(1, "/", "/dev/vda1", "ext4") + MountLine(5, cd, "/dev/sr0") + MountLine(6, b, "/dev/sdz2"));
  EXPECT_EQ(Letters(table.DriveMask()), "EF");
  EXPECT_EQ(table.DriveRoot('F'), b + "/");
  // The next new mount gets the lowest free letter.
  Mounts(MountLine(5, cd, "/dev/sr0") + MountLine(6, b, "/dev/sdz2") + MountLine(7, c, "/dev/sdz1"));
  EXPECT_EQ(Letters(table.DriveMask()), "DEF");
  EXPECT_EQ(table.DriveRoot('D'), c + "/");

  // An unreadable table has no drives.
  fs::remove(table_);
  EXPECT_EQ(table.DriveMask(), 0u);
}

TEST_F(VolumesTest, LabelsComeFromTheLabelFileAndAVanishedMountIsNotReady) {
  const std::string cam = Point("cam"), bare = Point("bare");
  const std::string gone = dir_ / "gone";
  Mounts(MountLine(1, cam, "/dev/sdz1") + MountLine(2, bare, "/dev/sdz2") + MountLine(3, gone, "/dev/sr0"));
  WriteFile(dir_ / "labels", cam + "\tCAM\n");
  setenv("FENNOR_VOLUME_LABELS", (dir_ / "labels").c_str(), 1);
  platform::VolumeTable table;
  ASSERT_EQ(Letters(table.DriveMask()), "DEF");
  std::string label = "x";
  EXPECT_EQ(table.GetVolumeLabel('D', &label), platform::ERROR_SUCCESS);
  EXPECT_EQ(label, "CAM");
  EXPECT_EQ(table.GetVolumeLabel('E', &label), platform::ERROR_SUCCESS);
  EXPECT_EQ(label, "");
  EXPECT_EQ(table.GetVolumeLabel('F', &label), platform::ERROR_NOT_READY);
  EXPECT_EQ(table.GetVolumeLabel('Q', &label), platform::ERROR_NOT_READY);

  // Without a label file the file system is asked; a device that is not
  // there is not ready.
  unsetenv("FENNOR_VOLUME_LABELS");
  EXPECT_EQ(table.GetVolumeLabel('D', &label), platform::ERROR_NOT_READY);
}

TEST_F(VolumesTest, FindVolumeTakesTheDeepestMountByComponents) {
  const std::string cam = Point("cam");
  Mounts(MountLine(1, "/", "/dev/vda1", "ext4") + MountLine(2, cam, "/dev/sdz1") +
         MountLine(3, cam + "/inner", "/dev/sr0"));
  platform::MountEntry volume;
  ASSERT_TRUE(platform::FindVolume(cam + "/dcim", &volume));
  EXPECT_EQ(volume.mount_point, cam);
  EXPECT_EQ(volume.device, "/dev/sdz1");
  EXPECT_EQ(volume.type, platform::DriveType::kRemovable);
  ASSERT_TRUE(platform::FindVolume(cam + "/inner/x", &volume));
  EXPECT_EQ(volume.type, platform::DriveType::kCdRom);
  ASSERT_TRUE(platform::FindVolume(cam + "era/x", &volume));
  EXPECT_EQ(volume.mount_point, "/");
  EXPECT_EQ(volume.type, platform::DriveType::kFixed);
  fs::remove(table_);
  EXPECT_FALSE(platform::FindVolume(cam, &volume));
}

TEST_F(VolumesTest, EjectRunsTheProgramOnTheDevice) {
  const std::string program = dir_ / "eject";
  const std::string record = dir_ / "eject.args";
  WriteFile(program, "#!/bin/sh\necho \"$#:$1\" >> " + testing_support::ShellWord(record) + "\n");
  fs::permissions(program, fs::perms::owner_all);
  setenv("FENNOR_EJECT", program.c_str(), 1);
  EXPECT_EQ(platform::EjectMedium("/dev/sdz1"), platform::ERROR_SUCCESS);
  EXPECT_EQ(ReadFile(record), "1:/dev/sdz1\n");

  WriteFile(program, "#!/bin/sh\nexit 1\n");
  EXPECT_EQ(platform::EjectMedium("/dev/sdz1"), platform::ERROR_IO_DEVICE);
  setenv("FENNOR_EJECT", (dir_ / "missing").c_str(), 1);
  EXPECT_EQ(platform::EjectMedium("/dev/sdz1"), platform::ERROR_FILE_NOT_FOUND);

  // A folder with nothing mounted on it needs no unmounting (only root may
  // ask).
  if (::geteuid() == 0) {
    EXPECT_EQ(platform::UnmountVolume(Point("plain")), platform::ERROR_SUCCESS);
  }
}

}  // namespace
