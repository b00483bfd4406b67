#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <cstring>
#include "platform/x11_include.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "clip/clip_share.h"
#include "clip/clipboard.h"
#include "platform/xvfb_env_test.h"

namespace tolvo::clip {
namespace {

using namespace std::chrono_literals;
using platform::testenv::Xvfb;

std::shared_ptr<platform::Clipboard> open() {
  auto c = makeX11Clipboard(Xvfb::get().display(), 0, nullptr);
  EXPECT_TRUE(c) << (c ? "" : c.error().text());
  return c ? *c : nullptr;
}

// Another program on the display, written with plain Xlib: it owns the selection and answers
// UTF8_STRING requests (or, when `silent`, never answers), or asks the owner for a target.
class OtherClient {
 public:
  OtherClient() {
    dpy_ = XOpenDisplay(Xvfb::get().display().c_str());
    win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, 0);
    clipboard_ = XInternAtom(dpy_, "CLIPBOARD", False);
    utf8_ = XInternAtom(dpy_, "UTF8_STRING", False);
  }
  ~OtherClient() {
    stop_ = true;
    if (server_.joinable()) server_.join();
    XCloseDisplay(dpy_);
  }

  void own(std::string text, bool silent) {
    XSetSelectionOwner(dpy_, clipboard_, win_, CurrentTime);
    XSync(dpy_, False);
    server_ = std::thread([this, text = std::move(text), silent] {
      while (!stop_) {
        if (XPending(dpy_) == 0) {
          std::this_thread::sleep_for(5ms);
          continue;
        }
        XEvent ev;
        XNextEvent(dpy_, &ev);
        if (ev.type != SelectionRequest || silent) continue;
        auto& req = ev.xselectionrequest;
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.requestor = req.requestor;
        reply.selection = req.selection;
        reply.target = req.target;
        reply.time = req.time;
        reply.property = None;
        if (req.target == utf8_) {
          XChangeProperty(dpy_, req.requestor, req.property, utf8_, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
          reply.property = req.property;
        }
        XSendEvent(dpy_, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
        XFlush(dpy_);
      }
    });
  }

  // The property the owner wrote for `target` (type and bytes); nullopt without an answer.
  std::optional<std::pair<Atom, std::string>> ask(const char* target) {
    const Atom t = XInternAtom(dpy_, target, False);
    const Atom prop = XInternAtom(dpy_, "PRUEBA", False);
    XConvertSelection(dpy_, clipboard_, t, prop, win_, CurrentTime);
    XFlush(dpy_);
    const auto until = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < until) {
      XEvent ev;
      if (!XCheckTypedWindowEvent(dpy_, win_, SelectionNotify, &ev)) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      if (ev.xselection.property == None) return std::nullopt;
      Atom type;
      int format;
      unsigned long n, after;
      unsigned char* data = nullptr;
      XGetWindowProperty(dpy_, win_, prop, 0, 1 << 20, True, AnyPropertyType, &type, &format, &n,
                         &after, &data);
      std::string bytes(reinterpret_cast<char*>(data),
                        n * (format == 32 ? sizeof(long) : format / 8));
      XFree(data);
      return std::make_pair(type, bytes);
    }
    return std::nullopt;
  }

  Atom atom(const char* name) { return XInternAtom(dpy_, name, False); }

 private:
  Display* dpy_;
  Window win_;
  Atom clipboard_, utf8_;
  std::atomic<bool> stop_{false};
  std::thread server_;
};

TEST(X11Clipboard, TwoClientsCopyAndPasteThroughTheSelection) {
  ASSERT_TRUE(Xvfb::get().ok());
  auto a = open(), b = open();
  ASSERT_TRUE(a && b);
  const auto before = b->seq();
  ASSERT_TRUE(a->setText(std::string("uno\r\ndos\0tres", 13)));
  auto got = b->text();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "uno\ndostres");
  EXPECT_EQ(a->text().value_or("?"), "uno\ndostres");  // its own text, without asking itself

