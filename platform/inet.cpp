// FTP sessions over libcurl. Each connection owns one easy handle and one
// multi handle: every operation runs the easy handle in the multi handle,
// whose connection cache keeps the control connection for the next one.
// Commands without a transfer (PWD, CWD, MKD, DELE, RNFR/RNTO) are quote
// commands of a transfer-less request; uploads are driven piece by piece
// through a read callback that pauses the transfer between pieces.
#include "platform/inet.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string_view>

#include "platform/charclass.h"
#include "platform/clock.h"
#include "platform/curlglobal.h"
#include "platform/lasterror.h"
#include "platform/transferstop.h"
#include "platform/unique_fd.h"
#include "platform/winerror.h"

namespace platform {
namespace {

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct MultiDeleter {
  void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlEasy = std::unique_ptr<CURL, EasyDeleter>;
using CurlMulti = std::unique_ptr<CURLM, MultiDeleter>;
using CurlList = std::unique_ptr<curl_slist, ListDeleter>;

// libcurl's results and the Windows numbers they stand for; anything else
// is ERROR_INTERNET_INTERNAL_ERROR.
struct CurlErrorRow {
  CURLcode result;
  unsigned code;
};
constexpr CurlErrorRow kCurlErrors[] = {
    {CURLE_OK, ERROR_SUCCESS},
    {CURLE_OUT_OF_MEMORY, ERROR_NOT_ENOUGH_MEMORY},
    {CURLE_OPERATION_TIMEDOUT, ERROR_INTERNET_TIMEOUT},
    {CURLE_FTP_ACCEPT_TIMEOUT, ERROR_INTERNET_TIMEOUT},
    {CURLE_ABORTED_BY_CALLBACK, ERROR_INTERNET_OPERATION_CANCELLED},
    {CURLE_COULDNT_RESOLVE_HOST, ERROR_INTERNET_NAME_NOT_RESOLVED},
    {CURLE_COULDNT_RESOLVE_PROXY, ERROR_INTERNET_NAME_NOT_RESOLVED},
    {CURLE_COULDNT_CONNECT, ERROR_INTERNET_CANNOT_CONNECT},
    {CURLE_LOGIN_DENIED, ERROR_INTERNET_LOGIN_FAILURE},
    {CURLE_URL_MALFORMAT, ERROR_INTERNET_INVALID_URL},
    {CURLE_GOT_NOTHING, ERROR_INTERNET_CONNECTION_ABORTED},
    {CURLE_PARTIAL_FILE, ERROR_INTERNET_CONNECTION_ABORTED},
    {CURLE_WEIRD_SERVER_REPLY, ERROR_INTERNET_CONNECTION_ABORTED},
    {CURLE_SEND_ERROR, ERROR_INTERNET_CONNECTION_RESET},
    {CURLE_RECV_ERROR, ERROR_INTERNET_CONNECTION_RESET},
    {CURLE_FTP_WEIRD_PASV_REPLY, ERROR_FTP_NO_PASSIVE_MODE},
    {CURLE_FTP_WEIRD_227_FORMAT, ERROR_FTP_NO_PASSIVE_MODE},
    {CURLE_FTP_CANT_GET_HOST, ERROR_FTP_NO_PASSIVE_MODE},
    {CURLE_FTP_PORT_FAILED, ERROR_FTP_NO_PASSIVE_MODE},
    {CURLE_FTP_ACCEPT_FAILED, ERROR_FTP_NO_PASSIVE_MODE},
    {CURLE_QUOTE_ERROR, ERROR_INTERNET_EXTENDED_ERROR},
    {CURLE_REMOTE_ACCESS_DENIED, ERROR_INTERNET_EXTENDED_ERROR},
    {CURLE_REMOTE_FILE_NOT_FOUND, ERROR_INTERNET_EXTENDED_ERROR},
    {CURLE_REMOTE_DISK_FULL, ERROR_INTERNET_EXTENDED_ERROR},
    {CURLE_REMOTE_FILE_EXISTS, ERROR_INTERNET_EXTENDED_ERROR},
    {CURLE_UPLOAD_FAILED, ERROR_INTERNET_EXTENDED_ERROR},
    {CURLE_FTP_COULDNT_RETR_FILE, ERROR_INTERNET_EXTENDED_ERROR},
    {CURLE_FTP_COULDNT_SET_TYPE, ERROR_INTERNET_EXTENDED_ERROR},
};

unsigned CurlErrorCode(CURLcode result) {
  for (const auto& row : kCurlErrors) {
    if (row.result == result) return row.code;
  }
  return ERROR_INTERNET_INTERNAL_ERROR;
}

// A path that cannot travel in one FTP command line.
bool IsUnsafePath(std::string_view path) { return path.find_first_of(std::string_view("\r\n\0", 3)) != path.npos; }

// The URL of a remote path below base ("ftp://host:port/"): "%2F" makes a
// leading "/" absolute; every byte but unreserved characters and "/" is
// percent-encoded.
std::string PathUrl(const std::string& base, std::string_view path) {
  std::string url = base;
  if (!path.empty() && path.front() == '/') {
    url += "%2F";
    path.remove_prefix(1);
  }
  constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : path) {
    if (charclass::IsAlnum(c) || std::string_view("-._~/").find(c) != std::string_view::npos) {
      url += c;
    } else {
      const auto byte = static_cast<unsigned char>(c);
      url += '%';
      url += kHex[byte >> 4];
      url += kHex[byte & 15];
    }
  }
  return url;
}

// The directory of a "257" answer to PWD: the text between its first and
// its closing quote, doubled quotes standing for one.
bool ParsePwdAnswer(std::string_view answers, std::string* directory) {
  const size_t line = answers.rfind("257 ");
  if (line == std::string_view::npos) return false;
  std::string_view text = answers.substr(line + 4);
  const size_t open = text.find('"');
  if (open == std::string_view::npos) return false;
  std::string result;
  for (size_t i = open + 1; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') break;
    if (text[i] != '"') {
      result += text[i];
    } else if (i + 1 < text.size() && text[i + 1] == '"') {
      result += '"';
      ++i;
    } else {
      *directory = result;
      return true;
    }
  }
  return false;
}

// The last reply line of the calling thread's last operation.
thread_local std::string t_last_response;

// The last line of the server's answers, without its line end.
std::string LastReplyLine(std::string_view answers) {
  while (!answers.empty() && (answers.back() == '\r' || answers.back() == '\n')) answers.remove_suffix(1);
  const size_t start = answers.find_last_of("\r\n");
  return std::string(start == std::string_view::npos ? answers : answers.substr(start + 1));
}

// The current local wall-clock time, in the count of FtpFindData.
int64_t LocalWallNow() {
  const int64_t now = NowSeconds();
  struct tm fields;
  return LocalTime(now, &fields) ? now + fields.tm_gmtoff : now;
}

}  // namespace

bool IsInternetError(unsigned code) { return code >= INTERNET_ERROR_BASE && code <= INTERNET_ERROR_LAST; }

std::string InternetGetLastResponseInfo() { return t_last_response; }

std::unique_ptr<InternetSession> InternetSession::Open(const std::string& agent, const std::string& proxy,
                                                       const InternetTimeouts& timeouts) {
  if (!StartCurl()) {
    SetLastError(ERROR_INTERNET_INTERNAL_ERROR);
    return nullptr;
  }
  return std::unique_ptr<InternetSession>(new InternetSession(agent, proxy, timeouts));
}

// The curl handles of a connection and the state of its current operation.
struct FtpConnection::Handles {
  // The sockets libcurl opened for the connection and has not closed:
  // between operations only the control connection. Declared first, as the
  // handles below close their sockets when they go.
  std::vector<curl_socket_t> sockets;
  CurlMulti multi;
  CurlEasy easy;
  std::string base_url;    // "ftp://host:port/"
  std::string entry_path;  // the directory the server put the user in at logon
  bool cwd_changed = false;  // a CWD left the logon directory
  bool busy = false;         // a file is open for writing

