/*
 * Runs real named-pipe servers on background threads and talks to them from the same process, then
 * checks separately which rights the pipe's access list grants. The fixture starts each server
 * through serveLinesWith, with a chosen handler, session rule and limits, and collects what the
 * servers report under a lock. Most tests then send a line with exchangeLine, or open the pipe by
 * hand when the client has to misbehave, and compare the answer or error text. The access tests
 * decode the list into one mask per account and apply the same expectations to the parsed text and
 * to a live pipe.
 */
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <list>
#include <map>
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
  // A list never moves its elements as it grows, so a PipeName that merely refers to its text
  // stays valid after later calls and while server threads still use it.
  static std::list<std::string> names;
  names.push_back(std::string("TolvoNirvel-prueba-") + name);
  return PipeName{names.back(), access};
}

class WinPipeTest : public ::testing::Test {
 protected:
  // Destroying each jthread requests its stop and joins it, so no server outlives its test. A
  // handler that is still blocked would hang here.
  void TearDown() override { servers_.clear(); }
  void start(const PipeName& pipe, LineHandler handler,
             PipeSessionOf sessionOf = [](HANDLE) { return 2; }, ConnectionLimits limits = {}) {
    // Everything is captured by copy because start returns while the thread is still running; the
    // fixture itself is reached through `this`.
    servers_.emplace_back([=, this](std::stop_token st) {
      serveLinesWith(pipe, handler, st, [this](const std::string& m) {
        std::lock_guard l(mu_);
        messages_.push_back(m);
      }, sessionOf, limits);
    });
    // Until the server's first instance exists a client gets "not found"; on a machine busy
    // starting Wine that can take longer than any fixed pause.
    const std::wstring name = L"\\\\.\\pipe\\" + std::wstring(pipe.name.begin(), pipe.name.end());
    const auto until = std::chrono::steady_clock::now() + 5s;
    // WaitNamedPipeW fails at once, without using its 50 ms, while no pipe of that name exists,
    // hence the sleep between tries. After 5 s the loop gives up silently and the test's own
    // exchange shows the failure.
    while (!WaitNamedPipeW(name.c_str(), 50) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    // A second server on the same name reports its refusal in this time.
    std::this_thread::sleep_for(100ms);
  }
  std::mutex mu_;
  std::vector<std::string> messages_;
  // Declared last so that it is destroyed first: the threads use mu_ and messages_ until they are
  // joined.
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
  // With its line feed the request is 20001 bytes, which takes readLine at least five 4096-byte
  // chunks. The answer is two bytes longer for "@2"; its line feed is stripped.
  std::string big(20000, 'x');
  auto r2 = exchangeLine(pipe, 3s, big);
  ASSERT_TRUE(r2.has_value()) << r2.error().text();
  EXPECT_EQ(r2->size(), big.size() + 2);
}

TEST_F(WinPipeTest, RealClientSessionIsReadOrTheConnectionDropped) {
  auto pipe = testPipe("sesion");
  // ClientSession yields -1 when the system cannot tell the session. The server then still reads
  // the line but skips the handler and disconnects, so both outcomes are accepted below.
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
    // The first handler stays here until the second has arrived, so a server that handled one
    // connection at a time would answer neither and both clients would time out.
    cv.wait(l, [&] { return arrived == 2; });
    return std::string(line);
  });
  std::optional<base::Result<std::string>> a, b;
  {
    // The inner block joins both threads before a and b are read.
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
  // These 16 bytes hold no line feed, so readLine keeps waiting until the close breaks the pipe,
  // and then returns an error instead of the partial line.
  ASSERT_TRUE(WriteFile(h, "{\"cmd\":\"estado\"}", 16, &n, nullptr));
  CloseHandle(h);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(calls.load(), 0);
}

TEST_F(WinPipeTest, StuckServerAndMissingServer) {
  // A missing pipe fails at once; exchangeLine spends its limit retrying only when the pipe exists
  // but is busy.
  EXPECT_FALSE(exchangeLine(testPipe("nadie"), 2s, "x").has_value());
  auto pipe = testPipe("lento");
  // Shared with the handler, which may only get going after the test body has returned.
  auto release = std::make_shared<base::Signal>();
  start(pipe, [release](std::string_view, int) -> std::optional<std::string> {
    release->wait();
    return "tarde";
  });
  auto r = exchangeLine(pipe, 300ms, "x");
  // Released before the assertions, since a failed ASSERT returns early and TearDown would then
  // join a handler that is still waiting.
  release->set();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "el servicio no responde");
}