  // A text larger than one request goes in chunks and arrives whole.
  std::string big;
  for (int i = 0; i < 300000; ++i) big += "línea \xF0\x9F\x98\x80 " + std::to_string(i) + "\n";
  ASSERT_GT(big.size(), 4u << 20);
  ASSERT_TRUE(b->setText(big));
  got = a->text();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->size(), (std::size_t{4} << 20) + 4) << "kept up to the sharing limit";
  EXPECT_TRUE(big.starts_with(got->substr(0, got->size() - 8)));

  std::string medium = big.substr(0, 2'000'000);
  ASSERT_TRUE(b->setText(medium));
  got = a->text();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, medium);

  // Every change of owner counts, the same text copied again too.
  std::this_thread::sleep_for(100ms);
  const auto mid = a->seq();
  ASSERT_TRUE(b->setText(medium));
  std::this_thread::sleep_for(200ms);
  EXPECT_GT(a->seq(), mid);
  EXPECT_GT(b->seq(), before);
}

TEST(X11Clipboard, AnswersAnotherProgramAndReadsFromIt) {
  ASSERT_TRUE(Xvfb::get().ok());
  auto ours = open();
  ASSERT_TRUE(ours);
  ASSERT_TRUE(ours->setText("para otro\nprograma"));
  {
    OtherClient other;
    auto targets = other.ask("TARGETS");
    ASSERT_TRUE(targets);
    EXPECT_EQ(targets->first, XA_ATOM);
    std::vector<Atom> atoms(targets->second.size() / sizeof(long));
    std::memcpy(atoms.data(), targets->second.data(), atoms.size() * sizeof(long));
    EXPECT_NE(std::find(atoms.begin(), atoms.end(), other.atom("UTF8_STRING")), atoms.end());
    auto text = other.ask("UTF8_STRING");
    ASSERT_TRUE(text);
    EXPECT_EQ(text->second, "para otro\nprograma");
    EXPECT_FALSE(other.ask("image/png")) << "only text is offered";

    const auto seq = ours->seq();
    other.own("desde otro\r\nprograma \xE2\x82\xAC", false);
    auto got = ours->text();
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, "desde otro\nprograma \xE2\x82\xAC");
    EXPECT_NE(ours->seq(), seq);
  }
  // The other program has gone: the selection has no owner and reads as empty.
  std::this_thread::sleep_for(100ms);
  auto got = ours->text();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "");
}

TEST(X11Clipboard, AnOwnerThatNeverAnswersIsGivenUpOn) {
  ASSERT_TRUE(Xvfb::get().ok());
  auto ours = open();
  ASSERT_TRUE(ours);
  OtherClient other;
  other.own("nunca", true);
  const auto t0 = std::chrono::steady_clock::now();
  auto got = ours->text();
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "el programa que tiene el portapapeles no ha respondido a tiempo");
  EXPECT_LT(took, 5s);
  EXPECT_GE(took, 2s);
}

TEST(X11Clipboard, AWriteForATechnicianIsNotCountedAsALocalChange) {
  ASSERT_TRUE(Xvfb::get().ok());
  auto board = open();
  ASSERT_TRUE(board);
  ClipState state;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(setClipboard(*board, state, "pegado " + std::to_string(i)));
    const auto ignore = state.ignore;
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(board->seq(), ignore) << "a change arrived after the write had finished";
  }
}

TEST(X11Clipboard, ALostDisplayFailsQuicklyAndClosesCleanly) {
  Xvfb own;
  ASSERT_TRUE(own.ok());
  auto c = makeX11Clipboard(own.display(), 0, nullptr);
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->setText("antes"));
  own.stop();
  std::this_thread::sleep_for(200ms);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE((*c)->text());
  EXPECT_FALSE((*c)->setText("después"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
  c->reset();  // the owner thread ends without the server
}

}  // namespace
}  // namespace tolvo::clip
