// The service's configuration: the global values of the service key and one
// Section per subkey, read once at start from
// HKEY_LOCAL_MACHINE\SOFTWARE\Tolvo Software\<service name>.
//
// Sections live in two lists: the active list and the list of volume
// sections waiting for their removable volume. A section is put at the
// front of its list, so each list runs in the reverse order of reading
// (subkeys are read in the registry's sorted order). All of this is used
// by the service's main thread only.
//
// Configuration errors are raised as the simple error (a GStr with the
// message); they end the service start.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <optional>
#include <set>
#include <vector>

#include "common/base/gstr.h"
#include "common/base/regkey.h"

class GDataBuffer;
struct HttpAnswer;
#include "platform/body_source.h"
#include "platform/dirwatch.h"
#include "platform/replacement.h"
#include "platform/udpsocket.h"
#include "service/ftp.h"
#include "service/keptftp.h"
#include "platform/winhttp.h"
#include "service/filters.h"
#include "service/queue.h"
#include "service/response.h"

// The seconds between tries to start an engine that did not start.
constexpr int kDefaultEngineRetryDelay = 30;

// The global values of the service key.
struct GlobalConfig {
  GStr log_file;         // "Logfile": the log file name pattern, at most 255 characters
  int log_level = 0;     // "Loglevel"
  GStr proxy;            // "Proxy": every section's default proxy
  GStr proxy_user;       // "ProxyAuth", unscrambled, before its first colon
  GStr proxy_password;   // "ProxyAuth" after its first colon
  GStr scard_directory;  // "SCardDirectory": output directory of card downloads
  bool scard_beeps = false;  // "SCardBeeps"
  GStr scard_exclude;    // "SCardExclude": equipment types the card monitor ignores
  // "EngineRetryDelay": seconds before an engine that did not start is
  // started again (at the next internal request after them)
  int engine_retry_delay = kDefaultEngineRetryDelay;
};

// The global values as last read.
GlobalConfig& global_config();

// One source of files with its destination and its rules.
class Section {
 public:
  // An empty record with the starting values; the proxy fields are copies
  // of the global ones. key_path is the service key's path.
  Section(const GStr& key_path, const GStr& name);
  virtual ~Section();

  Section(const Section&) = delete;
  Section& operator=(const Section&) = delete;

  // Reads the subkey named like the section below parent and checks it.
  // drive_root is given (not null) only for the copy of a volume section
  // bound to a drive: the volume label is then cleared and the directory
  // placed on that drive. An active section with a listen port opens its
  // UDP listener. Raises the simple error for every configuration fault and
  // for a listener that cannot be opened. Does not link the section into a
  // list (see add_section).
  void ReadConfig(GRegKey& parent, const char* drive_root);

  // Whether the section waits for a volume (it has a volume label).
  bool IsVolumeWaiting() const { return !volume.IsEmpty(); }

  // Whether the URL is exactly "null" (no destination).
  bool IsNullUrl() const { return url == "null"; }

  // Whether the section may send while the computer is offline: not an FTP
  // source, and its URL is internal or "null".
  bool SendsOffline() const { return !ftp_source && (internal || IsNullUrl()); }

  // Whether some queue entry is waiting to be sent.
  bool HasActiveEntry() const;

  // Logs the section's line of the start-up listing: its name, its source
  // and its destination, credentials in URLs masked.
  void LogListing() const;

  // Closes the WinHTTP connection and session; the next upload opens them
  // again.
  void CloseHttpHandles();

  // Rescans the section's directory (subdirectory null: the whole
  // directory, which also starts change monitoring when it is off) and
  // offers every file found to the queue.
  virtual void Scan(const char* subdirectory);

  // One run of the queue: tries the first active entry that is due (sent,
  // found busy or given up) and drops the entries marked for removal. True
  // when a file was tried, or when the queue became done in this run.
  virtual bool ProcessQueue();

  // Sends the entry's file by the scheme of the URL and applies the
  // answer's status: FTP and HTTP(S) read body in pieces as it goes out; a
  // UDP device and an internal URL take data, the whole file read before
  // (empty for the others), which the engine's request shares.
  void SendFile(QueuedFile& entry, const platform::BodySource& body, const GStr& data);

  // Selects the rule for a status after the entry's sends and runs its
  // chain; body is the answer's body (null or empty when there is none).
  void ApplyResponse(QueuedFile& entry, int status, const GDataBuffer* body);

