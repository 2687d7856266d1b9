// Test helper: the real HTTP(S) server of tests/fixtures/httpd.py, started
// on 127.0.0.1 in a private folder and stopped with the object, and the
// requests it logged.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/fixture_process.h"
#include "tests/temp_dir.h"

extern char** environ;

namespace testing_support {

// Removes the proxy settings of the environment, so that no test depends
// on the machine's.
inline void ClearProxyEnvironment() {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                           "no_proxy", "NO_PROXY"}) {
    ::unsetenv(name);
  }
}

// One request as the server logged it.
struct ReceivedRequest {
  int conn = 0;  // the TCP connection it came on, from 1
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;       // empty when the bodies were not read
  std::string body_file;  // the fixture's file holding the body

  bool HasHeader(const std::string& name) const { return headers.count(name) != 0; }
};

class HttpServer {
 public:
  // How the server runs; each setter returns the options.
  struct Options {
    Options& Script(std::string json) { return Set(&Options::script, std::move(json)); }
    // Listens on a given port (0: any free one), to stand in for a server
    // that went away and came back.
    Options& Port(int number) {
      port = number;
      return *this;
    }
    Options& Tls() {
      tls = true;
      return *this;
    }
    Options& Names(std::string san) { return Set(&Options::names, std::move(san)); }
    Options& Expired() {
      expired = true;
      return Tls();
    }
    Options& ProxyAuth(std::string credentials) { return Set(&Options::proxy_auth, std::move(credentials)); }
    Options& ProxySchemes(std::string schemes) { return Set(&Options::proxy_schemes, std::move(schemes)); }

    int port = 0;
    std::string script;  // JSON: path -> answers (see the fixture)
    bool tls = false;
    std::string names;  // subjectAltName of the certificate
    bool expired = false;
    std::string proxy_auth;     // "user:password": proxy mode
    std::string proxy_schemes;  // Proxy-Authenticate values, "|" between them

   private:
    Options& Set(std::string Options::*field, std::string value) {
      this->*field = std::move(value);
      return *this;
    }
  };

  HttpServer() : HttpServer(Options()) {}
  explicit HttpServer(const Options& options) : dir_("fennor_httpd_") {
    std::vector<std::string> args = {"/usr/bin/python3", FENNOR_FIXTURES_DIR "/httpd.py", "--dir", dir_.path()};
    if (!options.script.empty()) {
      WriteFile(dir_ / "script.json", options.script);
      args.insert(args.end(), {"--script", dir_ / "script.json"});
    }
    if (options.port != 0) args.insert(args.end(), {"--port", std::to_string(options.port)});
    if (options.tls) args.push_back("--tls");
    if (!options.names.empty()) args.insert(args.end(), {"--names", options.names});
    if (options.expired) args.push_back("--expired");
    if (!options.proxy_auth.empty()) args.insert(args.end(), {"--proxy-auth", options.proxy_auth});
    if (!options.proxy_schemes.empty()) args.insert(args.end(), {"--proxy-schemes", options.proxy_schemes});
    Start(args);
  }

  ~HttpServer() { EndChild(pid_); }
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" (or https).
  std::string Url(const std::string& host = "127.0.0.1") const {
    return std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_);
  }

  // Every request logged so far, in order; without read_bodies only the
  // names of the files holding the bodies (for bodies too large to hold).
  std::vector<ReceivedRequest> Requests(bool read_bodies = true) const {
    std::vector<ReceivedRequest> requests;
    std::ifstream log(dir_ / "log.jsonl");
    for (std::string line; std::getline(log, line);) {
      std::map<std::string, std::string> fields;
      ReceivedRequest request;
      size_t pos = 0;
      ReadObject(line, pos, &fields, &request.headers);
      request.conn = std::atoi(fields["conn"].c_str());
      request.method = fields["method"];
      request.target = fields["target"];
      request.body_file = dir_ / fields["body"];
      if (read_bodies) request.body = ReadFile(request.body_file);
      requests.push_back(std::move(request));
    }
    return requests;
  }

 private:
  void Start(const std::vector<std::string>& args) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
      ::close(out[0]);
      throw std::runtime_error("cannot start the HTTP fixture");
    }
    // The first line: {"port": N, ...}; making a certificate takes a while.
    std::string line;
    pollfd ready = {out[0], POLLIN, 0};
    char c = 0;
    while (line.find('\n') == std::string::npos && ::poll(&ready, 1, 30000) == 1 && ::read(out[0], &c, 1) == 1) {
      line += c;
    }
    ::close(out[0]);
    std::map<std::string, std::string> fields;
    size_t pos = 0;
    ReadObject(line, pos, &fields, nullptr);
    port_ = std::atoi(fields["port"].c_str());
    tls_ = fields.count("cert") != 0;
    if (port_ == 0) throw std::runtime_error("the HTTP fixture did not start: " + line);
  }

  static void SkipBlanks(const std::string& text, size_t& pos) {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == ',' || text[pos] == ':')) ++pos;
  }

  // A JSON string (the fixture writes ASCII only) or a number, as text.
  static std::string ReadScalar(const std::string& text, size_t& pos) {
    std::string value;
    if (text[pos] != '"') {
      while (pos < text.size() && text[pos] != ',' && text[pos] != '}') value += text[pos++];
      return value;
    }
    for (++pos; pos < text.size() && text[pos] != '"'; ++pos) {
      if (text[pos] != '\\') {
        value += text[pos];
        continue;
      }
      const char escaped = text[++pos];
      if (escaped == 'u') {
        value += static_cast<char>(std::stoi(text.substr(pos + 1, 4), nullptr, 16));
        pos += 4;
      } else {
        value += escaped == 'n' ? '\n' : escaped == 'r' ? '\r' : escaped == 't' ? '\t' : escaped;
      }
    }
    ++pos;
    return value;
  }

  // An object of scalars; the one nested object goes to *nested.
  static void ReadObject(const std::string& text, size_t& pos, std::map<std::string, std::string>* fields,
                         std::map<std::string, std::string>* nested) {
    pos = text.find('{', pos);
    if (pos == std::string::npos) return;
    ++pos;
    for (SkipBlanks(text, pos); pos < text.size() && text[pos] != '}'; SkipBlanks(text, pos)) {
      const std::string key = ReadScalar(text, pos);
      SkipBlanks(text, pos);
      if (text[pos] == '{') {
        std::map<std::string, std::string> ignored;
        ReadObject(text, pos, nested ? nested : &ignored, nullptr);
      } else {
        (*fields)[key] = ReadScalar(text, pos);
      }
    }
    ++pos;
  }

  TempDir dir_;
  pid_t pid_ = 0;
  int port_ = 0;
  bool tls_ = false;
};

}  // namespace testing_support
