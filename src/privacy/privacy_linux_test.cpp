// The X11 privacy service on a private Xvfb: the server's own keyboard and mouse stand for the
// physical devices, XTEST for the technician.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "platform/x11_handle.h"
#include "platform/x11_include.h"
#include "platform/xvfb_env_test.h"
#include "privacy/fake_privacy.h"
#include "privacy/priv_state.h"
#include "privacy/privacy_x11.h"

extern char** environ;

namespace tolvo::privacy {
namespace {

using namespace std::chrono_literals;
using platform::testenv::Xvfb;
namespace x11 = platform::x11;

struct Dev {
  int id, use, attachment;
  std::string name;
  friend bool operator==(const Dev&, const Dev&) = default;
};

std::vector<Dev> devices(Display* dpy) {
  std::vector<Dev> out;
  int n = 0;
  XIDeviceInfo* list = XIQueryDevice(dpy, XIAllDevices, &n);
  for (int i = 0; i < n; ++i) {
    out.push_back({list[i].deviceid, list[i].use, list[i].attachment, list[i].name});
  }
  XIFreeDeviceInfo(list);
  return out;
}

bool isPhysicalSlave(const Dev& d) {
  return (d.use == XISlavePointer || d.use == XISlaveKeyboard || d.use == XIFloatingSlave) &&
         d.name.find("XTEST") == std::string::npos;
}

template <typename F>
bool eventually(F f, std::chrono::milliseconds limit = 3s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(10ms)) {
    if (f()) return true;
  }
  return f();
}

class X11PrivacyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("TOLVO_PRIV_CHILD")) GTEST_SKIP() << "the child's own test runs";
    auto& x = Xvfb::get();
    ASSERT_TRUE(x.ok()) << "no Xvfb";
    display = x.display();
    auto c = x11::Connection::open(display);
    ASSERT_TRUE(c);
    conn = std::move(*c);
    before = devices(conn->get());
    record = std::filesystem::path(::testing::TempDir()) /
             ("priv-" + std::to_string(getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".json");
    std::filesystem::remove(record);
  }
  void TearDown() override {
    if (conn) {
      EXPECT_EQ(devices(conn->get()), before) << "the devices were not put back";
    }
    std::filesystem::remove(record);
  }
  std::shared_ptr<X11Privacy> open(bool escapeFromXTest = false) {
    auto p = X11Privacy::open(
        nullptr, {.display = display, .record = record, .escapeFromXTest = escapeFromXTest});
    EXPECT_TRUE(p) << (p ? "" : p.error().text());
    return p ? *p : nullptr;
  }
  std::vector<Dev> now() { return devices(conn->get()); }

  std::string display;
  std::unique_ptr<x11::Connection> conn;
  std::vector<Dev> before;
  std::filesystem::path record;
};

TEST_F(X11PrivacyTest, BlockFloatsThePhysicalDevicesOnlyAndReleaseRestoresThem) {
  const auto physical = std::ranges::count_if(before, isPhysicalSlave);
  ASSERT_GT(physical, 0) << "this Xvfb has no keyboard or mouse of its own";
  auto p = open();
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->apply(true, false));
  for (const auto& d : now()) {
    if (isPhysicalSlave(d)) {
      EXPECT_EQ(d.use, XIFloatingSlave) << d.name;
    } else if (d.use != XIMasterPointer && d.use != XIMasterKeyboard) {
      EXPECT_NE(d.use, XIFloatingSlave) << d.name << " (the technician's path)";
    }
  }
  EXPECT_EQ(p->floated().size(), size_t(physical));
  EXPECT_TRUE(std::filesystem::exists(record));
  // Asking again floats nothing more and changes nothing.
  ASSERT_TRUE(p->apply(true, false));
  EXPECT_EQ(p->floated().size(), size_t(physical));

  ASSERT_TRUE(p->apply(false, false));
  EXPECT_EQ(now(), before);
  EXPECT_TRUE(p->floated().empty());
  std::this_thread::sleep_for(300ms);  // the hierarchy events of the release have been seen
  EXPECT_EQ(now(), before);
  EXPECT_FALSE(std::filesystem::exists(record));
}

TEST_F(X11PrivacyTest, TheBlackScreenIsNotAvailableAndTheRequestFallsBackToBlockOnly) {
  auto p = open();
  ASSERT_TRUE(p);
  auto st = p->apply(true, true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), kNoBlackX11);
  EXPECT_EQ(now(), before);  // a refused request changes nothing

  auto state = PrivState::make(p, nullptr, nullptr, "");
  int peer = 0;
  EXPECT_EQ(state->setPrivacy(&peer, nullptr, true, true),
            privacyMessage({true, false}, std::string(kNoBlackX11)));
  EXPECT_FALSE(p->floated().empty());
  state->releasePrivacy(&peer);
  EXPECT_EQ(now(), before);
}