  // The operation under way.
  CurlList quote;
  bool returning = false;                 // its commands begin with the return to the logon directory
  std::string answers;                    // the server's answers on the control connection
  FtpListParser* listing = nullptr;       // a listing being read
  int64_t listing_ms = 0;                 // the longest time a listing may take
  int64_t listing_deadline_ms = 0;        // when the listing being read is given up
  bool listing_overtime = false;          // it was given up for its time
  int local_fd = -1;                      // a download's local file
  int local_errno = 0;                    // why writing the local file failed
  std::string upload;                     // the piece being uploaded
  size_t upload_taken = 0;                // bytes of it handed to libcurl
  bool upload_started = false;            // libcurl asked for data
  bool upload_ending = false;             // no more pieces
  bool upload_paused = false;
  bool upload_aborting = false;           // the upload is ended unfinished

  // Resets the options of one operation: the URL and the quote commands
  // (preceded by a return to the logon directory when a CWD left it).
  void Prepare(const std::string& url, const std::vector<std::string>& commands) {
    CurlList list;
    std::vector<std::string> all;
    returning = cwd_changed && !entry_path.empty();
    if (returning) all.push_back("CWD " + entry_path);
    all.insert(all.end(), commands.begin(), commands.end());
    for (const std::string& command : all) {
      curl_slist* head = curl_slist_append(list.get(), command.c_str());
      if (!head) throw std::bad_alloc();
      list.release();
      list.reset(head);
    }
    quote = std::move(list);
    answers.clear();
    listing = nullptr;
    listing_overtime = false;
    local_fd = -1;
    local_errno = 0;
    CURL* handle = easy.get();
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_QUOTE, quote.get());
    curl_easy_setopt(handle, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(handle, CURLOPT_UPLOAD, 0L);
    curl_easy_setopt(handle, CURLOPT_TRANSFERTEXT, 0L);
  }

