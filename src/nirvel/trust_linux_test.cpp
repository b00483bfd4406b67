// Who the service believes, tried with real local users: two accounts made for the test, each
// with its own X server, asking the service over its real sockets from processes of their own.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "base/sync.h"
#include "ipc/pipe.h"
#include "ipc/request.h"
#include "ipc/xserver_linux.h"
#include "nirvel/fake_launcher.h"
#include "nirvel/helpers_linux.h"
#include "nirvel/hidden.h"
#include "nirvel/service.h"
#include "nirvel/sessions.h"
#include "nirvel/test_support.h"
#include "platform/xvfb_env_test.h"

namespace tolvo::nirvel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A local account made for the test and removed after it.
class TestUser {
 public:
  // Named after the test process, so that tests running side by side never share an account.
  explicit TestUser(char letter) : name_(fmt::format("tolvo-{}-{}", letter, ::getpid())) {
    if (::getpwnam(name_.c_str()) == nullptr) {
      auto made = hidden("useradd", {"-r", "-M", "-U", "-s", "/usr/sbin/nologin", name_});
      if (!made) error_ = made.error().text();
    }
    if (const passwd* pw = ::getpwnam(name_.c_str())) {
      uid_ = pw->pw_uid;
      gid_ = pw->pw_gid;
    }
  }
  ~TestUser() { (void)hidden("userdel", {name_}); }
  TestUser(const TestUser&) = delete;
  TestUser& operator=(const TestUser&) = delete;

  bool ok() const { return uid_ != 0; }
  const std::string& error() const { return error_; }
  uid_t uid() const { return uid_; }
  // A command prefix that runs what follows as this user.
  std::vector<std::string> runAs() const {
    return {"setpriv", fmt::format("--reuid={}", uid_), fmt::format("--regid={}", gid_),
            "--clear-groups"};
  }

 private:
  std::string name_;
  std::string error_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

uint32_t displayNumber(const std::string& d) {
  return uint32_t(std::stoul(d.substr(1)));
}

// A display number of this test process's own (neither socket file nor lock file there), far
// above the numbers servers choosing their own take first: a user's server cannot replace a
// root-owned socket file that a stopped server left behind, so it is not left to pick one.
std::string ownDisplay() {
  for (uint32_t n = 500 + uint32_t(::getpid() % 100) * 3;; ++n) {
    if (!fs::exists(ipc::xSocketPath(n)) && !fs::exists(fmt::format("/tmp/.X{}-lock", n))) {
      return fmt::format(":{}", n);
    }
  }
}

// What the service sees of a display, for a failure's message.
std::string displayState(uint32_t n) {
  struct stat st {};
  const std::string path = ipc::xSocketPath(n);
  std::string out = ::lstat(path.c_str(), &st) == 0
                        ? fmt::format("{}: dueño {}, modo {:o}", path, st.st_uid, st.st_mode)
                        : path + ": no existe";
  auto server = ipc::xServerOf(n);
  out += server ? fmt::format("; servidor {} de {}", server->pid, server->owner)
                : std::string("; sin servidor de confianza");
  return out;
}

// The client half, run as a process of its own (the service reads a caller's environment as
// the caller was started): asks each command of TOLVO_PRUEBA_PREGUNTAS on the socket named by
// TOLVO_PRUEBA_TUBERIA and writes one line per answer ("-" and the error when there was none).
TEST(TrustClient, Ask) {
  const char* questions = std::getenv("TOLVO_PRUEBA_PREGUNTAS");
  if (questions == nullptr) GTEST_SKIP() << "solo como cliente";
  const char* which = std::getenv("TOLVO_PRUEBA_TUBERIA");
  const ipc::PipeName& pipe =
      which && std::string_view(which) == "sistema" ? ipc::kSystemPipe : ipc::kControlPipe;
  std::ofstream out(std::getenv("TOLVO_PRUEBA_SALIDA"));
  std::stringstream list(questions);
  std::string cmd;
  while (std::getline(list, cmd, ',')) {
    auto r = ipc::exchangeLine(pipe, 3s, fmt::format(R"({{"cmd":"{}"}})", cmd));
    out << (r ? *r : "-" + r.error().text()) << "\n";
  }
}

class TrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "hacen falta root y cuentas de prueba";
    // The callers are other users: they must reach the sockets' folder and write their answers.
    ASSERT_EQ(::chmod(data_.root().c_str(), 0755), 0);
    out_ = fs::path(data_.root()) / "respuestas";
    fs::create_directories(out_);
    ASSERT_EQ(::chmod(out_.c_str(), 0777), 0);
    self_ = fs::read_symlink("/proc/self/exe").string();
  }

  // Runs the client as `prefix` with DISPLAY=`display` and returns its answers.
  std::vector<std::string> ask(const std::vector<std::string>& prefix, const std::string& display,
                               const std::string& questions, const std::string& pipe = "control") {
    auto file = out_ / fmt::format("r{}", counter_++);
    std::vector<std::string> args(prefix.begin() + 1, prefix.end());
    for (std::string a : {std::string("env"), "DISPLAY=" + display, "TOLVO_PRUEBA_PREGUNTAS=" + questions,
                          "TOLVO_PRUEBA_TUBERIA=" + pipe, "TOLVO_PRUEBA_SALIDA=" + file.string(),
                          self_, std::string("--gtest_filter=TrustClient.Ask")}) {
      args.push_back(a);
    }
    auto ran = hidden(prefix[0], args);
    EXPECT_TRUE(ran) << ran.error().text();
    std::vector<std::string> lines;
    std::stringstream in(slurp(file));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  testing::ScopedProgramData data_;
  fs::path out_;
  std::string self_;
  int counter_ = 0;
};

