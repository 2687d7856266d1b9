// Removable volumes over the mount table, sysfs, libblkid, umount2 and the
// eject program.
#include "platform/volumes.h"

#include <blkid/blkid.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <type_traits>

#include "platform/environment.h"
#include "platform/lasterror.h"
#include "platform/process.h"
#include "platform/unique_dir.h"
#include "platform/winerror.h"

namespace platform {
namespace {

// Turns the mount table into drive letters and answers questions about single volumes. Table text
// is parsed into MountEntry records, and each source is then looked up in sysfs to tell removable
// disks and CD-ROM drives from fixed ones. VolumeTable carries the letters from one reading to the
// next, and DriveMask is what triggers a reading, so DriveRoot and GetVolumeLabel answer from the
// state its last call left. FindVolume reads the table afresh, and neither it nor the unmount and
// eject functions touch that state.
constexpr char kFirstDrive = 'D';
constexpr char kLastDrive = 'Z';
constexpr int64_t kEjectTimeoutMs = 30000;

// Where each fact is read, and the variables that name other places.
struct Place {
  const char* variable;
  const char* fallback;
};
constexpr Place kMountTable = {"FENNOR_MOUNTINFO", "/proc/self/mountinfo"};
constexpr Place kSysBlock = {"FENNOR_SYS_BLOCK", "/sys/block"};
constexpr Place kLabelFile = {"FENNOR_VOLUME_LABELS", ""};
constexpr Place kEjectProgram = {"FENNOR_EJECT", "/usr/bin/eject"};

// An empty value counts as unset. VolumeTable asks for the mount table's place once, at
// construction; the other places are asked for at each use.
std::string PlacePath(const Place& place) {
  const std::string configured = EnvironmentValue(place.variable);
  return configured.empty() ? place.fallback : configured;
}

// The whole content of an open file from its start.
bool ReadFromStart(int fd, std::string* text) {
  text->clear();
  // Rewinding lets Refresh read the descriptor it keeps open again and again.
  if (::lseek(fd, 0, SEEK_SET) < 0) return false;
  char buffer[8192];
  for (;;) {
    const ssize_t length = ::read(fd, buffer, sizeof buffer);
    if (length < 0 && errno == EINTR) continue;
    if (length < 0) return false;
    if (length == 0) return true;
    text->append(buffer, static_cast<size_t>(length));
  }
}

bool ReadWholeFile(const std::string& path, std::string* text) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The result is held so that the descriptor is closed on failure too.
  const bool read = ReadFromStart(fd, text);
  ::close(fd);
  return read;
}

// Resolves the mount table's octal escapes ("\040"); false for a broken one
// and for a NUL, which no path holds.
bool Unescape(std::string_view field, std::string* out) {
  out->clear();
  for (size_t at = 0; at < field.size(); ++at) {
    if (field[at] == '\0') return false;
    if (field[at] != '\\') {
      *out += field[at];
      continue;
    }
    int value = 0;
    for (size_t digit = 1; digit <= 3; ++digit) {
      if (at + digit >= field.size()) return false;
      const char c = field[at + digit];
      if (c < '0' || c > '7') return false;
      // "\040" gives 0, then 4, then 4 * 8 + 0 = 32, a blank.
      value = value * 8 + (c - '0');
    }
    // Three octal digits reach 511, more than a byte holds, so the upper bound is needed.
    if (value == 0 || value > 0xFF) return false;
    *out += static_cast<char>(value);
    // Skips the three digits; the loop's own step passes the backslash.
    at += 3;
  }
  return true;
}

// Calls visit with each piece of text between separators (empty ones too).
template <class Visit>
void ForEachPiece(std::string_view text, char separator, Visit visit) {
  size_t at = 0;
  while (at < text.size()) {
    const size_t found = text.find(separator, at);
    const size_t end = found == std::string_view::npos ? text.size() : found;
    visit(text.substr(at, end - at));
    // Stepping past the separator means that one at the very end yields no further piece: "a\n"
    // gives just "a", while "a\n\nb" gives "a", "" and "b".
    at = end + 1;
  }
}

// The fields of a mount table line, which blanks separate.
std::vector<std::string_view> SplitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  // The fields are views into line, so they last no longer than the text it points to.
  ForEachPiece(line, ' ', [&fields](std::string_view field) {
    if (!field.empty()) fields.push_back(field);
  });
  return fields;
}