  // Drives the operation until it ends or until() holds. True when it
  // ended, with libcurl's result in *result. libcurl is called twice
  // before each wait: after the server's answer to PASV it moves to
  // opening the data connection without a socket or timer to wait for,
  // and only the next call opens it.
  bool Pump(const std::function<bool()>& until, CURLcode* result) {
    for (;;) {
      for (int call = 0; call < 2; ++call) {
        if (Perform(result)) return true;
      }
      if (until()) return false;
      curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
    }
  }

  // One call of libcurl; true when the operation ended.
  bool Perform(CURLcode* result) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      *result = CURLE_FAILED_INIT;
      return true;
    }
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
      if (message->msg == CURLMSG_DONE) {
        *result = message->data.result;
        return true;
      }
    }
    return false;
  }

  // Runs the prepared operation to its end; false with the last error set
  // when it failed.
  bool Run() {
    if (curl_multi_add_handle(multi.get(), easy.get()) != CURLM_OK) {
      SetLastError(ERROR_INTERNET_INTERNAL_ERROR);
      return false;
    }
    CURLcode result = CURLE_OK;
    Pump([] { return false; }, &result);
    return Finish(result);
  }

  // Takes the finished operation out of the multi handle and sets the last
  // error from its result.
  bool Finish(CURLcode result) {
    curl_multi_remove_handle(multi.get(), easy.get());
    t_last_response = LastReplyLine(answers);
    quote.reset();
    curl_easy_setopt(easy.get(), CURLOPT_QUOTE, static_cast<curl_slist*>(nullptr));
    if (result == CURLE_OK && returning) cwd_changed = false;
    if (result == CURLE_WRITE_ERROR && local_errno != 0) {
      SetLastError(ErrnoToWin32(local_errno));
      return false;
    }
    // A listing over its limits was ended here, not by the server.
    if (result == CURLE_WRITE_ERROR && listing && listing->too_long()) {
      SetLastError(ERROR_INTERNET_CONNECTION_ABORTED);
      return false;
    }
    if (result == CURLE_ABORTED_BY_CALLBACK && listing_overtime) {
      SetLastError(ERROR_INTERNET_TIMEOUT);
      return false;
    }
    SetLastError(CurlErrorCode(result));
    return result == CURLE_OK;
  }

  // A command sequence without a transfer.
  bool Command(const std::vector<std::string>& commands) {
    Prepare(base_url, commands);
    curl_easy_setopt(easy.get(), CURLOPT_NOBODY, 1L);
    return Run();
  }

  // Refuses an operation while a file is open or for a path that cannot be
  // sent; true when it may go on.
  bool MayStart(std::initializer_list<std::string_view> paths) {
    if (busy) {
      SetLastError(ERROR_FTP_TRANSFER_IN_PROGRESS);
      return false;
    }
    for (std::string_view path : paths) {
      if (IsUnsafePath(path)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
      }
    }
    return true;
  }

  static curl_socket_t OnOpenSocket(void* self, curlsocktype, curl_sockaddr* address) {
    const curl_socket_t socket = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (socket != CURL_SOCKET_BAD) static_cast<Handles*>(self)->sockets.push_back(socket);
    return socket;
  }

  static int OnCloseSocket(void* self, curl_socket_t socket) {
    auto& sockets = static_cast<Handles*>(self)->sockets;
    sockets.erase(std::remove(sockets.begin(), sockets.end(), socket), sockets.end());
    return ::close(socket);
  }

  static size_t OnHeader(char* data, size_t size, size_t count, void* self) {
    static_cast<Handles*>(self)->answers.append(data, size * count);
    return size * count;
  }

  static size_t OnData(char* data, size_t size, size_t count, void* self) {
    Handles* handles = static_cast<Handles*>(self);
    const std::string_view bytes(data, size * count);
    if (handles->listing) return handles->listing->Feed(bytes) ? bytes.size() : 0;
    if (handles->local_fd < 0) return bytes.size();
    if (!WriteAll(handles->local_fd, bytes)) {
      handles->local_errno = errno;
      return 0;
    }
    return bytes.size();
  }

  // Called by libcurl about once a second at least: ends the operation on
  // a stop request, and a listing that has taken longer than its time.
  static int OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    Handles* handles = static_cast<Handles*>(self);
    if (IsTransferStopRequested()) return 1;
    if (handles->listing && NowMs() >= handles->listing_deadline_ms) {
      handles->listing_overtime = true;
      return 1;
    }
    return 0;
  }

  static size_t OnRead(char* buffer, size_t size, size_t count, void* self) {
    Handles* handles = static_cast<Handles*>(self);
    handles->upload_started = true;
    if (handles->upload_aborting) return CURL_READFUNC_ABORT;
    const size_t left = handles->upload.size() - handles->upload_taken;
    if (left > 0) {
      const size_t taken = std::min(left, size * count);
      std::memcpy(buffer, handles->upload.data() + handles->upload_taken, taken);
      handles->upload_taken += taken;
      return taken;
    }
    if (handles->upload_ending) return 0;
    handles->upload_paused = true;
    return CURL_READFUNC_PAUSE;
  }
};

