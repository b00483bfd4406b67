// The dev console as a child process on Linux, and its operator API over Beast.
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

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "agent/devconsole_fixture.h"
#include "base/unique_handle.h"

extern char** environ;

namespace tolvo::agent::testing {

namespace {

int& counter() {
  static int n = 0;
  return n;
}

}  // namespace

struct DevConsole::Process {
  pid_t pid = -1;
  int stdinFd = -1, stdoutFd = -1;

  std::string readLine(std::chrono::milliseconds limit) {
    std::string line;
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{stdoutFd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char c;
      ssize_t n = ::read(stdoutFd, &c, 1);
      if (n <= 0) break;
      if (c == '\n') return line;
      line.push_back(c);
    }
    throw std::runtime_error("la consola de pruebas no arrancó: " + line);
  }
};

DevConsole::DevConsole(const DevConsoleOptions& o) : process_(std::make_unique<Process>()) {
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
  int rc = posix_spawnp(&process_->pid, "node", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(out[1]);
  process_->stdinFd = in[1];
  process_->stdoutFd = out[0];
  if (rc != 0) throw std::runtime_error("no se pudo arrancar node");
  std::string line = process_->readLine(std::chrono::seconds(15));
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

DevConsole::~DevConsole() {
  close(process_->stdinFd);
  kill(process_->pid, SIGTERM);
  int st = 0;
  waitpid(process_->pid, &st, 0);
  close(process_->stdoutFd);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

json DevConsole::callRaw(const std::string& method, const std::string& target,
                         const std::string& body, int* status) {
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

std::string consoleTrust(const DevConsole& console) {
  return console.certPath();
}

int processId() {
  return static_cast<int>(getpid());
}

int unusedPort(const char* host) {
  const base::UniqueFd fd(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, host, &a.sin_addr);
  bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

}  // namespace tolvo::agent::testing