// One mountinfo line: id, parent id, major:minor, root, mount point,
// options, optional fields, "-", file-system type, source, super options.
bool ParseMountLine(std::string_view line, MountEntry* entry) {
  const std::vector<std::string_view> fields = SplitFields(line);
  // The optional fields start at index 6 and vary in number, so the "-" has to be searched for. In
  // "41 29 8:17 / /media/cam rw shared:7 - vfat /dev/sdb1 rw" it is at 7, which puts the source at
  // 9.
  size_t separator = 6;
  while (separator < fields.size() && fields[separator] != "-") ++separator;
  // Also rejects a line without "-", and guarantees that the fixed fields read below exist.
  if (separator + 2 >= fields.size()) return false;
  const std::string id(fields[0]);
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(id.c_str(), &end, 10);
  if (*end != '\0' || errno != 0 || value < 0 || value > INT_MAX) return false;
  entry->id = static_cast<int>(value);
  // Callers rely on a mount point that is not empty: DriveRoot looks at its last character. A
  // rejected line may leave entry half filled, so ParseMountInfo drops it.
  if (!Unescape(fields[4], &entry->mount_point) || entry->mount_point.empty() || entry->mount_point[0] != '/') {
    return false;
  }
  return Unescape(fields[separator + 2], &entry->device);
}

bool IsDirectoryPath(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The disk in sys_block that device is, or is a partition of; "" for none.
std::string DiskOf(const std::string& sys_block, const std::string& device) {
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, which keeps the whole name.
  const std::string name = device.substr(device.rfind('/') + 1);
  // Such names would match the sysfs folder itself or its parent and pass for a disk.
  if (name.empty() || IsDotOrDotDot(name.c_str())) return "";
  // A whole disk such as "sdb" has its own folder here; a partition such as "sdb1" is found below
  // as a folder inside its disk's.
  if (IsDirectoryPath(sys_block + "/" + name)) return name;
  const UniqueDir dir(::opendir(sys_block.c_str()));
  if (!dir) return "";
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string disk = entry->d_name;
    if (disk[0] == '.') continue;
    if (IsDirectoryPath(sys_block + "/" + disk + "/" + name)) return disk;
  }
  return "";
}

// The drive type of a mount source: a device of a removable disk, or of a
// CD-ROM drive; anything else is fixed.
DriveType TypeOfDevice(const std::string& sys_block, const std::string& source) {
  if (source.rfind("/dev/", 0) != 0) return DriveType::kFixed;
  std::string device = source;
  // Sources may be links, such as those under /dev/disk, whose names sysfs does not know. When the
  // path cannot be resolved, the source is used as written.
  if (char* resolved = ::realpath(source.c_str(), nullptr)) {
    device = resolved;
    std::free(resolved);
  }
  const std::string disk = DiskOf(sys_block, device);
  if (disk.empty()) return DriveType::kFixed;
  // Tested before the flag, so that an optical drive is reported as one whatever its flag says.
  if (disk.rfind("sr", 0) == 0) return DriveType::kCdRom;
  std::string flag;
  if (ReadWholeFile(sys_block + "/" + disk + "/removable", &flag) && !flag.empty() && flag[0] == '1') {
    return DriveType::kRemovable;
  }
  return DriveType::kFixed;
}

// Whether an errno value of opening a device means the medium is gone.
bool MeansNotReady(int error) {
  return error == ENOENT || error == ENXIO || error == ENODEV || error == ENOMEDIUM;
}

struct ProbeFree {
  void operator()(blkid_probe probe) const { blkid_free_probe(probe); }
};
using Probe = std::unique_ptr<std::remove_pointer_t<blkid_probe>, ProbeFree>;