const FtpFindData* FtpFind::FindNextFile() {
  if (next_ >= entries_.size()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return nullptr;
  }
  return &entries_[next_++];
}

std::unique_ptr<FtpConnection> FtpConnection::Connect(const InternetSession& session, const FtpLogon& logon) {
  auto handles = std::make_unique<Handles>();
  handles->multi.reset(curl_multi_init());
  handles->easy.reset(curl_easy_init());
  if (!handles->multi || !handles->easy) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  const bool ipv6 = logon.host.find(':') != std::string::npos && logon.host.front() != '[';
  handles->base_url = "ftp://" + (ipv6 ? "[" + logon.host + "]" : logon.host) + ":" + std::to_string(logon.port) + "/";

  CURL* easy = handles->easy.get();
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "ftp");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_NOCWD));
  curl_easy_setopt(easy, CURLOPT_USERAGENT, session.agent().c_str());
  if (logon.user) curl_easy_setopt(easy, CURLOPT_USERNAME, logon.user->c_str());
  if (logon.password) curl_easy_setopt(easy, CURLOPT_PASSWORD, logon.password->c_str());
  // An empty proxy also keeps libcurl from taking one from the environment.
  const std::string& proxy = logon.proxy ? *logon.proxy : session.proxy();
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
  if (!proxy.empty()) {
    curl_easy_setopt(easy, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
    curl_easy_setopt(easy, CURLOPT_HTTPPROXYTUNNEL, 1L);
    if (logon.proxy_user) curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, logon.proxy_user->c_str());
    if (logon.proxy_password) curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, logon.proxy_password->c_str());
  }
  if (logon.passive) {
    curl_easy_setopt(easy, CURLOPT_FTP_USE_EPSV, 0L);
  } else {
    curl_easy_setopt(easy, CURLOPT_FTPPORT, "-");
    curl_easy_setopt(easy, CURLOPT_FTP_USE_EPRT, 0L);
  }
  const InternetTimeouts& timeouts = session.timeouts();
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, timeouts.connect_seconds);
  curl_easy_setopt(easy, CURLOPT_ACCEPTTIMEOUT_MS, timeouts.connect_seconds * 1000);
  curl_easy_setopt(easy, CURLOPT_SERVER_RESPONSE_TIMEOUT, timeouts.stall_seconds);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, timeouts.stall_seconds);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Handles::OnOpenSocket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, handles.get());
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Handles::OnCloseSocket);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, handles.get());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Handles::OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, handles.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Handles::OnData);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, handles.get());
  curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Handles::OnRead);
  curl_easy_setopt(easy, CURLOPT_READDATA, handles.get());
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Handles::OnProgress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, handles.get());
  handles->listing_ms = timeouts.listing_seconds * 1000;

  if (!handles->Command({})) return nullptr;
  char* entry = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_FTP_ENTRY_PATH, &entry) == CURLE_OK && entry && !IsUnsafePath(entry)) {
    handles->entry_path = entry;
  }
  return std::unique_ptr<FtpConnection>(new FtpConnection(std::move(handles)));
}