TEST_F(WinPipeTest, IdleConnectionsAreCappedAndDroppedAfterTheLineDeadline) {
  auto pipe = testPipe("tope");
  // Slots are counted per session, and this rule gives every client session 2, so they all draw on
  // the same two places although the total is 8.
  start(pipe, echoSession(), [](HANDLE) { return 2; },
        ConnectionLimits{.total = 8, .perCaller = 2, .lineWait = 300ms});
  std::wstring name = L"\\\\.\\pipe\\" + std::wstring(pipe.name.begin(), pipe.name.end());
  std::vector<HANDLE> idle;
  for (int i = 0; i < 2; ++i) {
    HANDLE h = INVALID_HANDLE_VALUE;
    // Between accepting one client and creating the next instance the server has none free, and
    // opening fails. Unlike exchangeLine, a bare CreateFileW does not retry, so this loop does,
    // for about a second.
    for (int t = 0; t < 100 && h == INVALID_HANDLE_VALUE; ++t) {
      h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                      nullptr);
      if (h == INVALID_HANDLE_VALUE) std::this_thread::sleep_for(10ms);  // the next instance
    }
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    idle.push_back(h);
  }
  std::this_thread::sleep_for(50ms);  // both taken by the server before the third
  // A refusal arrives as an ordinary line, so the exchange itself succeeds and only the text tells
  // it from an answer.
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
  // The server reports the exception before it disconnects, so the message is already stored once
  // the first client has seen its failure.
  std::lock_guard l(mu_);
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_EQ(messages_[0], "tubería TolvoNirvel-prueba-excepcion: petición no atendida: fallo de prueba");
}

bool underWine() {
  // Wine's ntdll exports wine_get_version and the Windows one does not. The module is loaded in
  // every process, so no LoadLibrary is needed.
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

TEST_F(WinPipeTest, FirstInstanceFlagRefusesASecondServer) {
  // Wine 8 accepts FILE_FLAG_FIRST_PIPE_INSTANCE but does not enforce it.
  if (underWine()) GTEST_SKIP() << "Wine does not enforce the first-instance flag";
  auto pipe = testPipe("primera");
  start(pipe, echoSession());
  // This start returns promptly because the first server's instance satisfies the wait. The second
  // server reports its refusal and pauses 5 s before retrying.
  start(pipe, echoSession());
  std::lock_guard l(mu_);
  ASSERT_FALSE(messages_.empty());
  // rfind with position 0 is a prefix test; the rest is the system's error text, which varies with
  // its language.
  EXPECT_EQ(messages_[0].rfind("CreateNamedPipe TolvoNirvel-prueba-primera: ", 0), 0u)
      << messages_[0];
}

// The allowed masks of a DACL by well-known account; every ACE must be an allow ACE.
std::map<std::string, DWORD> allowedMasks(PACL dacl) {
  std::map<std::string, DWORD> out;
  const std::pair<WELL_KNOWN_SID_TYPE, const char*> known[] = {
      {WinLocalSystemSid, "SY"}, {WinBuiltinAdministratorsSid, "BA"}, {WinInteractiveSid, "IU"}};
  // A null DACL, which would let everybody in, yields an empty map and so fails the size check in
  // expectControlPipeMasks.
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* raw = nullptr;
    if (!GetAce(dacl, i, &raw)) continue;
    auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
    if (ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) {
      // This key, like "other" below, adds an entry that the expected three accounts leave no room
      // for.
      out["no-allow"] |= ace->Mask;
      continue;
    }
    std::string who = "other";
    for (auto [type, name] : known) {
      BYTE sid[SECURITY_MAX_SID_SIZE];
      DWORD size = sizeof sid;
      // SidStart is the first field of a variable-length SID stored inside the ACE, so its address
      // serves as the SID pointer.
      if (CreateWellKnownSid(type, nullptr, sid, &size) && EqualSid(sid, &ace->SidStart)) {
        who = name;
      }
    }
    out[who] |= ace->Mask;
  }
  return out;
}