  // Offers a found file (its name relative to the directory, its
  // modification time and size, -1 when unknown, and the nanoseconds of its
  // time) to the queue: filtered, then queued as new, reactivated, or left
  // as already known. A file the service wrote itself (a replaced file,
  // across restarts too) is known while its time and size stay as written.
  void QueueFile(const GStr& name, int64_t mtime, bool from_notification, int64_t size = -1, int32_t mtime_nsec = 0);

  // Whether a subdirectory name passes the prefix filters.
  bool PassesFilters(const GStr& name);

  // Handles one delivery of the directory watch: an error ends monitoring,
  // size 0 means changes were lost (a full rescan), records queue added and
  // changed files and drop removed ones.
  void OnDirectoryChanges(unsigned error, size_t size, const std::vector<platform::DirectoryChange>& changes);

  // Whether the directory is being watched.
  bool IsMonitoring() const { return watch_ != nullptr; }

  // Whether the last full scan found the directory missing.
  bool IsDirectoryMissing() const { return directory_missing_; }

  // FTP sources: the connection (opened, or checked and kept; null when it
  // cannot be had, logged with the purpose: "listing", "download", ...),
  // the listing of a directory into the queue, and the download of a queued
  // file into a new local temporary file (its path, or empty after a
  // failure, which is logged).
  Ftp* GetFtpConnection(const char* purpose);
  void PollFtpDirectory(const char* subdirectory);
  GStr FtpFetch(const GStr& file, int64_t mtime);

  // Closes each FTP connection (the source's, the destination's) unless the
  // section is due soon and the connection is still good and was used in
  // the last KeptFtp::kIdleCloseMs.
  void CloseIdleFtpConnection(bool due_soon);

  // Stops and destroys every active section whose directory lies on the
  // volume whose root (mount point) is given, ordinary sections included;
  // paths are compared by whole components.
  static void StopMonitoring(const GStr& root);

  // Ejects the removable medium that holds the directory: stops watching
  // the directory, unmounts the volume (trying again while it is busy) and
  // runs the eject program. Logs "Not a removable drive!" for a directory
  // on any other volume.
  void EjectVolume();

  // The end of a queue run that left nothing to do: ejects the volume when
  // completion eject is set.
  void OnQueueDone();

  // The UDP listener of a section with a listen port: a non-blocking socket
  // bound to the port on every address, whose datagrams are handled on the
  // calling thread inside its alertable waits. Raises the simple error
  // "Cannot create listening socket: %s" or "Cannot bind listening socket
  // to port %d: %s".
  void OpenUdpListener();

  // Handles the received datagram of size bytes in the receive buffer
  // (error: the receive failed or the datagram did not fit; it is logged
  // and dropped): acknowledgements complete the files sent to the device
  // they came from; any other datagram is stored as a "udp_" file (unless
  // its type is "?"), acknowledged, and its device is kept active or asked
  // to identify itself.
  void OnUdpPacket(unsigned error, size_t size);

  // Sends the file (data, length bytes) of a queue entry, of this or
  // another section, as one datagram through this listening section;
  // returns the status: 100 sent, 400 a malformed file or no socket, 404
  // an inactive device, 998 the send failed.
  int SendUdp(QueuedFile& entry, const char* data, size_t length);

  // Forgets the devices not heard from for more than 600 seconds.
  void ExpireUdpDevices();

  // Whether the section listens for datagrams.
  bool IsListening() const { return udp_socket_ != nullptr; }

  // Registry.
  GStr key_path;  // the service key's path, to read the subkey again
  GStr name;      // the subkey's name

  // Source.
  GStr volume;               // "volume": labels, each in square brackets
  GStr directory;            // "directory", without one trailing "/" or "\"
  bool ftp_source = false;   // the directory is an ftp URL
  GStr remote_directory;     // path of an FTP source, set when it connects
  bool disable_events = false;
  int32_t scan_interval = 600;  // seconds between rescans; 0: never
  bool recursive = false;
  bool preserve_dirs = false;
  bool archive_attr = false;

  // Destination.
  GStr url;
  GStr transfer_name;
  int transfer_mode = 0;  // 0 ascii, 1 binary
  bool passive_ftp = false;
  GStr proxy;
  GStr proxy_user;
  GStr proxy_password;

  // Filters: comma-separated lists.
  GStr exclude_prefix;
  GStr exclude_ext;
  GStr include_prefix;
  GStr include_ext;