FtpConnection::FtpConnection(std::unique_ptr<Handles> handles) : handles_(std::move(handles)) {}

FtpConnection::~FtpConnection() = default;

bool FtpConnection::GetCurrentDirectory(std::string* directory) {
  if (!handles_->MayStart({}) || !handles_->Command({"PWD"})) return false;
  if (ParsePwdAnswer(handles_->answers, directory)) return true;
  SetLastError(ERROR_INTERNET_EXTENDED_ERROR);
  return false;
}

bool FtpConnection::Noop() { return handles_->MayStart({}) && handles_->Command({"NOOP"}); }

bool FtpConnection::IsAlive() {
  if (handles_->busy) return true;
  // A server that closed the control connection, or sent something unasked
  // (a time-out notice before closing), makes it readable.
  if (handles_->sockets.empty()) return false;
  std::vector<pollfd> open;
  for (curl_socket_t socket : handles_->sockets) open.push_back(pollfd{socket, POLLIN, 0});
  return ::poll(open.data(), open.size(), 0) == 0;
}

bool FtpConnection::SetCurrentDirectory(const std::string& path) {
  if (!handles_->MayStart({path}) || !handles_->Command({"CWD " + path})) return false;
  handles_->cwd_changed = true;
  return true;
}

bool FtpConnection::CreateDirectory(const std::string& path) {
  return handles_->MayStart({path}) && handles_->Command({"MKD " + path});
}

bool FtpConnection::DeleteFile(const std::string& path) {
  return handles_->MayStart({path}) && handles_->Command({"DELE " + path});
}

bool FtpConnection::RenameFile(const std::string& from, const std::string& to) {
  return handles_->MayStart({from, to}) && handles_->Command({"RNFR " + from, "RNTO " + to});
}

bool FtpConnection::GetFile(const std::string& remote, const std::string& local) {
  if (!handles_->MayStart({remote})) return false;
  // The download goes to a new file beside the local one that replaces it
  // only once the whole file has arrived.
  std::string partial = local + ".XXXXXX";
  const UniqueFd file(::mkostemp(partial.data(), O_CLOEXEC));
  if (file.get() < 0) {
    SetLastErrorFromErrno();
    return false;
  }
  handles_->Prepare(PathUrl(handles_->base_url, remote), {});
  handles_->local_fd = file.get();
  if (handles_->Run()) {
    if (::rename(partial.c_str(), local.c_str()) == 0) return true;
    SetLastErrorFromErrno();
  }
  const unsigned error = GetLastError();
  ::unlink(partial.c_str());
  SetLastError(error);
  return false;
}