TEST_F(X11PrivacyTest, InjectedKeysStillReachAWindowWhileBlocked) {
  Display* dpy = conn->get();
  Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 200, 200, 0, 0, 0);
  XSelectInput(dpy, w, KeyPressMask | ExposureMask);
  XMapRaised(dpy, w);
  XSync(dpy, False);
  XSetInputFocus(dpy, w, RevertToParent, CurrentTime);
  XSync(dpy, False);
  auto p = open();
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->apply(true, false));
  const KeyCode a = XKeysymToKeycode(dpy, XK_a);
  XTestFakeKeyEvent(dpy, a, True, CurrentTime);
  XTestFakeKeyEvent(dpy, a, False, CurrentTime);
  XSync(dpy, False);
  bool got = eventually([&] {
    XEvent e;
    while (XCheckTypedWindowEvent(dpy, w, KeyPress, &e)) {
      if (e.xkey.keycode == a) return true;
    }
    return false;
  });
  EXPECT_TRUE(got);
  ASSERT_TRUE(p->apply(false, false));
  XDestroyWindow(dpy, w);
  XSync(dpy, False);
}

TEST_F(X11PrivacyTest, TheEscapeCombinationOncePerPressOfEndAndOnlyWhileBlocked) {
  auto p = open(true);
  ASSERT_TRUE(p);
  std::atomic<int> escapes{0};
  p->setEscape([&] { ++escapes; });
  Display* dpy = conn->get();
  auto tap = [&](std::initializer_list<KeySym> held, KeySym key, int times = 1) {
    for (KeySym s : held) XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, s), True, CurrentTime);
    for (int i = 0; i < times; ++i) {
      XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, key), True, CurrentTime);
      XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, key), False, CurrentTime);
    }
    for (KeySym s : held) XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, s), False, CurrentTime);
    XSync(dpy, False);
  };
  tap({XK_Control_L, XK_Alt_L}, XK_End);  // not blocking: nothing
  ASSERT_TRUE(p->apply(true, false));
  tap({}, XK_End);
  tap({XK_Control_L}, XK_End);
  tap({XK_Alt_L}, XK_End);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(escapes.load(), 0);
  tap({XK_Control_L, XK_Alt_L}, XK_End);
  EXPECT_TRUE(eventually([&] { return escapes.load() == 1; }));
  tap({XK_Control_R, XK_Alt_L}, XK_End, 2);
  EXPECT_TRUE(eventually([&] { return escapes.load() == 3; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(escapes.load(), 3);
  ASSERT_TRUE(p->apply(false, false));
}

// Run by the test below as a separate process: blocks, says so, and waits to be killed.
TEST(X11PrivacyChild, HoldsPrivacyUntilKilled) {
  const char* rec = std::getenv("TOLVO_PRIV_CHILD");
  if (!rec) GTEST_SKIP() << "only as the child of KilledHelperIsUndoneByTheNextOne";
  auto p = X11Privacy::open(nullptr, {.display = std::getenv("DISPLAY"), .record = rec});
  ASSERT_TRUE(p);
  ASSERT_TRUE((*p)->apply(true, false));
  std::printf("BLOCKED %zu\n", (*p)->floated().size());
  std::fflush(stdout);
  for (;;) pause();
}

TEST_F(X11PrivacyTest, KilledHelperIsUndoneByTheNextOne) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (!std::string_view(*e).starts_with("DISPLAY=")) env.emplace_back(*e);
  }
  env.push_back("DISPLAY=" + display);
  env.push_back("TOLVO_PRIV_CHILD=" + record.string());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::string filter = "--gtest_filter=X11PrivacyChild.*";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, self.c_str(), &fa, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  std::string text;
  char c;
  while (!text.contains("BLOCKED") && read(out[0], &c, 1) == 1) text += c;
  while (read(out[0], &c, 1) == 1 && c != '\n') text += c;
  close(out[0]);
  ASSERT_TRUE(text.contains("BLOCKED")) << text;
  EXPECT_NE(now(), before);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_NE(now(), before);  // nobody put them back

  auto p = open();  // the next helper
  ASSERT_TRUE(p);
  EXPECT_EQ(now(), before);
  EXPECT_FALSE(std::filesystem::exists(record));
}

TEST_F(X11PrivacyTest, ARecordOfAnotherUserOrUnreadableIsNotTrusted) {
  { std::ofstream(record) << "not json"; }
  auto p = open();
  ASSERT_TRUE(p);
  EXPECT_EQ(now(), before);
  EXPECT_FALSE(std::filesystem::exists(record));
}

}  // namespace
}  // namespace tolvo::privacy