  GStr src_authentication;  // FTP-source credentials, unscrambled
  GStr authentication;      // destination credentials, unscrambled
  GStr content_type;
  bool disable_file_info = false;
  bool ignore_invalid_cert = false;
  int32_t initial_delay = 2;  // seconds from detection to the first send
  int32_t completion_beeps = 0;
  bool completion_eject = false;
  int32_t priority = 0;
  int32_t wait_lowers_priority = 0;

  // The URL's parts (for "internal" the host is the application name, for
  // "udp" the name of the listening section) and its scheme flags; plain
  // http has no flag.
  GStr url_host;
  int url_port = 0;
  GStr url_path;
  GStr url_extra;  // the query with its "?"
  GStr url_user;
  GStr url_password;
  bool https = false;
  bool internal = false;
  bool ftp = false;
  bool udp = false;

  int32_t listen_port = 0;  // UDP port the section listens on

  // The WinHTTP session and connection of http and https uploads, open
  // between the files of the section (the connection is declared last: it
  // goes first).
  std::unique_ptr<platform::HttpSession> winhttp_session;
  std::unique_ptr<platform::HttpConnection> winhttp_connection;

  FileQueue queue;                  // ordered by modification time, then name
  std::vector<ResponseRule> rules;  // in the order the values were read

  int64_t next_process_time = 0;  // seconds since 1970; 0 = not set
  int64_t next_scan_time = 0;     // seconds since 1970; 0 = not set
  // Its queue run ended the last pass that tried a file: the next pass
  // offers its turn to the sections after it first.
  bool served_last = false;
  // The last queue run handed a file to its destination (a file found busy
  // or given up before the send does not count).
  bool sent_in_last_run = false;

 private:
  // Applies one value of the subkey; lower is its name in lower case.
  void ApplyValue(GRegKey& key, const GStr& value_name, const GStr& lower);
  // The checks of a section on the active list.
  void CheckActive();
  // Splits the URL and sets the scheme flags.
  void CrackUrl();
  // Warnings of an active section whose first scan or send would fail: a
  // source directory that is missing, no directory or cannot be looked at
  // (an FTP source whose URL cannot be split or names no usable host), and
  // a destination URL without a usable host (or application). The section
  // still starts.
  void WarnAboutSource() const;
  void WarnAboutDestination() const;

  // The path of an entry's file in the section directory.
  GStr LocalPath(const QueuedFile& entry) const;
  // The actions of the rules; false when the action ends the chain.
  bool RunAction(const ResponseRule& rule, QueuedFile& entry, const GDataBuffer* body);
  void DeleteAction(QueuedFile& entry);
  bool MoveAction(const ResponseRule& rule, QueuedFile& entry);
  void ReplaceFileAction(QueuedFile& entry, const GDataBuffer* body);
  // Keeps an answer that replaced nothing (the replacement's written file)
  // as "<stem>.answer" (or the first free numbered name) beside the file
  // at local, and logs it.
  void KeepAnswer(platform::FileReplacement& replacement, const GStr& local, const GStr& stem);
  // Tries the entry whose turn it is: true when it counts as tried.
  bool TryEntry(QueuedFile& entry);
  // Starts the entry's rest of the initial delay now: it is due at the
  // first whole second after the delay.
  void RestEntry(QueuedFile& entry) const;
  // How long a file must rest unchanged before it goes (the initial delay).
  int64_t RestMs() const { return int64_t{initial_delay} * 1000; }
  // Whether a file new to a local section's queue is one it sends. A file
  // it never sends (hidden, a system file) is not queued, so it is never
  // logged as new; its skipping is logged once.
  bool IsSendableNewFile(const GStr& file);
  // The internal request of a file's data (sends_before sends made before
  // it); fills the answer's content type, status text and body and returns
  // its status.
  int SendInternal(const QueuedFile& entry, const GStr& data, int sends_before, HttpAnswer* answer);
  // The FTP upload of a file's data over the section's kept connection
  // (opened when there is none); the status it ends with. UploadFtpFile
  // is the upload itself on a connection.
  int UploadFtp(const QueuedFile& entry, const platform::BodySource& body);
  int UploadFtpFile(Ftp& connection, const QueuedFile& entry, const platform::BodySource& body);

  // Opens the change watch of the directory; a missing directory is
  // waited for (WatchForDirectory).
  void StartMonitoring();
  // Watches the nearest existing directory above the missing section
  // directory: a change there rescans the section at once, which starts
  // watching the directory once it is there.
  void WatchForDirectory();
  // Whether a Windows error says that a path is missing.
  static bool IsMissing(unsigned error);
  // Logs, once for the section, that subdirectories could not be watched
  // (their new files are then found by rescans only).
  void LogUnwatchedDirectories();
  // The filter lists, parsed on first use.
  const NameFilters& Filters();
  // Whether a rule of the section replaces files ("replacefile").
  bool ReplacesFiles() const;
  // Removes the temporary files of interrupted replacements (names
  // relative to the directory), each logged.
  void RemoveTemporaries(const std::vector<GStr>& temporaries);

