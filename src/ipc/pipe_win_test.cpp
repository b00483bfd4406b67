#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <list>
#include <mutex>
#include <thread>

#include "base/sync.h"
#include "ipc/pipe.h"
#include "ipc/request.h"
#include "ipc/pipe_win_detail.h"

namespace tolvo::ipc {
namespace {

using namespace std::chrono_literals;

// Each test uses its own pipe name so that instances of another test never answer.
PipeName testPipe(const char* name, Access access = Access::LocalUsers) {
  static std::list<std::string> names;
  names.push_back(std::string("TolvoNirvel-prueba-") + name);
  return PipeName{names.back(), access};
}

class WinPipeTest : public ::testing::Test {
 protected:
  void TearDown() override { servers_.clear(); }
  void start(const PipeName& pipe, LineHandler handler,
             PipeSessionOf sessionOf = [](HANDLE) { return 2; }, ConnectionLimits limits = {}) {
    servers_.emplace_back([=, this](std::stop_token st) {
      serveLinesWith(pipe, handler, st, [this](const std::string& m) {
        std::lock_guard l(mu_);
        messages_.push_back(m);
      }, sessionOf, limits);
    });
    std::this_thread::sleep_for(100ms);
  }
  std::mutex mu_;
  std::vector<std::string> messages_;
  std::list<std::jthread> servers_;
};

LineHandler echoSession() {
  return [](std::string_view line, int session) -> std::optional<std::string> {
    return std::string(line) + "@" + std::to_string(session);
  };
}

TEST_F(WinPipeTest, ExchangeWithTheServersSessionAndTheRealSddl) {
  auto pipe = testPipe("eco");
  start(pipe, echoSession());
  auto r = exchangeLine(pipe, 3s, R"({"cmd":"estado","session":5})");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(*r, R"({"cmd":"estado","session":5}@2)");
  std::string big(20000, 'x');
  auto r2 = exchangeLine(pipe, 3s, big);
  ASSERT_TRUE(r2.has_value()) << r2.error().text();
  EXPECT_EQ(r2->size(), big.size() + 2);
}

TEST_F(WinPipeTest, RealClientSessionIsReadOrTheConnectionDropped) {
  auto pipe = testPipe("sesion");
  start(pipe, echoSession(), ClientSession);
  auto r = exchangeLine(pipe, 3s, "x");
  if (r) {
    EXPECT_EQ(*r, "x@" + std::to_string(MySession()));
  } else {
    EXPECT_EQ(r.error().text(), "tubería cerrada");
  }
}

TEST_F(WinPipeTest, TwoClientsAtOnce) {
  auto pipe = testPipe("dos");
  // std::latch loses wake-ups with this toolchain's threads; a counter under a lock does not.
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  start(pipe, [&](std::string_view line, int) -> std::optional<std::string> {
    std::unique_lock l(m);
    ++arrived;
    cv.notify_all();
    cv.wait(l, [&] { return arrived == 2; });
    return std::string(line);
  });
  std::optional<base::Result<std::string>> a, b;
  {
    std::jthread ta([&] { a = exchangeLine(pipe, 5s, "a"); });
    std::jthread tb([&] { b = exchangeLine(pipe, 5s, "b"); });
  }
  ASSERT_TRUE(a && a->has_value());
  ASSERT_TRUE(b && b->has_value());
  EXPECT_EQ(**a, "a");
  EXPECT_EQ(**b, "b");
}

TEST_F(WinPipeTest, LineWithoutLineFeedGetsNoAnswer) {
  auto pipe = testPipe("sin-fin");
  std::atomic<int> calls{0};
  start(pipe, [&](std::string_view, int) -> std::optional<std::string> {
    ++calls;
    return "x";
  });
  std::wstring name = L"\\\\.\\pipe\\" + std::wstring(pipe.name.begin(), pipe.name.end());
  HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h, "{\"cmd\":\"estado\"}", 16, &n, nullptr));
  CloseHandle(h);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(calls.load(), 0);
}

TEST_F(WinPipeTest, StuckServerAndMissingServer) {
  EXPECT_FALSE(exchangeLine(testPipe("nadie"), 2s, "x").has_value());
  auto pipe = testPipe("lento");
  // Shared with the handler, which may only get going after the test body has returned.
  auto release = std::make_shared<base::Signal>();
  start(pipe, [release](std::string_view, int) -> std::optional<std::string> {
    release->wait();
    return "tarde";
  });
  auto r = exchangeLine(pipe, 300ms, "x");
  release->set();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "el servicio no responde");
}

TEST_F(WinPipeTest, IdleConnectionsAreCappedAndDroppedAfterTheLineDeadline) {
  auto pipe = testPipe("tope");
  start(pipe, echoSession(), [](HANDLE) { return 2; },
        ConnectionLimits{.total = 8, .perCaller = 2, .lineWait = 300ms});
  std::wstring name = L"\\\\.\\pipe\\" + std::wstring(pipe.name.begin(), pipe.name.end());
  std::vector<HANDLE> idle;
  for (int i = 0; i < 2; ++i) {
    HANDLE h = INVALID_HANDLE_VALUE;
    for (int t = 0; t < 100 && h == INVALID_HANDLE_VALUE; ++t) {
      h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                      nullptr);
      if (h == INVALID_HANDLE_VALUE) std::this_thread::sleep_for(10ms);  // the next instance
    }
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    idle.push_back(h);
  }
  std::this_thread::sleep_for(50ms);  // both taken by the server before the third
  auto refused = exchangeLine(pipe, 2s, "x");
  ASSERT_TRUE(refused.has_value()) << refused.error().text();
  EXPECT_EQ(*refused, encodeResponse(reply(false, std::string(kBusyText))));
  // The idle two lose their places after the deadline, and the caller is answered again.
  std::this_thread::sleep_for(700ms);
  auto ok = exchangeLine(pipe, 2s, "x");
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_EQ(*ok, "x@2");
  for (HANDLE h : idle) CloseHandle(h);
}

TEST_F(WinPipeTest, AHandlerThatThrowsLosesOnlyItsOwnConnection) {
  auto pipe = testPipe("excepcion");
  start(pipe, [](std::string_view line, int) -> std::optional<std::string> {
    if (line == "mal") throw std::runtime_error("fallo de prueba");
    return std::string(line);
  });
  EXPECT_FALSE(exchangeLine(pipe, 2s, "mal").has_value());
  auto ok = exchangeLine(pipe, 2s, "bien");
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_EQ(*ok, "bien");
  std::lock_guard l(mu_);
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_EQ(messages_[0], "tubería TolvoNirvel-prueba-excepcion: petición no atendida: fallo de prueba");
}

bool underWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

TEST_F(WinPipeTest, FirstInstanceFlagRefusesASecondServer) {
  // Wine 8 accepts FILE_FLAG_FIRST_PIPE_INSTANCE but does not enforce it.
  if (underWine()) GTEST_SKIP() << "Wine does not enforce the first-instance flag";
  auto pipe = testPipe("primera");
  start(pipe, echoSession());
  start(pipe, echoSession());
  std::lock_guard l(mu_);
  ASSERT_FALSE(messages_.empty());
  EXPECT_EQ(messages_[0].rfind("CreateNamedPipe TolvoNirvel-prueba-primera: ", 0), 0u)
      << messages_[0];
}

}  // namespace
}  // namespace tolvo::ipc
