// Removable volumes: drive letters for the removable file systems in the
// mount table, their labels, and their ejection.
//
// The mount table is /proc/self/mountinfo (FENNOR_MOUNTINFO names another
// file, for simulated mounts). A mount is removable when its device is, or
// is a partition of, a disk whose "removable" flag is 1 in /sys/block
// (FENNOR_SYS_BLOCK names another folder); disks named "sr..." are CD-ROM
// drives. Each removable mount gets the lowest free letter from D to Z in
// mount order and keeps it while it stays mounted; its root is its mount
// point. Labels come from the file system (libblkid), or, when
// FENNOR_VOLUME_LABELS names a file, from that file: one line per mount,
// the mount point, a tab and the label. A drive whose mount or device has
// vanished is not ready (error 21). Ejecting unmounts the file system and
// then runs the eject program (FENNOR_EJECT, by default /usr/bin/eject) on
// its device.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The kinds of drive, as the drive-type query reports them.
enum class DriveType { kFixed, kRemovable, kCdRom };

// One line of the mount table.
struct MountEntry {
  int id = 0;                 // the mount's id: unique while it is mounted
  std::string mount_point;    // escapes ("\040" for a blank) resolved
  std::string device;         // the mount source, e.g. "/dev/sdb1"
  DriveType type = DriveType::kFixed;
};

// The mounts of a mountinfo text in its order (which is mount order). Lines
// that cannot be read are skipped. The types are left kFixed.
std::vector<MountEntry> ParseMountInfo(std::string_view text);

// The labels of a label file text: mount point -> label. Lines without a tab
// are skipped.
std::map<std::string, std::string> ParseVolumeLabels(std::string_view text);

// The drive letters of the removable mounts. Used by one thread.
class VolumeTable {
 public:
  VolumeTable();
  ~VolumeTable();

  VolumeTable(const VolumeTable&) = delete;
  VolumeTable& operator=(const VolumeTable&) = delete;

  // The letters in use as bits (bit 0 = A:), after reading the mount table
  // again when it may have changed. A table that cannot be read has no
  // drives.
  uint32_t DriveMask();

  // The root of a drive (its mount point and "/"); "" for a letter not in
  // use.
  std::string DriveRoot(char letter) const;

  // The volume label of a drive. Returns 0, 21 when the letter is not in
  // use or its mount or device has vanished, or another Windows error number.
  unsigned GetVolumeLabel(char letter, std::string* label) const;

 private:
  // Reads the mount table again when it may have changed, and gives the
  // letters: those of mounts that went are freed, new removable mounts get
  // the lowest free ones.
  void Refresh();

  std::string path_;
  int fd_ = -1;  // the kernel's mount table, kept open: poll() reports its changes
  std::map<char, MountEntry> drives_;  // letter -> removable mount
};

// Whether path is directory or lies below it, compared by whole path
// components ("/media/cam" holds "/media/cam/dcim", not "/media/camera").
bool PathIsUnder(const std::string& path, const std::string& directory);

// The mount that holds path (the mount point that is the longest leading
// run of its path components), with its drive type. False when the mount
// table cannot be read.
bool FindVolume(const std::string& path, MountEntry* volume);

// Unmounts the file system mounted at mount_point. Returns 0 (also when
// nothing is mounted there any more), 32 while it is busy, or another
// Windows error number.
unsigned UnmountVolume(const std::string& mount_point);

// Runs the eject program on device and waits for it (killed after 30 s).
// Returns 0 when it exited with 0, else a Windows error number (1117 for a
// failed ejection).
unsigned EjectMedium(const std::string& device);

}  // namespace platform