  // Reads the datagrams waiting on the UDP socket (a bounded number per
  // call, so that a flood cannot hold the main loop).
  void ReceiveUdpPackets();
  // Sends a five-byte datagram (device id, sequence bytes, type) to the
  // sender of the current datagram; false (logged with what) on failure.
  bool ReplyUdp(uint16_t device, const uint8_t sequence[2], char type, const char* what);
  // Stores a datagram's payload as a new "udp_" file in the directory;
  // false (logged) when it cannot be written.
  bool StoreUdpFile(const GStr& header, std::string_view payload);
  // Applies status 200 to the entries of every active section that were
  // sent with that sequence number to the sender of the acknowledgement.
  void AcknowledgeUdpFiles(uint16_t sequence);

  // The "transfermode" text was none of ascii, binary and bin.
  bool bad_transfer_mode_ = false;

  std::unique_ptr<platform::DirectoryWatch> watch_;  // set while the directory is watched
  // While the directory is missing: the watch of the nearest directory
  // above it that exists, and that directory's path.
  std::unique_ptr<platform::DirectoryWatch> parent_watch_;
  GStr watched_parent_;
  bool directory_missing_ = false;                   // the last full scan found no directory
  KeptFtp ftp_;                                      // the FTP source's connection
  KeptFtp upload_ftp_;                               // the FTP destination's connection
  bool watch_error_logged_ = false;                  // until monitoring works again
  std::set<std::string> skipped_files_;              // names whose skipping was logged
  bool unwatched_logged_ = false;                    // an unwatched subdirectory was logged
  bool temporaries_cleared_ = false;                 // the first full scan removed left-over temporary files
  std::optional<NameFilters> filters_;

  // The UDP listener: its socket, the receive buffer, the sender of the
  // datagram in it, the active devices (key: the device id as decimal
  // text, or "address:port" of a device without one; value: the time last
  // heard, seconds since 1970) and the addresses of the devices with an id
  // ("address:port" of their last datagram).
  std::unique_ptr<platform::UdpSocket> udp_socket_;
  std::vector<char> udp_buffer_;
  platform::UdpAddress udp_sender_;
  std::map<std::string, int64_t> active_devices_;
  std::map<std::string, std::string> device_addresses_;
};

using SectionList = std::list<std::unique_ptr<Section>>;

// The active sections and the volume sections waiting for their volume, each
// in list order.
SectionList& active_sections();
SectionList& waiting_sections();

// The URL with the user part of its authority (user and password, plain
// or scrambled) shown as "***": every log line that prints a URL prints it
// so.
GStr MaskedUrl(const GStr& url);

// The service key's path for a service name: "SOFTWARE\Tolvo Software\<name>".
GStr service_key_path(const GStr& name);

// Creates the section of the subkey name below parent, reads it
// (Section::ReadConfig) and puts it at the front of its list.
void add_section(const GStr& key_path, const GStr& name, GRegKey& parent, const char* drive_root);

// Logs a warning when the registry file may be written by its group or by
// others, or lies in a directory they may write (one without the sticky
// bit): whoever can write it chooses what the service does.
void warn_about_registry_file();

// Reads the global values and all sections of the service name (an empty
// name is "Fennor"), logging the start line, a warning for each value of
// the wrong type, the registry file warnings and one listing line per
// section; returns the number of sections. A key that cannot be opened is
// the simple error "Cannot open registry key HKEY_LOCAL_MACHINE\<path>",
// followed by what is wrong with the registry file when something is.
// Raises the simple error "No Sections configured!" when there is none, and
// the configuration's other errors.
int read_config(const GStr& name);

// The application name of the internal URLs, or none. All internal URLs
// must name the same application (compared without regard to case), else
// the simple error "All internal URLs *must* use the same application name!".
std::optional<GStr> internal_app_name();

// Starts the copies of the volume-waiting sections whose volume text holds
// "[label]" (with case) for a drive that appeared at root (its mount point
// with a trailing "/"): each is read again from the registry on that drive
// and put on the active list. Raises the configuration's simple errors.
void start_volume_sections(const GStr& root, const GStr& label);

// Destroys every section: the volume-waiting list first, then the active list.
void free_sections();
