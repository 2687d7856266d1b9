// The FTP client of the service: one connection to an FTP server (Ftp) for
// FTP destinations (uploads) and FTP sources (listing, download, delete,
// rename and directory creation). All connections share one internet
// session, opened by the first connection and closed at shutdown
// (close_internet_session); each connection goes through its own proxy.
//
// A connection that fails with an internet error (12000 to 12192) is marked
// lost; its owner replaces it. Operations return false or null and leave
// the Windows error in the last error (platform/lasterror) for the
// caller's message (Win32ErrorText). Remote paths are sent with their
// backslashes turned into slashes; a path that begins with "/" is absolute,
// any other is relative to the directory of the logon. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/base/gstr.h"
#include "platform/body_source.h"
#include "platform/inet.h"

// The speed report of one upload: due the first time more than 10,000 ms
// have passed since the start with bytes written since, then every time
// more than 30,000 ms have passed since the last report.
class FtpSpeedReport {
 public:
  FtpSpeedReport(int64_t start_ms, size_t total) : last_ms_(start_ms), total_(total) {}

  // After a piece: written bytes so far at now_ms. The line to log when a
  // report is due, else empty.
  GStr Progress(size_t written, int64_t now_ms);

  static constexpr int64_t kFirstReportMs = 10000;
  static constexpr int64_t kReportIntervalMs = 30000;

 private:
  int64_t last_ms_;
  size_t last_written_ = 0;
  size_t total_;
  int64_t interval_ms_ = kFirstReportMs;
};

// The text of an FTP failure with the Windows error: the error's text and,
// when the server answered, its last reply ("...; the server said '550 No
// such file.'").
GStr FtpErrorText(unsigned error);

// A null for an empty text: the "none" of Ftp's optional arguments.
inline const char* OrNull(const GStr& text) { return text.IsEmpty() ? nullptr : text.c_str(); }

// One FTP connection.
class Ftp {
 public:
  // Connects and logs on, through proxy when one is given; any argument
  // but the port and the passive flag may be null (none: anonymous logon,
  // direct connection, no proxy credentials). The first connection opens
  // the shared session and raises the simple error "InternetOpen failed!
  // ..." when it cannot. A failed connection has no handle
  // (IsConnected false) and leaves the error in the last error.
  Ftp(const char* host, int port, const char* user, const char* password, bool passive, const char* proxy,
      const char* proxy_user, const char* proxy_password);
  ~Ftp();
  Ftp(const Ftp&) = delete;
  Ftp& operator=(const Ftp&) = delete;

  // Closes the listing or the file (finishing an upload), then the
  // connection.
  void Close();

  // Whether the connection was opened (and not closed since).
  bool IsConnected() const { return connection_ != nullptr; }
  // The server as the log names it: "host:port".
  const GStr& Server() const { return server_; }
  // The section the connection works for, named by its own log lines.
  void SetSection(const GStr& section) { section_ = section; }
  // Whether an operation failed with an internet error.
  bool IsLost() const { return lost_; }

  // True when the connection exists, is not lost and answers NOOP.
  bool CheckConnection();
  // True when the connection exists and its control connection was not
  // closed by the server, as far as can be told without a round trip.
  bool IsAlive();

  // The listing of the directory path: the first entry, then the next one
  // per FindNextFile, null at the end. An empty directory gives null
  // without a log line; any other failure is logged at level 0 (naming the
  // section, the server and its reply). The entry stays valid until the
  // next call.
  const platform::FtpFindData* FindFirstFile(const GStr& path);
  const platform::FtpFindData* FindNextFile();

  // Opens the remote file path for writing in the given transfer type.
  bool OpenFile(const GStr& path, platform::FtpTransferType type);
  // Writes the body to the open file in pieces of at most 4096 bytes, each
  // read from its source as it goes, logging the transfer speed as
  // FtpSpeedReport says, and closes the file; true when the server
  // confirmed the whole file. A source that cannot be read (or ends before
  // its size: ERROR_HANDLE_EOF) fails the write with the remote file left
  // unconfirmed.
  bool Write(const platform::BodySource& body);

  // Downloads remote into the local file local (binary), which the
  // download replaces once the whole file has arrived.
  bool GetFile(const GStr& remote, const GStr& local);
  bool DeleteFile(const GStr& path);
  bool RenameFile(const GStr& from, const GStr& to);

  // Makes sure the directory part of path exists on the server. path is
  // first expanded as a local-time pattern (the expansion is stored back
  // into path); then each directory from the first to the last, each
  // prefix keeping a leading "/", is created when the server cannot change
  // into it ("Creating FTP directory %s", level 5). A failed creation is
  // logged at level 0 (naming the section, the server and its reply) and
  // gives false.
  bool CreateDirectory(GStr& path);

 private:
  // Marks the connection lost when the last error is an internet error.
  void NoteFailure();
  // Whether a connection exists; else false with ERROR_INVALID_HANDLE.
  bool HasConnection() const;
  // "In <section>: " for the log lines, "" without a section.
  GStr SectionPrefix() const;

  std::unique_ptr<platform::FtpConnection> connection_;
  // The handle slot: the open listing or the open remote file.
  std::unique_ptr<platform::FtpFind> find_;
  std::unique_ptr<platform::FtpFile> file_;
  platform::FtpFindData find_data_;  // the current listing entry
  bool lost_ = false;
  GStr server_;   // "host:port"
  GStr section_;  // the section it works for, or empty
};

// Closes the shared internet session (at shutdown, after every connection
// was closed); the next connection opens a new one.
void close_internet_session();
