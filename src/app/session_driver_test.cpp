// The session driver program against a TLS WebSocket server on 127.0.0.1: the flags reach the
// engine, the service's commands arrive on standard input, and the exit code tells the outcome.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "app/fake_engine.h"
#include "net/test_server.h"

extern char** environ;

namespace tolvo::app::testing {
namespace {

namespace ntest = net::testing;
using ::testing::HasSubstr;

struct Driver {
  pid_t pid = -1;
  int stdinFd = -1;
  int stderrFd = -1;

  static Driver start(std::vector<std::string> args) {
    Driver d;
    int in[2], err[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(err), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, err[0]);
    args.insert(args.begin(), TOLVO_SESSION_DRIVER);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      std::string_view v = *e;
      if (v.starts_with("DISPLAY=") || v.starts_with("HTTPS_PROXY=") ||
          v.starts_with("https_proxy=") || v.starts_with("ALL_PROXY=") ||
          v.starts_with("all_proxy=")) {
        continue;
      }
      envs.emplace_back(v);
    }
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&d.pid, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(err[1]);
    d.stdinFd = in[1];
    d.stderrFd = err[0];
    return d;
  }
  // Reads standard error until `text` shows up (kept for wait()).
  bool waitFor(const std::string& text, std::chrono::seconds limit = 10s) {
    fcntl(stderrFd, F_SETFL, O_NONBLOCK);
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      char buf[4096];
      ssize_t n;
      while ((n = read(stderrFd, buf, sizeof buf)) > 0)
        seen.append(buf, static_cast<std::size_t>(n));
      if (seen.find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::string seen;
  void send(const std::string& line) { EXPECT_GT(write(stdinFd, line.data(), line.size()), 0); }
  // Waits for the exit (killing it after `limit`); returns the exit code and standard error.
  std::pair<int, std::string> wait(std::chrono::seconds limit = 20s) {
    std::string out = seen;
    fcntl(stderrFd, F_SETFL, O_NONBLOCK);
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (true) {
      char buf[4096];
      ssize_t n;
      while ((n = read(stderrFd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<std::size_t>(n));
      if (waitpid(pid, &status, WNOHANG) == pid) break;
      if (std::chrono::steady_clock::now() > end) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "driver did not end:\n" << out;
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    char buf[4096];
    ssize_t n;
    while ((n = read(stderrFd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    close(stdinFd);
    close(stderrFd);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
  }
};

TEST(SessionDriver, RunsASessionEndedByTheServiceCommand) {
  Inbox<std::string> got;
  ntest::TlsServer srv(
      ntest::sharedCert(), nullptr, [&](ntest::ServerWs& ws, const ntest::HttpRequest&) {
        boost::beast::error_code ec;
        ws.text(true);
        while (true) {
          boost::beast::flat_buffer buf;
          ws.read(buf, ec);
          if (ec) return;
          auto text = boost::beast::buffers_to_string(buf.data());
          got.push(text);
          if (text.find("\"auth\"") != std::string::npos) {
            ws.write(boost::asio::buffer(std::string(R"({"type":"welcome","peerPresent":false})")),
                     ec);
          }
        }
      });
  auto d = Driver::start({"--host=127.0.0.1", "--ports=" + std::to_string(srv.port()), "--insecure",
                          "--token=tok-drv", "--tech=Ana", "--no-desktop"});
  auto auth = got.pop(10s);
  ASSERT_TRUE(auth);
  EXPECT_EQ(base::parseJson(*auth).value(), (base::Json{{"type", "auth"}, {"token", "tok-drv"}}));
  ASSERT_TRUE(d.waitFor("Esperando a que Ana se conecte"));
  d.send("no es una orden\n{\"cmd\":\"desconectar\"}\n");
  auto bye = got.pop(10s);
  ASSERT_TRUE(bye);
  EXPECT_EQ(base::parseJson(*bye).value(),
            (base::Json{{"type", "bye"}, {"reason", "desconectado por el usuario del equipo"}}));
  auto [code, err] = d.wait();
  EXPECT_EQ(code, 0) << err;
  EXPECT_THAT(err, HasSubstr("Esperando a que Ana se conecte"));
  EXPECT_THAT(err, HasSubstr("orden no válida"));
  EXPECT_THAT(err, HasSubstr("sesión terminada"));
  srv.stop();
}

TEST(SessionDriver, TheUsersEndButtonFromStandardInput) {
  Inbox<std::string> got;
  ntest::TlsServer srv(ntest::sharedCert(), nullptr,
                       [&](ntest::ServerWs& ws, const ntest::HttpRequest&) {
                         boost::beast::error_code ec;
                         while (true) {
                           boost::beast::flat_buffer buf;
                           ws.read(buf, ec);
                           if (ec) return;
                           got.push(boost::beast::buffers_to_string(buf.data()));
                         }
                       });
  auto d = Driver::start({"--host=127.0.0.1", "--ports=" + std::to_string(srv.port()),
                          "--ca=" + ntest::sharedCert().certFile, "--token=t", "--no-desktop"});
  ASSERT_TRUE(got.pop(10s));
  d.send("{\"user\":\"chat\",\"text\":\"sin técnico\"}\n{\"user\":\"end\"}\n");
  auto bye = got.pop(10s);
  ASSERT_TRUE(bye);
  EXPECT_EQ(base::parseJson(*bye).value()["reason"], "terminada por el cliente");
  auto [code, err] = d.wait();
  EXPECT_EQ(code, 0) << err;
  srv.stop();
}

TEST(SessionDriver, NoConsoleIsExitCodeOne) {
  ntest::RefusedPort port;
  auto d = Driver::start(
      {"--host=127.0.0.1", "--ports=" + std::to_string(port.port()), "--token=t", "--no-desktop"});
  auto [code, err] = d.wait();
  EXPECT_EQ(code, 1);
  EXPECT_THAT(err, HasSubstr("level=ERROR"));
  auto usage = Driver::start({"--ports=1"});
  EXPECT_EQ(usage.wait().first, 2);
}

}  // namespace
}  // namespace tolvo::app::testing