// A caller's session is what the kernel says about it: the displays its user owns. The display
// named in its own environment picks among those and claims nothing else.
TEST_F(TrustTest, ControlSocketCallersActOnlyForTheirOwnDisplays) {
  TestUser a('a'), b('b');
  ASSERT_TRUE(a.ok()) << a.error();
  ASSERT_TRUE(b.ok()) << b.error();
  platform::testenv::Xvfb xa(ownDisplay(), "320x200x24", a.runAs());
  ASSERT_TRUE(xa.ok());
  const uint32_t na = displayNumber(xa.display());

  fs::path dir = fs::path(data_.root()) / "servicio";
  fs::create_directories(dir);
  std::ofstream(dir / "config.json")
      << R"({"server":"consola.example","ports":[443],"deviceId":"d","secret":"s","name":"PC"})";
  testing::FakeSessions sessions;
  sessions.console = na;
  sessions.sessions = {testing::userSession(na, "tolvo-a", true)};
  auto launcher = std::make_shared<testing::FakeLauncher>();
  ServiceSystem sys;
  sys.secureDataDir = [dir]() -> base::Result<std::string> { return dir.string(); };
  sys.configPath = (dir / "config.json").string();
  sys.exePath = "tolvo-nirvel";
  sys.sessions = [&] { return sessions.view().sessions(); };
  sys.launcher = launcher;
  sys.sessionView = sessions.view();
  sys.connLog = std::make_shared<ConnectionLog>(dir / "conexiones.log");
  Service svc("0.10.55", base::discardLogger(), std::move(sys), [](std::stop_token st, Service&) {
    base::Signal never;
    never.wait(st);
  });
  std::promise<void> up;
  auto running = std::async(std::launch::async, [&] {
    bool told = false;
    int code = svc.Execute([&](ServiceState st, bool) {
      if (st == ServiceState::Running && !told) {
        told = true;
        up.set_value();
      }
    });
    if (!told) up.set_value();
    return code;
  });
  ASSERT_EQ(up.get_future().wait_for(5s), std::future_status::ready);
  struct StopAtEnd {
    Service& svc;
    std::future<int>& running;
    ~StopAtEnd() {
      svc.control(Control::Stop);
      running.wait();
    }
  } stopAtEnd{svc, running};
  for (int i = 0; i < 200 && !fs::exists(ipc::pipePath(ipc::kControlPipe)); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(svc.hookConnect("sA", "t", "Ana", int(na)));
  testing::FakeProcess* helperA = launcher->waitStarted(0);
  ASSERT_NE(helperA, nullptr);
  const std::string withAna = R"({"ok":true,"techs":["Ana"],"name":"PC"})";
  const std::string noTechs = R"({"ok":true,"name":"PC"})";

  // B owns no display yet: there is no session to answer for.
  auto none = ask(b.runAs(), xa.display(), "estado");
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].rfind("-", 0), 0u) << none[0];

  // With a display of its own, B naming A's display still acts for its own only.
  platform::testenv::Xvfb xb(ownDisplay(), "320x200x24", b.runAs());
  ASSERT_TRUE(xb.ok());
  auto fromB = ask(b.runAs(), xa.display(), "estado,desconectar,estado");
  EXPECT_EQ(fromB, (std::vector<std::string>{noTechs, R"({"ok":true})", noTechs}));
  EXPECT_TRUE(helperA->written().empty());

  // A is answered for its display whatever its environment says, and ends its technician.
  auto fromA = ask(a.runAs(), xb.display(), "estado");
  EXPECT_EQ(fromA, (std::vector<std::string>{withAna}));
  auto endA = ask(a.runAs(), xa.display(), "desconectar");
  EXPECT_EQ(endA, (std::vector<std::string>{R"({"ok":true})"}));
  EXPECT_TRUE(helperA->waitWritten("desconectar", 2s));
}