void expectControlPipeMasks(const std::map<std::string, DWORD>& masks) {
  // A failed ASSERT leaves only this helper; the calling test carries on and still frees its
  // descriptor.
  ASSERT_EQ(masks.size(), 3u);
  // Either form of full access is accepted: text parsed from SDDL can keep the generic bit, while
  // a live pipe holds it mapped to file rights.
  EXPECT_EQ(masks.at("SY") & ~(GENERIC_ALL | FILE_ALL_ACCESS), 0u);
  EXPECT_NE(masks.at("SY") & (GENERIC_ALL | FILE_ALL_ACCESS), 0u);
  EXPECT_NE(masks.at("BA") & (GENERIC_ALL | FILE_ALL_ACCESS), 0u);
  const DWORD users = masks.at("IU");
  EXPECT_EQ(users & FILE_CREATE_PIPE_INSTANCE, 0u) << std::hex << users;
  EXPECT_EQ(users & (GENERIC_ALL | GENERIC_WRITE | WRITE_DAC | WRITE_OWNER | DELETE), 0u);
  const DWORD needed = FILE_READ_DATA | FILE_WRITE_DATA | SYNCHRONIZE | READ_CONTROL;
  EXPECT_EQ(users & needed, needed) << std::hex << users;
  // What a client asks for, in file rights, is within what users have.
  GENERIC_MAPPING fileRights{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                             FILE_ALL_ACCESS};
  DWORD client = kClientAccess;
  // GENERIC_READ maps to 0x120089, and with FILE_WRITE_DATA (0x2) the client asks for 0x12008B,
  // which lacks the create-instance bit 0x4. Any bit left after removing the users' mask would
  // make the client's open fail.
  MapGenericMask(&client, &fileRights);
  EXPECT_EQ(client & ~users, 0u) << std::hex << client << " vs " << users;
  // Generic write, which the old list gave, carries the right to create instances.
  DWORD generic = GENERIC_WRITE;
  MapGenericMask(&generic, &fileRights);
  EXPECT_NE(generic & FILE_CREATE_PIPE_INSTANCE, 0u);
}

TEST(PipeSddlTest, ControlPipeUsersReadAndWriteButCreateNoInstances) {
  const std::string sddl(pipeSDDL(Access::LocalUsers));
  const std::wstring wide(sddl.begin(), sddl.end());
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(wide.c_str(), SDDL_REVISION_1,
                                                                   &sd, nullptr));
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(sd, &control, &revision));
  // A protected DACL takes no inheritable entries from a parent, so the list stays exactly as
  // written.
  EXPECT_TRUE(control & SE_DACL_PROTECTED);
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
  ASSERT_TRUE(present);
  expectControlPipeMasks(allowedMasks(dacl));
  // Written back as text, the users' entry names no generic right.
  LPWSTR text = nullptr;
  ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(
      sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr));
  std::wstring back(text);
  LocalFree(text);
  // dacl points into this block, so it is freed only after the masks have been checked.
  LocalFree(sd);
  const auto iu = back.find(L";;;IU)");
  ASSERT_NE(iu, std::wstring::npos);
  // Cuts from the entry's opening bracket up to the account: "(A;;0x12019b;;;IU)" would give
  // "(A;;0x12019b".
  const std::wstring entry = back.substr(back.rfind(L'(', iu), iu - back.rfind(L'(', iu));
  EXPECT_EQ(entry.find(L"GW"), std::wstring::npos);
  EXPECT_EQ(entry.find(L"GA"), std::wstring::npos);
  EXPECT_EQ(entry.find(L"FW"), std::wstring::npos);
}

TEST_F(WinPipeTest, LivePipeCarriesTheUsersListAndTakesTheClientsAccess) {
  auto pipe = testPipe("lista");
  start(pipe, echoSession());
  const std::wstring name = L"\\\\.\\pipe\\" + std::wstring(pipe.name.begin(), pipe.name.end());
  // Opening with kClientAccess is itself a check, as the system grants all the requested rights or
  // refuses the open. The read part includes READ_CONTROL, which GetSecurityInfo needs.
  HANDLE h = CreateFileW(name.c_str(), kClientAccess, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD err = GetSecurityInfo(h, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              &dacl, nullptr, &sd);
  // GetSecurityInfo returned its own copy of the descriptor, so dacl stays valid after the close,
  // until sd is freed.
  CloseHandle(h);
  ASSERT_EQ(err, DWORD(ERROR_SUCCESS));
  expectControlPipeMasks(allowedMasks(dacl));
  LocalFree(sd);
}

}  // namespace
}  // namespace tolvo::ipc
