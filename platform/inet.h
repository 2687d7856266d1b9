// WinINet-style FTP over libcurl: an internet session, FTP connections on
// it, directory listings and remote files opened for writing.
//
// One connection keeps its control connection to the server open between
// its operations (libcurl's connection cache of the connection's own multi
// handle). Remote paths are sent as given: a path that begins with "/" is
// absolute, any other is relative to the directory the server put the user
// in at logon: every operation starts there, so SetCurrentDirectory tells
// whether a directory can be entered and moves no later path.
// Failures return false or null with the Windows error number in the last
// error (platform/lasterror): the internet errors 12000 to 12192 for the
// connection and the server (a refused command is
// ERROR_INTERNET_EXTENDED_ERROR), 18 for an empty listing, 87 for a path
// that holds a line break or a NUL, the errno numbers for the local file of
// a download.
//
// Time-outs (InternetTimeouts) bound every wait, so that a server that
// stops answering cannot hold the caller for ever: connecting and logging
// on, each answer of the server, a transfer that moves less than one byte
// a second, and a listing that takes too long. Such a failure is
// ERROR_INTERNET_TIMEOUT. A listing over the parser's limits of entries or
// bytes (FtpListParser) is ended with ERROR_INTERNET_CONNECTION_ABORTED; a
// stop request (platform/transferstop) ends any operation with
// ERROR_INTERNET_OPERATION_CANCELLED.
//
// Everything here is for one thread at a time per connection.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ftplist.h"

namespace platform {

// True for the internet error numbers (12000 to 12192).
bool IsInternetError(unsigned code);

// The server's last reply line to the calling thread's last FTP operation
// (InternetGetLastResponseInfo), which names why a failed one failed
// ("550 No such file."); empty when the server gave none (it could not be
// reached).
std::string InternetGetLastResponseInfo();

// The time-outs of the connections of a session, in seconds.
struct InternetTimeouts {
  long connect_seconds = 30;   // connecting, logging on, and an active-mode data connection
  long stall_seconds = 30;     // a server answer, or a transfer slower than one byte a second
  long listing_seconds = 120;  // the whole listing of one directory
};

// The internet session (InternetOpen): the user agent and the proxy every
// connection of the session uses.
class InternetSession {
 public:
  // Opens a session; proxy is "host[:port]" of an HTTP proxy, empty for
  // direct connections. Null with the last error set when the internet
  // library cannot be started.
  static std::unique_ptr<InternetSession> Open(const std::string& agent, const std::string& proxy,
                                               const InternetTimeouts& timeouts = {});

  const std::string& agent() const { return agent_; }
  const std::string& proxy() const { return proxy_; }
  const InternetTimeouts& timeouts() const { return timeouts_; }

 private:
  InternetSession(const std::string& agent, const std::string& proxy, const InternetTimeouts& timeouts)
      : agent_(agent), proxy_(proxy), timeouts_(timeouts) {}

  std::string agent_;
  std::string proxy_;
  InternetTimeouts timeouts_;
};

// What a connection logs on with. A missing user means anonymous logon;
// a proxy given here ("host[:port]", empty for a direct connection) is this
// connection's instead of the session's; the proxy credentials are used
// when the connection goes through a proxy.
struct FtpLogon {
  std::string host;
  int port = 21;
  std::optional<std::string> user;
  std::optional<std::string> password;
  bool passive = false;
  std::optional<std::string> proxy;
  std::optional<std::string> proxy_user;
  std::optional<std::string> proxy_password;
};

// The transfer types of FtpConnection::OpenFile.
enum class FtpTransferType { kAscii = 1, kBinary = 2 };

class FtpConnection;

// An open listing: the entries of one directory, read whole when it was
// opened.
class FtpFind {
 public:
  explicit FtpFind(std::vector<FtpFindData> entries) : entries_(std::move(entries)) {}
  // The next entry, or null at the end (with ERROR_NO_MORE_FILES).
  const FtpFindData* FindNextFile();

 private:
  std::vector<FtpFindData> entries_;
  size_t next_ = 0;
};

// A remote file open for writing (FtpOpenFile). The connection must outlive
// it and takes no other operation while it is open.
class FtpFile {
 public:
  ~FtpFile();
  FtpFile(const FtpFile&) = delete;
  FtpFile& operator=(const FtpFile&) = delete;

  // Sends length bytes (InternetWriteFile). In ASCII mode every line end
  // goes out as CR LF: a line feed alone and a CR LF alike, also when the
  // two bytes arrive in different pieces.
  bool Write(const char* data, size_t length);
  // Ends the upload and waits for the server to confirm it. A file whose
  // transfer already ended (closed, or a failed Write) has nothing left to
  // close: true.
  bool Close();
  // Ends the upload unfinished: libcurl is told the data cannot be had,
  // so the transfer ends as failed rather than confirmed (the server may
  // still keep what arrived).
  void Abort();

 private:
  friend class FtpConnection;
  FtpFile(FtpConnection* connection, bool ascii) : connection_(connection), ascii_(ascii) {}
  // Lets the upload run to its end, as Close or Abort set it to end.
  bool RunToEnd();

  FtpConnection* connection_;
  bool ascii_;
  bool held_cr_ = false;  // a carriage return that ended the last piece, not sent yet
  bool closed_ = false;
};

// One FTP connection (InternetConnect with the FTP service).
class FtpConnection {
 public:
  // Connects and logs on. Null with the last error set on failure.
  static std::unique_ptr<FtpConnection> Connect(const InternetSession& session, const FtpLogon& logon);
  ~FtpConnection();
  FtpConnection(const FtpConnection&) = delete;
  FtpConnection& operator=(const FtpConnection&) = delete;

  // The server's current directory (PWD).
  bool GetCurrentDirectory(std::string* directory);
  // Asks the server whether it is still there (NOOP).
  bool Noop();
  // Whether the control connection is still open as far as this side can
  // tell without a round trip: false once the server closed it or sent
  // something unasked (such as a time-out notice before closing).
  bool IsAlive();
  // Changes into the directory path (CWD); false when that fails. The next
  // operation starts in the logon directory again.
  bool SetCurrentDirectory(const std::string& path);
  bool CreateDirectory(const std::string& path);
  bool DeleteFile(const std::string& path);
  bool RenameFile(const std::string& from, const std::string& to);

  // Downloads remote into the local file local (binary; created or
  // replaced, readable by its owner only). The data arrives in a new file
  // beside it that takes its place once complete: a failed download leaves
  // the local file as it was.
  bool GetFile(const std::string& remote, const std::string& local);

  // Lists the directory path (LIST). The entries and the first of them, or
  // null: ERROR_NO_MORE_FILES for an empty directory, else the error.
  std::unique_ptr<FtpFind> FindFirstFile(const std::string& path, FtpFindData* first);

  // Starts an upload to path (STOR) and returns once the server takes the
  // data; null with the error when it refuses.
  std::unique_ptr<FtpFile> OpenFile(const std::string& path, FtpTransferType type);

 private:
  friend class FtpFile;
  struct Handles;

  explicit FtpConnection(std::unique_ptr<Handles> handles);

  std::unique_ptr<Handles> handles_;
};

}  // namespace platform