// The label of the file system on device ("" when it has none).
unsigned ProbeLabel(const std::string& device, std::string* label) {
  // Cleared so that an older error is not taken for this call's; if the library sets none, EIO
  // stands in.
  errno = 0;
  const Probe probe(blkid_new_probe_from_filename(device.c_str()));
  if (!probe) {
    const int error = errno ? errno : EIO;
    return MeansNotReady(error) ? ERROR_NOT_READY : ErrnoToWin32(error);
  }
  // What to look for must be set before the probe runs.
  blkid_probe_enable_superblocks(probe.get(), 1);
  blkid_probe_set_superblocks_flags(probe.get(), BLKID_SUBLKS_LABEL);
  // Negative results are failures or ambiguous contents. Finding no known file system is not
  // negative: the lookup below then fails and the label stays empty, with success.
  if (blkid_do_safeprobe(probe.get()) < 0) return ERROR_NOT_READY;
  const char* value = nullptr;
  label->clear();
  // The value belongs to the probe, so it is copied before the probe is freed.
  if (blkid_probe_lookup_value(probe.get(), "LABEL", &value, nullptr) == 0 && value) *label = value;
  return ERROR_SUCCESS;
}

bool SameMount(const MountEntry& a, const MountEntry& b) {
  // The kernel can reuse an id after an unmount, so the id alone does not prove that the mount is
  // the same one.
  return a.id == b.id && a.mount_point == b.mount_point && a.device == b.device;
}

}  // namespace

std::vector<MountEntry> ParseMountInfo(std::string_view text) {
  std::vector<MountEntry> mounts;
  ForEachPiece(text, '\n', [&mounts](std::string_view line) {
    MountEntry entry;
    if (ParseMountLine(line, &entry)) mounts.push_back(std::move(entry));
  });
  return mounts;
}

std::map<std::string, std::string> ParseVolumeLabels(std::string_view text) {
  std::map<std::string, std::string> labels;
  ForEachPiece(text, '\n', [&labels](std::string_view line) {
    const size_t tab = line.find('\t');
    // The split is at the first tab, so a label may contain tabs itself. For a repeated mount
    // point the last line wins.
    if (tab != std::string_view::npos && tab > 0) labels[std::string(line.substr(0, tab))] = line.substr(tab + 1);
  });
  return labels;
}

bool PathIsUnder(const std::string& path, const std::string& directory) {
  std::string base = directory;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // The root already ends in the separator that the test below expects after the base, so it is
  // handled apart.
  if (base == "/") return !path.empty() && path[0] == '/';
  // For "/media/cam" the character at index 10 decides: "/" in "/media/cam/dcim" passes, "e" in
  // "/media/camera" does not.
  return path.compare(0, base.size(), base) == 0 && (path.size() == base.size() || path[base.size()] == '/');
}

VolumeTable::VolumeTable() : path_(PlacePath(kMountTable)) {}

VolumeTable::~VolumeTable() {
  if (fd_ >= 0) ::close(fd_);
}

void VolumeTable::Refresh() {
  std::string text;
  if (fd_ >= 0) {
    pollfd ready = {fd_, POLLPRI, 0};
    // A zero time-out makes this a mere check; with no change reported, the letters stand as they
    // are.
    if (::poll(&ready, 1, 0) <= 0 || !(ready.revents & (POLLPRI | POLLERR))) return;
    // An unreadable table becomes an empty one, which frees every letter below.
    if (!ReadFromStart(fd_, &text)) text.clear();
  } else {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    struct statfs file_system;
    // Just a procfs file is kept open. An ordinary file gives no such change reports, so it is
    // opened and read again at each call.
    if (fd >= 0 && ::fstatfs(fd, &file_system) == 0 && file_system.f_type == PROC_SUPER_MAGIC) {
      fd_ = fd;  // the kernel's table reports its changes to poll()
    } else if (fd >= 0) {
      ::close(fd);
    }
    if (!ReadWholeFile(path_, &text)) text.clear();
  }

  const std::string sys_block = PlacePath(kSysBlock);
  std::vector<MountEntry> removable;
  for (MountEntry& mount : ParseMountInfo(text)) {
    mount.type = TypeOfDevice(sys_block, mount.device);
    if (mount.type != DriveType::kFixed) removable.push_back(std::move(mount));
  }
  const auto present = [&removable](const MountEntry& mount) {
    for (const MountEntry& other : removable) {
      if (SameMount(mount, other)) return true;
    }
    return false;
  };
  // A letter freed now is not given again in the same reading, so that a
  // volume replaced between two readings shows as one gone and one new.
  std::string freed;
  for (auto drive = drives_.begin(); drive != drives_.end();) {
    if (present(drive->second)) {
      ++drive;
      continue;
    }
    // If the volume on D is swapped while E stays, D is noted here and the new volume gets F; D
    // can be given out again from the next reading on.
    freed += drive->first;
    drive = drives_.erase(drive);
  }
  for (const MountEntry& mount : removable) {
    bool lettered = false;
    for (const auto& [letter, drive] : drives_) lettered = lettered || SameMount(drive, mount);
    // When no letter is left the mount goes without one, and is tried again at later readings.
    for (char letter = kFirstDrive; !lettered && letter <= kLastDrive; ++letter) {
      if (drives_.count(letter) || freed.find(letter) != std::string::npos) continue;
      drives_[letter] = mount;
      lettered = true;
    }
  }
}