// The system socket answers the helpers the service started, for the session they were started
// in, and no other process of the same user.
TEST_F(TrustTest, SystemSocketAnswersOnlyTheServicesOwnHelpers) {
  TestUser a('a');
  ASSERT_TRUE(a.ok()) << a.error();
  platform::testenv::Xvfb xa(ownDisplay(), "320x200x24", a.runAs());
  ASSERT_TRUE(xa.ok());
  const uint32_t na = displayNumber(xa.display());

  auto deps = systemLaunchDeps();
  deps.consoleFacts = {};
  deps.openLog = {};
  auto pids = deps.pids;
  auto launcher = makeLinuxLauncher(std::move(deps));
  std::jthread server([pids](std::stop_token st) {
    ipc::serveLinesWith(
        ipc::kSystemPipe,
        [](std::string_view line, int session) -> std::optional<std::string> {
          return fmt::format("{}@{}", line, session);
        },
        st, [](const std::string&) {}, systemSocketRule(pids));
  });
  for (int i = 0; i < 200 && !fs::exists(ipc::pipePath(ipc::kSystemPipe)); ++i) {
    std::this_thread::sleep_for(10ms);
  }

  // Started by the service: runs as the display's owner and is answered for its display,
  // whatever display its environment names.
  auto file = out_ / "ayudante";
  auto helper = launcher->start(LaunchSpec{
      "/usr/bin/env",
      {"DISPLAY=:999", "ProgramData=" + data_.root(), "TOLVO_PRUEBA_PREGUNTAS=sas", "TOLVO_PRUEBA_TUBERIA=sistema",
       "TOLVO_PRUEBA_SALIDA=" + file.string(), self_, "--gtest_filter=TrustClient.Ask"},
      na});
  ASSERT_TRUE(helper) << helper.error().text();
  (*helper)->closeInput();
  auto code = (*helper)->wait({});
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(slurp(file), fmt::format("{{\"cmd\":\"sas\"}}@{}\n", na));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, a.uid());

  // The same user, not started by the service: no answer.
  auto other = ask(a.runAs(), xa.display(), "sas", "sistema");
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0].rfind("-", 0), 0u) << other[0];
}