std::unique_ptr<FtpFind> FtpConnection::FindFirstFile(const std::string& path, FtpFindData* first) {
  if (!handles_->MayStart({path})) return nullptr;
  std::string url = PathUrl(handles_->base_url, path);
  if (url.back() != '/') url += '/';
  FtpListParser parser(LocalWallNow());
  handles_->Prepare(url, {});
  handles_->listing = &parser;
  handles_->listing_deadline_ms = NowMs() + handles_->listing_ms;
  const bool listed = handles_->Run();
  handles_->listing = nullptr;
  if (!listed) return nullptr;
  parser.Finish();
  auto find = std::make_unique<FtpFind>(std::move(parser.entries()));
  const FtpFindData* entry = find->FindNextFile();
  if (!entry) return nullptr;
  *first = *entry;
  return find;
}

std::unique_ptr<FtpFile> FtpConnection::OpenFile(const std::string& path, FtpTransferType type) {
  if (!handles_->MayStart({path})) return nullptr;
  Handles& handles = *handles_;
  handles.Prepare(PathUrl(handles.base_url, path), {});
  handles.upload.clear();
  handles.upload_taken = 0;
  handles.upload_started = false;
  handles.upload_ending = false;
  handles.upload_paused = false;
  handles.upload_aborting = false;
  curl_easy_setopt(handles.easy.get(), CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(handles.easy.get(), CURLOPT_TRANSFERTEXT, type == FtpTransferType::kAscii ? 1L : 0L);
  if (curl_multi_add_handle(handles.multi.get(), handles.easy.get()) != CURLM_OK) {
    SetLastError(ERROR_INTERNET_INTERNAL_ERROR);
    return nullptr;
  }
  CURLcode result = CURLE_OK;
  if (handles.Pump([&handles] { return handles.upload_started; }, &result)) {
    // The server refused the upload before it asked for data.
    if (handles.Finish(result)) SetLastError(ERROR_INTERNET_EXTENDED_ERROR);
    return nullptr;
  }
  handles.busy = true;
  return std::unique_ptr<FtpFile>(new FtpFile(this, type == FtpTransferType::kAscii));
}

FtpFile::~FtpFile() { Close(); }

bool FtpFile::Write(const char* data, size_t length) {
  if (closed_) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  FtpConnection::Handles& handles = *connection_->handles_;
  handles.upload.clear();
  if (ascii_) {
    // libcurl sends every line feed as CR LF: a CR LF is handed over as a
    // line feed, so a carriage return waits for the next byte.
    for (size_t i = 0; i < length; ++i) {
      if (held_cr_ && data[i] != '\n') handles.upload += '\r';
      held_cr_ = data[i] == '\r';
      if (!held_cr_) handles.upload += data[i];
    }
  } else {
    handles.upload.assign(data, length);
  }
  handles.upload_taken = 0;
  if (handles.upload_paused) {
    handles.upload_paused = false;
    curl_easy_pause(handles.easy.get(), CURLPAUSE_CONT);
  }
  CURLcode result = CURLE_OK;
  if (!handles.Pump([&handles] { return handles.upload_taken == handles.upload.size(); }, &result)) return true;
  // The transfer ended before it took all the data.
  closed_ = true;
  handles.busy = false;
  if (handles.Finish(result)) SetLastError(ERROR_INTERNET_CONNECTION_ABORTED);
  return false;
}

bool FtpFile::Close() {
  if (closed_) return true;
  FtpConnection::Handles& handles = *connection_->handles_;
  handles.upload.clear();
  if (held_cr_) handles.upload.push_back('\r');
  handles.upload_taken = 0;
  handles.upload_ending = true;
  return RunToEnd();
}

void FtpFile::Abort() {
  if (closed_) return;
  connection_->handles_->upload_aborting = true;
  RunToEnd();
}

bool FtpFile::RunToEnd() {
  closed_ = true;
  FtpConnection::Handles& handles = *connection_->handles_;
  if (handles.upload_paused) {
    handles.upload_paused = false;
    curl_easy_pause(handles.easy.get(), CURLPAUSE_CONT);
  }
  CURLcode result = CURLE_OK;
  handles.Pump([] { return false; }, &result);
  handles.busy = false;
  handles.upload_aborting = false;
  return handles.Finish(result);
}

}  // namespace platform