uint32_t VolumeTable::DriveMask() {
  Refresh();
  uint32_t mask = 0;
  // D sets bit 3, so D and E together give 8 + 16 = 24.
  for (const auto& [letter, drive] : drives_) mask |= 1u << (letter - 'A');
  return mask;
}

std::string VolumeTable::DriveRoot(char letter) const {
  const auto drive = drives_.find(letter);
  if (drive == drives_.end()) return "";
  const std::string& point = drive->second.mount_point;
  return point.back() == '/' ? point : point + "/";
}

unsigned VolumeTable::GetVolumeLabel(char letter, std::string* label) const {
  const auto drive = drives_.find(letter);
  // The letter may date from an earlier reading, so the mount point is checked again now.
  if (drive == drives_.end() || !IsDirectoryPath(drive->second.mount_point)) return ERROR_NOT_READY;
  const std::string label_file = PlacePath(kLabelFile);
  if (label_file.empty()) return ProbeLabel(drive->second.device, label);
  std::string text;
  // A label file that cannot be opened is no error: the text stays empty, and so does the label.
  ReadWholeFile(label_file, &text);
  const std::map<std::string, std::string> labels = ParseVolumeLabels(text);
  const auto found = labels.find(drive->second.mount_point);
  *label = found == labels.end() ? "" : found->second;
  return ERROR_SUCCESS;
}

bool FindVolume(const std::string& path, MountEntry* volume) {
  std::string text;
  if (!ReadWholeFile(PlacePath(kMountTable), &text)) return false;
  bool found = false;
  for (MountEntry& mount : ParseMountInfo(text)) {
    if (!PathIsUnder(path, mount.mount_point)) continue;
    // Equal lengths replace the earlier find, because a later mount on the same point covers the
    // one before it. For "/media/cam/dcim", "/" gives way to "/media/cam".
    if (found && mount.mount_point.size() < volume->mount_point.size()) continue;
    *volume = std::move(mount);
    found = true;
  }
  // Done once for the winner, which spares a sysfs search for every mount passed over.
  if (found) volume->type = TypeOfDevice(PlacePath(kSysBlock), volume->device);
  return found;
}

unsigned UnmountVolume(const std::string& mount_point) {
  // No forced or lazy unmount is asked for, so a file system in use makes the call fail instead of
  // being detached.
  if (::umount2(mount_point.c_str(), UMOUNT_NOFOLLOW) == 0) return ERROR_SUCCESS;
  // Not a mount point: nothing is mounted there any more.
  if (errno == EINVAL) return ERROR_SUCCESS;
  return ErrnoToWin32(errno);
}

unsigned EjectMedium(const std::string& device) {
  static const std::vector<std::string> kEnvironment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  ChildProcess child;
  if (const unsigned error = child.Start({PlacePath(kEjectProgram), device}, kEnvironment)) return error;
  if (!child.Wait(kEjectTimeoutMs)) {
    child.Kill();
    return ERROR_TIMEOUT;
  }
  // The program's own exit codes are not told apart: anything but 0 becomes the same device error.
  return child.ExitCode() == 0 ? ERROR_SUCCESS : ERROR_IO_DEVICE;
}

}  // namespace platform