// What a service thread holds when it starts a program: descriptors it never meant to share and
// the signal mask of its signal thread, with SIGPIPE ignored. None of it reaches the program.
class DirtyParent {
 public:
  DirtyParent() {
    leaked_ = ::open("/dev/null", O_RDONLY);  // no close-on-exec, on purpose
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair_) != 0) pair_[0] = pair_[1] = -1;
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &block, &oldMask_);
    oldPipe_ = ::signal(SIGPIPE, SIG_IGN);
    oldHup_ = ::signal(SIGHUP, SIG_IGN);
  }
  ~DirtyParent() {
    ::signal(SIGHUP, oldHup_);
    ::signal(SIGPIPE, oldPipe_);
    ::pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
    for (int fd : {leaked_, pair_[0], pair_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }

 private:
  int leaked_ = -1;
  int pair_[2] = {-1, -1};
  sigset_t oldMask_{};
  sighandler_t oldPipe_ = SIG_DFL;
  sighandler_t oldHup_ = SIG_DFL;
};

// The shell's own descriptors and signal state, written to `file` once complete. The
// descriptors are listed by a command it forks (a pipeline or a redirection of one command would
// show the shell's own pipe ends or saved descriptors); the signal state is read by the shell
// itself before that, because a shell blocks every signal for a moment while it forks and waits,
// and a child reading it then sees that moment rather than what the shell was started with.
std::vector<std::string> reportArgs(const fs::path& file) {
  return {"-c", fmt::format("exec > {0}.tmp; while read -r k v; do case $k in SigBlk:|SigIgn:) "
                            "sig=\"$sig$k\\t$v\\n\";; esac; done < /proc/$$/status; "
                            "ls /proc/$$/fd; printf '%b' \"$sig\"; mv {0}.tmp {0}",
                            file.string())};
}

std::string waitFor(const fs::path& file) {
  for (int i = 0; i < 500 && !fs::exists(file); ++i) std::this_thread::sleep_for(10ms);
  return slurp(file);
}

TEST_F(TrustTest, ChildrenStartWithTheStandardDescriptorsOnlyAndNoSignalBlockedOrIgnored) {
  TestUser a('a');
  ASSERT_TRUE(a.ok()) << a.error();
  platform::testenv::Xvfb xa(ownDisplay(), "320x200x24", a.runAs());
  ASSERT_TRUE(xa.ok());
  const uint32_t na = displayNumber(xa.display());
  auto deps = systemLaunchDeps();
  deps.consoleFacts = {};
  deps.openLog = {};
  auto launcher = makeLinuxLauncher(std::move(deps));

  const std::string clean =
      "0\n1\n2\nSigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n";
  DirtyParent dirty;
  {
    auto f = out_ / "oculto";
    auto st = hidden("/bin/sh", reportArgs(f));
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(waitFor(f), clean) << "hidden";
  }
  {
    auto f = out_ / "esperando";
    auto st = RunAsUserWait(na, "sh", 5s, reportArgs(f));
    ASSERT_TRUE(st) << st.error().text() << "\n" << displayState(na);
    EXPECT_EQ(waitFor(f), clean) << "RunAsUserWait";
  }
  {
    auto f = out_ / "lanzado";
    auto st = LaunchAsUser(na, "sh", reportArgs(f));
    ASSERT_TRUE(st) << st.error().text() << "\n" << displayState(na);
    EXPECT_EQ(waitFor(f), clean) << "LaunchAsUser";
  }
  {
    auto f = out_ / "ayudante";
    auto helper = launcher->start(LaunchSpec{"/bin/sh", reportArgs(f), na});
    ASSERT_TRUE(helper) << helper.error().text();
    EXPECT_EQ(waitFor(f), clean) << "helper";
    (*helper)->closeInput();
    EXPECT_TRUE((*helper)->wait({}));
  }
}

}  // namespace
}  // namespace tolvo::nirvel
