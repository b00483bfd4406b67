// Test helper: starts tools/devconsole/server.mjs, reads its ports, and talks to its operator
// API. Each instance is one console on loopback with a fresh self-signed certificate.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"

extern char** environ;

namespace tolvo::agent::testing {

using nlohmann::json;

struct DevConsoleOptions {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string certIn, keyIn;  // reuse another instance's certificate
  json settings;              // written to a settings file when not null
};

inline DevConsoleOptions withSettings(json settings, std::string host = "127.0.0.1") {
  DevConsoleOptions o;
  o.settings = std::move(settings);
  o.host = std::move(host);
  return o;
}

class DevConsole {
 public:
  explicit DevConsole(const DevConsoleOptions& o = {}) {
    namespace fs = std::filesystem;
    dir_ = fs::temp_directory_path() /
           ("devconsole-" + std::to_string(getpid()) + "-" + std::to_string(counter()++));
    fs::create_directories(dir_);
    certPath_ = (dir_ / "cert.pem").string();
    keyPath_ = (dir_ / "key.pem").string();
    std::vector<std::string> args = {"node",
                                     std::string(TOLVO_SOURCE_DIR) + "/tools/devconsole/server.mjs",
                                     "--port",
                                     std::to_string(o.port),
                                     "--host",
                                     o.host,
                                     "--cert-out",
                                     certPath_,
                                     "--key-out",
                                     keyPath_,
                                     "--exit-on-stdin-end"};
    if (!o.certIn.empty()) {
      args.insert(args.end(), {"--cert-in", o.certIn, "--key-in", o.keyIn});
    }
    if (!o.settings.is_null()) {
      std::string settingsPath = (dir_ / "settings.json").string();
      std::ofstream(settingsPath) << o.settings.dump();
      args.insert(args.end(), {"--settings", settingsPath});
    }
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawnp(&pid_, "node", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    if (rc != 0) throw std::runtime_error("no se pudo arrancar node");
    std::string line = readLine(std::chrono::seconds(15));
    auto info = json::parse(line);
    httpsPort = info.at("https").get<int>();
    operatorPort = info.at("operator").get<int>();
    stunPort = info.at("stun").get<int>();
    host = o.host;
    std::ifstream f(certPath_);
    std::stringstream ss;
    ss << f.rdbuf();
    certPem = ss.str();
  }

  ~DevConsole() {
    close(stdin_);
    kill(pid_, SIGTERM);
    int st = 0;
    waitpid(pid_, &st, 0);
    close(stdout_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  DevConsole(const DevConsole&) = delete;
  DevConsole& operator=(const DevConsole&) = delete;

  const std::string& certPath() const { return certPath_; }
  const std::string& keyPath() const { return keyPath_; }

  // Operator API: plain HTTP on 127.0.0.1.
  json call(const std::string& method, const std::string& target, const json& body = nullptr,
            int* status = nullptr) {
    return callRaw(method, target, body.is_null() ? "" : body.dump(), status);
  }
  json callRaw(const std::string& method, const std::string& target, const std::string& body,
               int* status = nullptr) {
    namespace beast = boost::beast;
    namespace http = beast::http;
    boost::asio::io_context ioc;
    beast::tcp_stream s(ioc);
    s.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                             static_cast<unsigned short>(operatorPort)));
    http::request<http::string_body> req(http::string_to_verb(method), target, 11);
    req.set(http::field::host, "127.0.0.1");
    req.body() = body;
    req.prepare_payload();
    http::write(s, req);
    beast::flat_buffer buf;
    http::response_parser<http::string_body> p;
    p.body_limit(64u << 20);
    http::read(s, buf, p);
    if (status) *status = p.get().result_int();
    return json::parse(p.get().body(), nullptr, false);
  }

  // Adds a known device and returns {deviceId, secret, name}.
  json addDevice(const json& d = json::object()) { return call("POST", "/devices", d); }
  json device(const std::string& id) { return call("GET", "/devices/" + id); }
  json messages(const std::string& id) { return device(id)["messages"]; }
  void send(const std::string& id, const json& msg) {
    call("POST", "/devices/" + id + "/send", msg);
  }

  // Polls `pred` until it holds or `limit` passes.
  static bool waitUntil(const std::function<bool()>& pred,
                        std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
  }

  // Messages of that type the device sent.
  std::vector<json> sent(const std::string& id, const std::string& type) {
    std::vector<json> out;
    for (auto& m : messages(id)) {
      if (m.value("type", "") == type) out.push_back(m);
    }
    return out;
  }

  int httpsPort = 0, operatorPort = 0, stunPort = 0;
  std::string host;
  std::string certPem;

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }

  std::string readLine(std::chrono::milliseconds limit) {
    std::string line;
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{stdout_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char c;
      ssize_t n = ::read(stdout_, &c, 1);
      if (n <= 0) break;
      if (c == '\n') return line;
      line.push_back(c);
    }
    throw std::runtime_error("la consola de pruebas no arrancó: " + line);
  }

  std::filesystem::path dir_;
  std::string certPath_, keyPath_;
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
};

// A loopback TCP port with nothing listening on it (bound, then released).
inline int unusedPort(const char* host = "127.0.0.1") {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, host, &a.sin_addr);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Collects log records as lines.
class LogCapture {
 public:
  LogCapture()
      : logger_(base::textLogger([this](std::string_view line) {
          std::lock_guard lock(mu_);
          lines_.emplace_back(line);
        })) {}
  base::LoggerPtr logger() const { return logger_; }
  int count(std::string_view needle) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (auto& l : lines_) n += l.find(needle) != std::string::npos;
    return n;
  }
  bool has(std::string_view needle) const { return count(needle) > 0; }
  std::string all() const {
    std::lock_guard lock(mu_);
    std::string s;
    for (auto& l : lines_) s += l;
    return s;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  base::LoggerPtr logger_;
};

}  // namespace tolvo::agent::testing
