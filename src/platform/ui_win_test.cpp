// The session, chat and feedback windows under a real window system: what reaches the screen,
// what the buttons and keys do, and what the engine's callbacks receive.
#include "platform/ui_win.h"

#include <gtest/gtest.h>
#include <richedit.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "platform/drawkit_win.h"
#include "platform/feedback_win.h"
#include "platform/win_handle_win.h"

namespace tolvo::platform {
namespace {

using namespace std::chrono_literals;
using ui::Colour;

// Polls `done` from the test's thread while the window thread works.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  // The condition is tested before the clock, so one that already holds returns at once, and one
  // that comes true during the last sleep still counts.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A part of the screen as 0xRRGGBB pixels.
struct Shot {
  // The pixels lie row by row from the top, w * h of them. A failed grab leaves the sizes at 0 and
  // px empty.
  int w = 0, h = 0;
  std::vector<std::uint32_t> px;
  Colour at(int x, int y) const {
    // A point outside gives a value with its top byte set, which no masked pixel can equal, so a
    // failed grab matches no colour at all.
    if (x < 0 || y < 0 || x >= w || y >= h) return 0xFFFFFFFF;
    return px[static_cast<std::size_t>(y) * w + x] & 0xFFFFFF;
  }
  // x1 is exclusive, as are the right and bottom edges of the RECT that has() takes.
  bool rowHas(int y, int x0, int x1, Colour c) const {
    for (int x = x0; x < x1; ++x) {
      if (at(x, y) == c) return true;
    }
    return false;
  }
  bool has(RECT r, Colour c) const {
    for (int y = r.top; y < r.bottom; ++y) {
      if (rowHas(y, r.left, r.right, c)) return true;
    }
    return false;
  }
};

// What the screen shows of `r` (screen coordinates): the test sees what the user would.
Shot grab(RECT r) {
  Shot s;
  s.w = r.right - r.left;
  s.h = r.bottom - r.top;
  // The device context of the null window covers the whole screen, so anything lying over the
  // window under test is captured as well.
  win::WindowDC screen(nullptr);
  win::MemDC mem(::CreateCompatibleDC(screen.get()));
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = s.w;
  // A negative height asks for a top-down bitmap, so the first row in memory is the top one, as
  // Shot::at expects.
  bi.bmiHeader.biHeight = -s.h;
  bi.bmiHeader.biPlanes = 1;
  // With 32 bits and no compression each pixel is one 0x00RRGGBB word, the same layout as Colour.
  // The top byte carries no meaning, which is why at() masks it.
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  win::Bitmap bmp(::CreateDIBSection(mem.get(), &bi, DIB_RGB_COLORS, &bits, nullptr, 0));
  if (!bmp || !bits) return {};
  {
    // The inner scope takes the bitmap out of the device context again before its memory is read.
    win::Selection sel(mem.get(), bmp.get());
    ::BitBlt(mem.get(), 0, 0, s.w, s.h, screen.get(), r.left, r.top, SRCCOPY);
  }
  ::GdiFlush();
  // GDI may batch its drawing, so these bits are complete only after the flush above.
  const auto* p = static_cast<const std::uint32_t*>(bits);
  s.px.assign(p, p + static_cast<std::size_t>(s.w) * s.h);
  return s;
}

// Converts the client area's origin to screen coordinates; coordinates in the resulting Shot are
// therefore client coordinates of `h`.
Shot grabClient(HWND h) {
  RECT rc{};
  ::GetClientRect(h, &rc);
  POINT o{0, 0};
  ::ClientToScreen(h, &o);
  return grab({o.x, o.y, o.x + rc.right, o.y + rc.bottom});
}

// Keeps a picture of a window's client area for the documentation when TOLVO_SCREENS_DIR is
// set (without a window manager there is no frame to show).
void keepPicture(HWND h, const char* name) {
  // Does nothing when the variable is unset or empty, and a failed grab is passed over, so no
  // test's result depends on the pictures.
  const char* dir = std::getenv("TOLVO_SCREENS_DIR");
  if (!dir || !*dir) return;
  const Shot s = grabClient(h);
  if (s.px.empty()) return;
  BITMAPFILEHEADER fh{};
  BITMAPINFOHEADER ih{};
  ih.biSize = sizeof ih;
  ih.biWidth = s.w;
  ih.biHeight = s.h;  // bottom-up, the form every reader takes
  ih.biPlanes = 1;
  ih.biBitCount = 24;  // no alpha byte for a reader to take as transparency
  ih.biCompression = BI_RGB;
  // Rows of a bitmap file are padded to a multiple of 4 bytes: 460 pixels take 1380 bytes and need
  // no padding, while 690 pixels take 2070 and are padded to 2072.
  const int stride = (s.w * 3 + 3) & ~3;
  fh.bfType = 0x4D42;
  fh.bfOffBits = sizeof fh + sizeof ih;
  fh.bfSize = fh.bfOffBits + static_cast<DWORD>(stride * s.h);
  std::ofstream out(std::string(dir) + "/" + name + ".bmp", std::ios::binary);
  out.write(reinterpret_cast<const char*>(&fh), sizeof fh);
  out.write(reinterpret_cast<const char*>(&ih), sizeof ih);
  std::string row(static_cast<std::size_t>(stride), '\0');
  // The file wants its bottom row first and the Shot has its top row first, so the rows are walked
  // backwards. The padding at the end of a row keeps the zeros it was created with.
  for (int y = s.h - 1; y >= 0; --y) {
    for (int x = 0; x < s.w; ++x) {
      const Colour c = s.at(x, y);
      // The file stores blue, green and red in that order.
      row[x * 3] = static_cast<char>(c & 0xFF);
      row[x * 3 + 1] = static_cast<char>((c >> 8) & 0xFF);
      row[x * 3 + 2] = static_cast<char>((c >> 16) & 0xFF);
    }
    out.write(row.data(), stride);
  }
}

// GetWindowRect answers in screen coordinates. Mapping both corners into the parent's client area
// makes the result usable as an index into grabClient(parent).
RECT childRect(HWND parent, HWND child) {
  RECT r{};
  ::GetWindowRect(child, &r);
  ::MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&r), 2);
  return r;
}

// GetFocus would only tell about the calling thread, so the window thread's state is asked for
// instead. Null means that the query failed or that nothing has the focus.
HWND focusOf(HWND anyWindowOfThread) {
  GUITHREADINFO gti{};
  gti.cbSize = sizeof gti;
  if (!::GetGUIThreadInfo(::GetWindowThreadProcessId(anyWindowOfThread, nullptr), &gti)) {
    return nullptr;
  }
  return gti.hwndFocus;
}

// Edit controls keep line breaks as "\r\n"; without the "\r" one expected text serves both kinds
// of conversation control.
std::wstring stripCr(std::wstring s) {
  std::erase(s, L'\r');
  return s;
}

// The message box a window thread shows with `owner` as its owner.
HWND ownedDialog(HWND owner) {
  // The enumeration callback cannot capture anything, so the owner goes in and the result comes
  // out through this struct. A null owner finds a dialog that has none.
  struct Find {
    HWND owner, found;
  } f{owner, nullptr};
  ::EnumWindows(
      [](HWND h, LPARAM lp) -> BOOL {
        auto* f = reinterpret_cast<Find*>(lp);
        wchar_t cls[16] = {};
        ::GetClassNameW(h, cls, 16);
        // "#32770" is the window class of the system's dialogs, message boxes included. Returning
        // FALSE on a match ends the enumeration.
        if (std::wstring_view(cls) == L"#32770" && ::GetWindow(h, GW_OWNER) == f->owner &&
            ::IsWindowVisible(h)) {
          f->found = h;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&f));
  return f.found;
}

std::wstring dialogText(HWND dlg) {
  // Joins the text of each direct child, button captions included, so callers search in the result
  // instead of comparing all of it.
  std::wstring all;
  for (HWND c = ::GetWindow(dlg, GW_CHILD); c; c = ::GetWindow(c, GW_HWNDNEXT)) {
    all += ui::windowText(c);
    all += L"\n";
  }
  return all;
}

// Records what the engine's callbacks receive. The callbacks keep a pointer to this object and run
// on the window's tasks, so it has to outlive the WinUI it was given to.
struct Events {
  std::atomic<int> ends{0};
  // The engine takes this long over the next chat line given to it.
  std::atomic<int> nextChatMs{0};
  std::mutex mu;
  std::vector<std::filesystem::path> opened;  // guarded by mu
  std::vector<std::string> chats;             // guarded by mu

  UIEvents make() {
    UIEvents ev;
    ev.onEnd = [this] { ++ends; };
    ev.onOpenFolder = [this](const std::filesystem::path& p) {
      std::lock_guard lock(mu);
      opened.push_back(p);
    };
    ev.onChat = [this](const std::string& t) {
      // exchange(0) uses the delay up, so only one line is slow. The sleep comes before the lock,
      // so chatsSeen() can still look in meanwhile.
      std::this_thread::sleep_for(std::chrono::milliseconds(nextChatMs.exchange(0)));
      std::lock_guard lock(mu);
      chats.push_back(t);
    };
    return ev;
  }
  std::vector<std::string> chatsSeen() {
    std::lock_guard lock(mu);
    return chats;
  }
  std::size_t openedCount() {
    std::lock_guard lock(mu);
    return opened.size();
  }
};

class SessionWindow : public ::testing::Test {
 protected:
  // Each test begins with a window that is not only created but painted, since the checks read
  // real pixels.
  void SetUp() override {
    ::SetCursorPos(0, 0);  // no button hovered
    ui_ = std::make_unique<WinUI>(base::discardLogger(), opts_);
    ui_->run("Ana López", ev_.make());
    hwnd_ = ui_->sessionWindow();
    ASSERT_NE(hwnd_, nullptr);
    ASSERT_TRUE(eventually([&] { return painted(); })) << "the session window never showed";
  }
  // Runs after a failed SetUp too, hence the test of ui_. close() only posts, so waitClosed() is
  // needed to see the window thread end.
  void TearDown() override {
    if (ui_) {
      ui_->close();
      ui_->waitClosed();
    }
  }

  // The line closing the header band is drawn by paintMain alone; at 96 DPI it is row 51.
  bool painted() {
    const Shot s = grabClient(hwnd_);
    return s.at(2, ui::dpiScale(52) - 1) == ui::kLine;
  }
  // Waits until the screen shows what `check` wants of the client area.
  bool shows(const std::function<bool(const Shot&)>& check) {
    // Takes a new picture for each attempt, since a status change reaches the screen only after
    // the window thread has handled the posted repaint.
    return eventually([&] { return check(grabClient(hwnd_)); });
  }
  int clientWidth() {
    RECT rc{};
    ::GetClientRect(hwnd_, &rc);
    return rc.right;
  }

  WinUIOptions opts_;
  // Declared before ui_, so that ui_ is destroyed first and joins the tasks that still write here.
  Events ev_;
  std::unique_ptr<WinUI> ui_;
  HWND hwnd_ = nullptr;
};

TEST_F(SessionWindow, HeaderBandPlacementAndMinimumWidth) {
  // The pixel positions below are written out for 96 DPI; under any other setting they would fail
  // in confusing ways, so the test stops here.
  ASSERT_EQ(ui::systemDpi(), 96) << "the prefix is expected at 96 DPI";
  const Shot s = grabClient(hwnd_);
  EXPECT_EQ(s.w, 460);
  // Left of the logo and right of the pills the band is plain: white down to row 50, the
  // line on row 51, the window's background below.
  for (int x : {4, s.w - 4}) {
    for (int y = 0; y < 51; ++y) ASSERT_EQ(s.at(x, y), ui::kWhite) << x << "," << y;
    EXPECT_EQ(s.at(x, 51), ui::kLine) << x;
    EXPECT_EQ(s.at(x, 52), ui::kWindowBg) << x;
  }
  // The logo mark's tile.
  EXPECT_EQ(s.at(18 + 2, 26), ui::kBlue);

  RECT work{};
  ASSERT_TRUE(::SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0));
  RECT wr{};
  ::GetWindowRect(hwnd_, &wr);
  // The window sits 16 pixels in from the bottom right corner of the work area, which leaves the
  // taskbar out.
  EXPECT_EQ(wr.right, work.right - 16);
  EXPECT_EQ(wr.bottom, work.bottom - 16);
  EXPECT_TRUE(::GetWindowLongW(hwnd_, GWL_EXSTYLE) & WS_EX_TOPMOST);

  // The danger button.
  HWND end = ::GetDlgItem(hwnd_, kIdEnd);
  ASSERT_NE(end, nullptr);
  const RECT er = childRect(hwnd_, end);
  EXPECT_EQ(er.right, s.w - 18);
  // Six pixels in from the left edge and at half height is past the outline and short of the
  // label, so the sample is pure fill.
  EXPECT_EQ(s.at(er.left + 6, (er.top + er.bottom) / 2), ui::kDanger);
  EXPECT_EQ(ui::windowText(end), L"Desconectar al técnico");
  keepPicture(hwnd_, "session-window");
}

TEST_F(SessionWindow, StatusPillFollowsTheStatusText) {
  struct Case {
    const char* status;
    ui::Pill want;
  } cases[] = {
      {"Conexión inestable, reintentando…", {"Conectando", 0x9A5600, 0xFFF4E0}},
      {"Ana López ha salido de la sesión.", {"Sesión terminada", 0x56697F, 0xEEF3F9}},
      {"Ana López está viendo tu pantalla", {"En sesión", 0x1E7F4F, 0xE3F4EB}},
  };
  // Once the wanted pill is up, the other two backgrounds must be gone from the whole header,
  // which shows that the earlier pill was painted over.
  const Colour allBgs[] = {0xFFF4E0, 0xEEF3F9, 0xE3F4EB};
  for (const Case& c : cases) {
    ui_->setStatus(c.status);
    // The pill ends at the 18-pixel margin: with a client width of 460, right is 442 and the
    // background is sampled at 438.
    const int right = clientWidth() - 18, mid = 26;
    EXPECT_TRUE(shows([&](const Shot& s) {
      // Inside the pill's right end, and the dot somewhere along its middle row.
      return s.at(right - 4, mid) == c.want.bg && s.rowHas(mid, s.w / 2, right, c.want.text);
    })) << c.status;
    const Shot s = grabClient(hwnd_);
    for (Colour other : allBgs) {
      if (other != c.want.bg) {
        EXPECT_FALSE(s.has({0, 0, s.w, 52}, other)) << c.status;
      }
    }
  }
}

TEST_F(SessionWindow, RecordingPillFromStartedUntilEnded) {
  const RECT header{0, 0, clientWidth(), 51};
  // The recording pill is recognised by its background, looked for in the 51 header rows above the
  // line.
  auto recording = [&](const Shot& s) { return s.has(header, 0xFDECEA); };
  auto notRecording = [&](const Shot& s) { return !s.has(header, 0xFDECEA); };
  EXPECT_TRUE(shows(notRecording));
  ui_->setStatus("● Esta sesión se está grabando");
  EXPECT_TRUE(shows(recording));
  EXPECT_TRUE(grabClient(hwnd_).has(header, ui::kDanger)) << "the pill's dot and label";
  keepPicture(hwnd_, "session-window-recording");
  // A status that says neither leaves it on; the marker is matched with its case.
  ui_->setStatus("Conexión inestable, reintentando…");
  ui_->setStatus("LA GRABACIÓN DE LA SESIÓN HA TERMINADO.");
  // The screen already shows the pill, so the check below would pass at once; the pause gives the
  // two posted repaints time to be handled first.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(shows(recording));
  ui_->setStatus("La grabación de la sesión ha terminado.");
  EXPECT_TRUE(shows(notRecording));
}

TEST_F(SessionWindow, FolderButtonHiddenUntilAFileArrives) {
  HWND folder = ::GetDlgItem(hwnd_, kIdFolder);
  ASSERT_NE(folder, nullptr);
  EXPECT_FALSE(::IsWindowVisible(folder));
  const RECT fr = childRect(hwnd_, folder);
  const int x = fr.left + 6, y = (fr.top + fr.bottom) / 2;
  // The hidden button's place is reserved in the layout and shows plain background until a file
  // arrives.
  EXPECT_EQ(grabClient(hwnd_).at(x, y), ui::kWindowBg);

  // A click with no file yet does nothing.
  ::SendMessageW(hwnd_, WM_COMMAND, MAKEWPARAM(kIdFolder, BN_CLICKED),
                 reinterpret_cast<LPARAM>(folder));
  // The callback would come from a task on another thread, so its absence can only be judged after
  // a while.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(ev_.openedCount(), 0u);

  const std::filesystem::path file = L"C:\\Users\\ana\\Downloads\\informe.pdf";
  ui_->fileSaved(file);
  EXPECT_TRUE(eventually([&] { return ::IsWindowVisible(folder) != FALSE; }));
  EXPECT_TRUE(shows([&](const Shot& s) { return s.at(x, y) == ui::kWhite; }));
  EXPECT_EQ(ui::windowText(folder), L"Abrir carpeta");
  ::SendMessageW(hwnd_, WM_COMMAND, MAKEWPARAM(kIdFolder, BN_CLICKED),
                 reinterpret_cast<LPARAM>(folder));
  // SendMessageW returns once the window thread has handled the click, but the callback runs in a
  // task and is polled for. Exactly 1 also confirms that the earlier click left nothing pending.
  ASSERT_TRUE(eventually([&] { return ev_.openedCount() == 1; }));
  std::lock_guard lock(ev_.mu);
  EXPECT_EQ(ev_.opened[0], file);
}

// Answers "no" and then "yes" to the question that WM_CLOSE raises. In both cases the window has
// to stay, and only "yes" tells the engine to end the session.
TEST_F(SessionWindow, CloseRequestAsksAndOnlyCloseTakesTheWindowAway) {
  struct Step {
    int answer;
    int endsAfter;
  } steps[] = {{IDNO, 0}, {IDYES, 1}};
  for (const Step& st : steps) {
    ::PostMessageW(hwnd_, WM_CLOSE, 0, 0);
    // WM_CLOSE was posted and not sent: its handler returns only when the question is answered,
    // and this same thread has to answer it.
    HWND dlg = nullptr;
    ASSERT_TRUE(eventually([&] { return (dlg = ownedDialog(hwnd_)) != nullptr; }));
    EXPECT_NE(dialogText(dlg).find(L"Al cerrar se desconectará al técnico.\n\n¿Deseas "
                                   L"desconectarlo?"),
              std::wstring::npos)
        << base::narrow(dialogText(dlg));
    EXPECT_EQ(ui::windowText(dlg), ui::kBrandTitle);
    ::PostMessageW(dlg, WM_COMMAND, MAKEWPARAM(st.answer, BN_CLICKED), 0);
    ASSERT_TRUE(eventually([&] { return !::IsWindow(dlg); }));
    if (st.endsAfter > 0) {
      EXPECT_TRUE(eventually([&] { return ev_.ends == st.endsAfter; }));
    }
    // Leaves time for a call too many: after "no" the count must still be 0, after "yes" exactly
    // 1.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(ev_.ends, st.endsAfter) << "answer " << st.answer;
    EXPECT_TRUE(::IsWindow(hwnd_)) << "the window stays until the engine closes it";
  }
  ui_->close();
  EXPECT_TRUE(eventually([&] { return !::IsWindow(hwnd_); }));
  ui_->waitClosed();
  EXPECT_EQ(ui_->sessionWindow(), nullptr);
  // The engine's own close() does not report an end: the single one is from the "yes" above.
  EXPECT_EQ(ev_.ends, 1);
}

TEST_F(SessionWindow, DisconnectButtonEndsTheSession) {
  HWND end = ::GetDlgItem(hwnd_, kIdEnd);
  ::SendMessageW(hwnd_, WM_COMMAND, MAKEWPARAM(kIdEnd, BN_CLICKED), reinterpret_cast<LPARAM>(end));
  // Unlike WM_CLOSE, the button asks nothing first, so no dialog has to be answered here.
  EXPECT_TRUE(eventually([&] { return ev_.ends == 1; }));
}

TEST_F(SessionWindow, AskIsTrueOnlyForYesAndNoIsTheDefault) {
  struct Case {
    int press;
    bool want;
  } cases[] = {{IDYES, true}, {IDNO, false}};
  for (const Case& c : cases) {
    // -1 stands for "not answered yet", apart from the 1 and 0 that ask() can lead to.
    std::atomic<int> got{-1};
    // ask() blocks until the box is answered, so it gets a thread of its own while this one plays
    // the user.
    std::thread asker([&] { got = ui_->ask("¿Dejas que Luis se una?") ? 1 : 0; });
    HWND dlg = nullptr;
    // EXPECT and not ASSERT: an early return would destroy a thread that is still joinable, which
    // terminates the program.
    EXPECT_TRUE(eventually([&] { return (dlg = ownedDialog(hwnd_)) != nullptr; }));
    if (dlg) {
      EXPECT_NE(dialogText(dlg).find(L"¿Dejas que Luis se una?"), std::wstring::npos);
      EXPECT_EQ(ui::windowText(dlg), ui::kBrandTitle);
      // The button that Enter would press carries the default style, so an absent-minded Enter
      // refuses.
      EXPECT_TRUE(::GetWindowLongW(::GetDlgItem(dlg, IDNO), GWL_STYLE) & BS_DEFPUSHBUTTON);
      EXPECT_TRUE(::GetWindowLongW(dlg, GWL_EXSTYLE) & WS_EX_TOPMOST);
      ::PostMessageW(dlg, WM_COMMAND, MAKEWPARAM(c.press, BN_CLICKED), 0);
    }
    asker.join();
    EXPECT_EQ(got, c.want ? 1 : 0) << "pressed " << c.press;
  }
}

TEST_F(SessionWindow, MessageReturnsOnceDismissed) {
  std::atomic<bool> back{false};
  std::thread teller([&] {
    ui_->message("La sesión ha terminado.");
    back = true;
  });
  HWND dlg = nullptr;
  // This box has no owner, unlike the one ask() shows, so the search is for a dialog with a null
  // owner.
  EXPECT_TRUE(eventually([&] { return (dlg = ownedDialog(nullptr)) != nullptr; }));
  std::this_thread::sleep_for(200ms);
  // The box has been up for 200 ms and the call must still be waiting inside message().
  EXPECT_FALSE(back);
  if (dlg) {
    EXPECT_NE(dialogText(dlg).find(L"La sesión ha terminado."), std::wstring::npos);
    EXPECT_EQ(ui::windowText(dlg), ui::kBrandTitle);
    ::PostMessageW(dlg, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
  }
  teller.join();
  EXPECT_TRUE(back);
}

TEST_F(SessionWindow, HoverLightsAButtonUntilTheMouseLeaves) {
  HWND chatBtn = ::GetDlgItem(hwnd_, kIdChat);
  const RECT r = childRect(hwnd_, chatBtn);
  const int x = r.left + 6, y = (r.top + r.bottom) / 2;
  // The fixture parks the pointer in the screen's corner, so the button starts with its plain
  // fill.
  EXPECT_EQ(grabClient(hwnd_).at(x, y), ui::kWhite);
  RECT wr{};
  ::GetWindowRect(chatBtn, &wr);
  ::SetCursorPos((wr.left + wr.right) / 2, (wr.top + wr.bottom) / 2);
  // Two samples tell the parts of the button apart: x lies in the fill, and r.left is the
  // outline's own column.
  EXPECT_TRUE(shows([&](const Shot& s) {
    return s.at(x, y) == ui::kSecondaryHot && s.at(r.left, y) == ui::kBlue;
  })) << "hovered: light fill, blue outline";
  ::SetCursorPos(0, 0);  // over no window of ours: only the hover timer notices
  EXPECT_TRUE(shows(
      [&](const Shot& s) { return s.at(x, y) == ui::kWhite && s.at(r.left, y) == ui::kOutline; }));
}

// Leaves a recording and a saved file behind on purpose, since run() has to clear both for the
// next session.
TEST_F(SessionWindow, ASecondRunAfterCloseOpensAFreshWindow) {
  ui_->setStatus("● Esta sesión se está grabando");
  ui_->fileSaved(L"C:\\informe.pdf");
  ui_->close();
  // Waits only until the handle is cleared and does not join the old window thread; run() does
  // that itself before it starts the new one.
  ASSERT_TRUE(eventually([&] { return ui_->sessionWindow() == nullptr; }));
  ui_->run("Luis Gil", ev_.make());
  hwnd_ = ui_->sessionWindow();
  ASSERT_NE(hwnd_, nullptr);
  ASSERT_TRUE(eventually([&] { return painted(); }));
  EXPECT_FALSE(::IsWindowVisible(::GetDlgItem(hwnd_, kIdFolder))) << "no file in this session";
  EXPECT_TRUE(shows([&](const Shot& s) {
    return !s.has({0, 0, s.w, 51}, 0xFDECEA);
  })) << "not recording in this session";
  ::SendMessageW(hwnd_, WM_COMMAND, MAKEWPARAM(kIdEnd, BN_CLICKED), 0);
  // The callbacks given to the second run() are the ones in use.
  EXPECT_TRUE(eventually([&] { return ev_.ends == 1; }));
}

TEST_F(SessionWindow, LongTextsStayInsideTheirAreas) {
  // Sets the recording flag first; the next status says nothing about recording, so both pills are
  // on screen and the title has the least room.
  ui_->setStatus("● Esta sesión se está grabando");
  const std::string longName = "María de las Mercedes Fernández-Villaverde y Montenegro";
  ui_->setStatus(longName + " ha salido de la sesión.\nPuedes cerrar esta ventana.");
  const int w = clientWidth();
  int pillLeft = -1;
  // Scans the band's middle row from the left for the first pixel of the recording pill, then
  // looks for the status pill 4 pixels inside its own right end. Both have to be in the same
  // picture.
  ASSERT_TRUE(shows([&](const Shot& s) {
    for (int x = 0; x < s.w; ++x) {
      if (s.at(x, 26) == 0xFDECEA) {
        pillLeft = x;
        return s.at(w - 22, 26) == 0xEEF3F9;  // and the ended pill beside it
      }
    }
    return false;
  }));
  const Shot s = grabClient(hwnd_);
  // The title ends, cut short, before the gap in front of the pills.
  for (int x = pillLeft - 10; x < pillLeft; ++x) {
    // paintMain ends the title's box 6 + 4 = 10 pixels before the leftmost pill, so these ten
    // columns have to stay white.
    for (int y = 0; y < 51; ++y) ASSERT_EQ(s.at(x, y), ui::kWhite) << x << "," << y;
  }
  EXPECT_TRUE(s.has({54, 0, pillLeft - 10, 51}, ui::kText)) << "the title is there";
  // The headline wraps: ink on more than one line band, nothing in the right margin.
  auto inkRows = [&](int x0, int x1, int y0, int y1) {
    // Counts the rows in which at least one pixel differs from the background; one row counts
    // once, however much ink it has.
    int rows = 0;
    for (int y = y0; y < y1; ++y) {
      bool ink = false;
      for (int x = x0; x < x1 && !ink; ++x) ink = s.at(x, y) != ui::kWindowBg;
      rows += ink;
    }
    return rows;
  };
  const int btnTop = childRect(hwnd_, ::GetDlgItem(hwnd_, kIdEnd)).top;
  // A single line of this size cannot put ink on more than 30 rows, so passing means that the
  // headline wrapped.
  EXPECT_GT(inkRows(18, w - 18, 52 + 14, btnTop - 8), 30) << "two lines of 14-pixel text";
  EXPECT_EQ(inkRows(w - 17, w, 52, btnTop), 0) << "the right margin stays empty";
  keepPicture(hwnd_, "session-window-long");
}

// The chat, once with the rich conversation control and once with the plain one.
class ChatWindow : public SessionWindow, public ::testing::WithParamInterface<bool> {
 protected:
  // The option has to be set before the base SetUp, which hands opts_ to the WinUI it creates.
  void SetUp() override {
    opts_.richEdit = GetParam();
    SessionWindow::SetUp();
  }

  // The conversation as plain text with "\n" line breaks, whichever control holds it; empty while
  // the chat does not exist.
  std::wstring conversation() {
    HWND log = ui_->chatLog();
    if (!log) return {};
    if (!ui_->chatIsRich()) return stripCr(ui::windowText(log));
    // The rich control ends its paragraphs with a lone "\r"; positions count it as one.
    GETTEXTLENGTHEX gl{GTL_NUMCHARS | GTL_PRECISE, 1200};
    const auto n = ::SendMessageW(log, EM_GETTEXTLENGTHEX, reinterpret_cast<WPARAM>(&gl), 0);
    // One element more than the text, for the terminator that the control writes.
    std::wstring s(static_cast<std::size_t>(n) + 1, L'\0');
    // The size is given in bytes: 10 characters and the terminator make 22. 1200 is the code page
    // of UTF-16.
    GETTEXTEX gt{static_cast<DWORD>((n + 1) * sizeof(wchar_t)), GT_DEFAULT, 1200, nullptr, nullptr};
    const auto got = ::SendMessageW(log, EM_GETTEXTEX, reinterpret_cast<WPARAM>(&gt),
                                    reinterpret_cast<LPARAM>(s.data()));
    s.resize(static_cast<std::size_t>(got));
    // One character replaces one character, so an index found in this string is also a position in
    // the control, which colourAt() relies on.
    std::ranges::replace(s, L'\r', L'\n');
    return s;
  }
  // Colour of the rich control's text at character position `at`.
  COLORREF colourAt(LONG at) {
    HWND log = ui_->chatLog();
    // Selects the single character at `at` and asks for the format of the selection. The user's
    // selection in the control moves as a side effect.
    CHARRANGE r{at, at + 1};
    ::SendMessageW(log, EM_EXSETSEL, 0, reinterpret_cast<LPARAM>(&r));
    CHARFORMATW cf{};
    cf.cbSize = sizeof cf;
    ::SendMessageW(log, EM_GETCHARFORMAT, SCF_SELECTION, reinterpret_cast<LPARAM>(&cf));
    return cf.crTextColor;
  }
  // Puts the text in with a sent message, so it is there before the key. The key itself must be
  // posted: a sent message goes straight to the control's procedure and never passes through the
  // loop that looks for Enter.
  void type(const wchar_t* text) {
    ::SendMessageW(ui_->chatInput(), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text));
    // The key the window thread's loop looks at before dispatching.
    ::PostMessageW(ui_->chatInput(), WM_KEYDOWN, VK_RETURN, 0);
  }
  // Counts the places where `part` begins, overlapping ones included, since each search restarts
  // one character further on.
  static std::size_t count(const std::wstring& s, std::wstring_view part) {
    std::size_t n = 0;
    for (auto at = s.find(part); at != std::wstring::npos; at = s.find(part, at + 1)) ++n;
    return n;
  }
};

TEST_P(ChatWindow, IncomingMessageOpensTheChatAndKeepsItsLines) {
  EXPECT_EQ(ui_->chatWindow(), nullptr) << "created on first use only";
  ui_->chat("Ana López", "hola\nqué tal");
  HWND chat = nullptr;
  // The message is only posted to the window thread, which then creates and shows the chat, so
  // both steps are waited for.
  ASSERT_TRUE(eventually([&] {
    chat = ui_->chatWindow();
    return chat && ::IsWindowVisible(chat);
  }));
  EXPECT_EQ(ui::windowText(chat), L"Chat con Ana López (Quesna)");
  EXPECT_EQ(ui_->chatIsRich(), GetParam());
  std::wstring text;
  // Waits for the last words of the message; a visible window does not yet mean that its text is
  // there.
  ASSERT_TRUE(eventually([&] { return (text = conversation()).find(L"qué tal") != text.npos; }))
      << base::narrow(text);
  if (GetParam()) {
    // The rich control shows name, three spaces and time on one line with the text below, and has
    // no break at the end. The plain one puts the time in brackets and ends each message with a
    // break.
    EXPECT_TRUE(std::regex_match(text, std::wregex(L"Ana López   \\d\\d:\\d\\d\nhola\nqué tal")))
        << base::narrow(text);
    EXPECT_EQ(colourAt(0), ui::gdi(ui::kBlue)) << "the technician's name in blue";
    EXPECT_EQ(colourAt(static_cast<LONG>(text.find(L"hola"))), ui::gdi(ui::kText));
  } else {
    EXPECT_TRUE(
        std::regex_match(text, std::wregex(L"Ana López \\(\\d\\d:\\d\\d\\): hola\nqué tal\n")))
        << base::narrow(text);
  }
  // Centred in the work area.
  RECT work{}, wr{};
  ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  ::GetWindowRect(chat, &wr);
  // Compares the sums of opposite edges, which are twice the centres: a difference of 2 is one
  // pixel, as rounding can cause.
  EXPECT_LE(std::abs((wr.left + wr.right) - (work.left + work.right)), 2);
  EXPECT_LE(std::abs((wr.top + wr.bottom) - (work.top + work.bottom)), 2);
  // The avatar's initials sit on the blue circle of the header.
  const Shot s = grabClient(chat);
  // Both colours within the avatar's square mean that white letters were drawn on the blue circle.
  EXPECT_TRUE(s.has({16, 14, 52, 50}, ui::kBlue));
  EXPECT_TRUE(s.has({16, 14, 52, 50}, ui::kWhite));

  // The user's own answer follows, the name in the darker detail colour.
  type(L"Sí, dime");
  ASSERT_TRUE(eventually([&] { return (text = conversation()).find(L"Sí, dime") != text.npos; }));
  if (GetParam()) {
    const auto mine = text.find(L"Tú   ");
    ASSERT_NE(mine, std::wstring::npos) << base::narrow(text);
    EXPECT_EQ(colourAt(static_cast<LONG>(mine)), ui::gdi(ui::kDetail));
    // Adding a message must not recolour what is already shown.
    EXPECT_EQ(colourAt(0), ui::gdi(ui::kBlue)) << "earlier lines keep their colours";
    keepPicture(chat, "chat-window");
  } else {
    EXPECT_TRUE(std::regex_match(
        text,
        std::wregex(
            L"Ana López \\(\\d\\d:\\d\\d\\): hola\nqué tal\nTú \\(\\d\\d:\\d\\d\\): Sí, dime\n")))
        << base::narrow(text);
  }
}

TEST_P(ChatWindow, SendsTrimmedTextButNeverOnlySpaces) {
  ::SendMessageW(hwnd_, WM_COMMAND, MAKEWPARAM(kIdChat, BN_CLICKED),
                 reinterpret_cast<LPARAM>(::GetDlgItem(hwnd_, kIdChat)));
  // The chat is created by the click, so its input box is null until the window thread has made
  // it.
  ASSERT_TRUE(eventually([&] { return ui_->chatInput() && ::IsWindowVisible(ui_->chatWindow()); }));
  // The empty conversation shows the hint.
  EXPECT_TRUE(eventually([&] { return conversation().find(L"Aquí verás") == 0; }));

  type(L"    ");
  // Nothing should arrive, so there is nothing to poll for; a fixed wait stands in.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(ev_.chatsSeen().empty());
  EXPECT_EQ(ui::windowText(ui_->chatInput()), L"    ") << "what was typed stays";

  type(L"  buenas tardes  ");
  ASSERT_TRUE(eventually([&] { return ev_.chatsSeen().size() == 1; }));
  // The spaces around the text go, the one between the words stays.
  EXPECT_EQ(ev_.chatsSeen()[0], "buenas tardes");
  EXPECT_TRUE(eventually([&] { return ui::windowText(ui_->chatInput()).empty(); }));
  const std::wstring text = conversation();
  EXPECT_EQ(text.find(L"Aquí verás"), std::wstring::npos) << "the hint goes";
  EXPECT_NE(text.find(L"Tú"), std::wstring::npos);
  // The user's line appears in the conversation without the engine sending it back, and only once.
  EXPECT_EQ(count(text, L"buenas tardes"), 1u);

  // The "Enviar" button sends too.
  ::SendMessageW(ui_->chatInput(), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L"otra"));
  ::PostMessageW(ui_->chatWindow(), WM_COMMAND, MAKEWPARAM(kIdSendChat, BN_CLICKED), 0);
  ASSERT_TRUE(eventually([&] { return ev_.chatsSeen().size() == 2; }));
  EXPECT_EQ(ev_.chatsSeen()[1], "otra");
}

// The order of the lines does not depend on the kind of conversation control: one is enough.
class ChatOrder : public ChatWindow {};

TEST_P(ChatOrder, LinesTypedQuicklyReachTheEngineInTheOrderTypedEvenWhenItIsSlow) {
  ::SendMessageW(hwnd_, WM_COMMAND, MAKEWPARAM(kIdChat, BN_CLICKED),
                 reinterpret_cast<LPARAM>(::GetDlgItem(hwnd_, kIdChat)));
  ASSERT_TRUE(eventually([&] { return ui_->chatInput() && ::IsWindowVisible(ui_->chatWindow()); }));
  ev_.nextChatMs = 400;  // the first line is slow to leave; the others are typed meanwhile
  const std::vector<std::string> lines{"uno", "dos", "tres", "cuatro", "cinco"};
  for (const auto& line : lines) {
    // The wide string is a temporary that lives until type() returns; the text is sent and not
    // posted, so the box holds its own copy by then.
    type(base::wide(line).c_str());
    // The next line goes into the box only once this one has left it.
    ASSERT_TRUE(eventually([&] { return ui::windowText(ui_->chatInput()).empty(); }));
  }
  // All five have to arrive although the first holds the engine for 400 ms; the others wait in the
  // outbox meanwhile.
  ASSERT_TRUE(eventually([&] { return ev_.chatsSeen().size() == lines.size(); }))
      << ev_.chatsSeen().size();
  // Comparing the whole list catches a swapped line and a repeated one alike.
  EXPECT_EQ(ev_.chatsSeen(), lines);
}

TEST_P(ChatWindow, HiddenAndReopenedKeepsTheConversationOnce) {
  ui_->chat("Ana López", "primero");
  ASSERT_TRUE(eventually([&] { return conversation().find(L"primero") != std::wstring::npos; }));
  HWND chat = ui_->chatWindow();
  ::PostMessageW(chat, WM_CLOSE, 0, 0);
  ASSERT_TRUE(eventually([&] { return !::IsWindowVisible(chat); }));
  EXPECT_TRUE(::IsWindow(chat)) << "closing only hides it";
  ui_->chat("Ana López", "segundo");  // arrives while hidden and opens it again
  ASSERT_TRUE(eventually([&] { return ::IsWindowVisible(chat) != FALSE; }));
  // The same handle again: the window was shown once more and not made anew.
  EXPECT_EQ(ui_->chatWindow(), chat);
  ::PostMessageW(chat, WM_CLOSE, 0, 0);
  ASSERT_TRUE(eventually([&] { return !::IsWindowVisible(chat); }));
  ::PostMessageW(hwnd_, WM_COMMAND, MAKEWPARAM(kIdChat, BN_CLICKED), 0);
  ASSERT_TRUE(eventually([&] { return ::IsWindowVisible(chat) != FALSE; }));
  std::wstring text;
  ASSERT_TRUE(eventually([&] { return (text = conversation()).find(L"segundo") != text.npos; }));
  // Reopening by the button must not append the stored messages a second time, hence the exact
  // counts.
  EXPECT_EQ(count(text, L"primero"), 1u) << base::narrow(text);
  EXPECT_EQ(count(text, L"segundo"), 1u) << base::narrow(text);
  EXPECT_LT(text.find(L"primero"), text.find(L"segundo"));

  // The session window's close takes the chat with it.
  ui_->close();
  // close() is sent to the session window alone; its handler destroys the chat first and then
  // itself.
  EXPECT_TRUE(eventually([&] { return !::IsWindow(chat) && !::IsWindow(hwnd_); }));
}

// Names the two runs after the control they use, so a failure says which one broke.
INSTANTIATE_TEST_SUITE_P(Controls, ChatWindow, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Rich" : "Plain"; });
INSTANTIATE_TEST_SUITE_P(Rich, ChatOrder, ::testing::Values(true));

// The feedback window runs its own loop on the thread that asks for it.
class FeedbackWindow : public ::testing::Test {
 protected:
  // Opens the form and waits until it is on screen. feedback() returns only when the window
  // closes, so it runs on loop_ while the test's thread acts as the user.
  void open(WinUIOptions opts = {}) {
    ::SetCursorPos(0, 0);
    ui_ = std::make_unique<WinUI>(base::discardLogger(), opts);
    loop_ = std::thread([this] {
      ui_->feedback("Gracias por contar con nosotros", [this](const FeedbackForm& f) {
        {
          std::lock_guard lock(mu_);
          sent_.push_back(f);
        }
        // Holds the delivery in flight for as long as the test wants, with a limit of 10 seconds
        // so that a failing test still ends.
        eventually([&] { return !hold_.load(); }, 10s);
        return reply_;
      });
      closedAt_ = std::chrono::steady_clock::now();
      closed_ = true;
    });
    ASSERT_TRUE(eventually([&] {
      // WinUI hands out no handle for this window, so it is found by its class name.
      hwnd_ = ::FindWindowW(kFeedbackClass, nullptr);
      return hwnd_ && ::IsWindowVisible(hwnd_);
    }));
    name_ = ::GetDlgItem(hwnd_, kIdFeedbackName);
    company_ = ::GetDlgItem(hwnd_, kIdFeedbackCompany);
    comment_ = ::GetDlgItem(hwnd_, kIdFeedbackComment);
    send_ = ::GetDlgItem(hwnd_, kIdFeedbackSend);
    close_ = ::GetDlgItem(hwnd_, kIdFeedbackClose);
    info_ = ::GetDlgItem(hwnd_, kIdFeedbackInfo);
    ASSERT_TRUE(name_ && company_ && comment_ && send_ && close_ && info_);
    // The logo mark and the name box's frame have reached the screen.
    const RECT frame = childRect(hwnd_, name_);
    ASSERT_TRUE(eventually([&] {
      const Shot s = grabClient(hwnd_);
      return s.at(ui::dpiScale(24) + 3, ui::dpiScale(22) + ui::dpiScale(14)) == ui::kBlue &&
             s.at(ui::dpiScale(24), (frame.top + frame.bottom) / 2) != ui::kWindowBg;
    })) << "the feedback window never showed";
  }
  // A test may leave the window open, or fail halfway; closing it here lets feedback() return so
  // that the thread can be joined.
  void TearDown() override {
    if (loop_.joinable()) {
      if (::IsWindow(hwnd_)) ::PostMessageW(hwnd_, WM_CLOSE, 0, 0);
      loop_.join();
    }
  }
  void fill(const wchar_t* name, const wchar_t* company, const wchar_t* comment) {
    ::SendMessageW(name_, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(name));
    ::SendMessageW(company_, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(company));
    ::SendMessageW(comment_, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(comment));
  }
  // Posted, as a real click would be queued, so the test goes on while the window works.
  void pressSend() {
    ::PostMessageW(hwnd_, WM_COMMAND, MAKEWPARAM(kIdFeedbackSend, BN_CLICKED),
                   reinterpret_cast<LPARAM>(send_));
  }
  std::size_t sentCount() {
    std::lock_guard lock(mu_);
    return sent_.size();
  }
  // Polls for the exact text; a longer message that merely contains it does not count.
  bool infoSays(std::wstring_view text) {
    return eventually([&] { return ui::windowText(info_) == text; });
  }

  std::unique_ptr<WinUI> ui_;
  std::thread loop_;
  std::mutex mu_;
  std::vector<FeedbackForm> sent_;  // guarded by mu_
  base::Status reply_;              // set before sending
  std::atomic<bool> hold_{false};   // keeps the delivery in flight while set
  std::atomic<bool> closed_{false};
  std::chrono::steady_clock::time_point closedAt_;
  HWND hwnd_ = nullptr, name_ = nullptr, company_ = nullptr, comment_ = nullptr;
  HWND send_ = nullptr, close_ = nullptr, info_ = nullptr;
};

TEST_F(FeedbackWindow, AnEmptyFieldIsNeverSentAndGetsTheFocus) {
  open();
  EXPECT_TRUE(eventually([&] { return focusOf(hwnd_) == name_; })) << "opens in the name box";
  // The focused box has the blue frame, the others the plain one.
  auto frameColour = [&](HWND box) {
    // The frame is drawn around the box and begins at the form's 24-pixel margin, so its left edge
    // is sampled at half the box's height.
    const RECT r = childRect(hwnd_, box);
    return grabClient(hwnd_).at(ui::dpiScale(24), (r.top + r.bottom) / 2);
  };
  EXPECT_TRUE(eventually([&] { return frameColour(name_) == ui::kBlue; }));
  EXPECT_EQ(frameColour(company_), ui::kOutline);
  keepPicture(hwnd_, "feedback-window");
  struct Case {
    // want points at the fixture's handle for the box that should get the focus.
    const wchar_t *name, *company, *comment;
    HWND* want;
  } cases[] = {
      {L"Ana López", L"", L"Todo bien", &company_},
      {L"   ", L"Quesna", L"Todo bien", &name_},
      {L"Ana López", L"Quesna", L" \r\n ", &comment_},
  };
  // The notice is emptied before each case, or the text left by the one before would satisfy the
  // check without a new press being handled.
  for (const Case& c : cases) {
    ::SendMessageW(info_, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L""));
    fill(c.name, c.company, c.comment);
    pressSend();
    EXPECT_TRUE(infoSays(base::wide(ui::kFeedbackFillIn)));
    EXPECT_TRUE(eventually([&] { return focusOf(hwnd_) == *c.want; }));
  }
  std::this_thread::sleep_for(200ms);
  // None of the three presses reached the submit callback, not even late.
  EXPECT_EQ(sentCount(), 0u);
}

TEST_F(FeedbackWindow, FailureReenablesEverythingAndKeepsTheTexts) {
  open();
  // The reply is fixed before the button is pressed, because the delivery reads it on another
  // thread without a lock.
  reply_ = base::fail("sin conexión");
  // Without the hold the answer would come at once and the disabled state could not be observed.
  hold_ = true;
  fill(L"  Ana López ", L"Quesna", L"uno\r\ndos\r\n");
  pressSend();
  // While it is in flight nothing can be changed and the frames look disabled.
  EXPECT_TRUE(infoSays(L"Enviando…"));
  for (HWND h : {name_, company_, comment_, send_, close_}) EXPECT_FALSE(::IsWindowEnabled(h));
  const RECT frame = childRect(hwnd_, company_);
  const int mid = (frame.top + frame.bottom) / 2;
  EXPECT_TRUE(eventually([&] {
    const Shot s = grabClient(hwnd_);
    // One sample on the frame at 24 and one inside it at 30, taken from the same picture.
    return s.at(ui::dpiScale(24), mid) == ui::kLine &&
           s.at(ui::dpiScale(30), mid) == ui::kDisabledFill;
  }));
  // Both buttons in the disabled colours, whatever their kind.
  for (HWND b : {send_, close_}) {
    const RECT r = childRect(hwnd_, b);
    const int x = r.left + 6, y = (r.top + r.bottom) / 2;
    EXPECT_TRUE(eventually([&] {
      const Shot s = grabClient(hwnd_);
      return s.at(x, y) == ui::kDisabledFill && s.at(r.left, y) == ui::kLine;
    })) << base::narrow(ui::windowText(b));
  }
  // Lets the waiting delivery return its failure.
  hold_ = false;
  EXPECT_TRUE(
      infoSays(L"No se ha podido enviar el comentario (sin conexión). Puedes intentarlo "
               L"de nuevo."));
  ASSERT_EQ(sentCount(), 1u);
  {
    std::lock_guard lock(mu_);
    // The delivered copy is tidied, while the boxes checked further down keep the text just as
    // typed, so a second attempt loses nothing.
    EXPECT_EQ(sent_[0].name, "Ana López");
    EXPECT_EQ(sent_[0].company, "Quesna");
    EXPECT_EQ(sent_[0].comment, "uno\ndos") << "trimmed, and line feeds only";
  }
  for (HWND h : {name_, company_, comment_, send_, close_}) EXPECT_TRUE(::IsWindowEnabled(h));
  EXPECT_EQ(ui::windowText(name_), L"  Ana López ");
  EXPECT_EQ(ui::windowText(comment_), L"uno\r\ndos\r\n");
  EXPECT_TRUE(::IsWindow(hwnd_));
}

// reply_ keeps its default value here, which counts as a delivery that worked.
TEST_F(FeedbackWindow, DeliveredThanksAndClosesAfterFourSeconds) {
  open();
  fill(L"Ana López", L"Quesna", L"Muy amable");
  pressSend();
  ASSERT_TRUE(infoSays(L"¡Gracias! Hemos recibido tu comentario."));
  // Taken when the polling notices the thanks, a little after they appeared. The measured time can
  // therefore fall short of the 4 seconds, which is why 3800 ms is accepted below.
  const auto thanked = std::chrono::steady_clock::now();
  // The form gives way to the thanks; only the close button stays, and it works again after being
  // disabled for the delivery.
  for (HWND h : {name_, company_, comment_, send_}) EXPECT_FALSE(::IsWindowVisible(h));
  EXPECT_TRUE(::IsWindowVisible(close_));
  EXPECT_TRUE(::IsWindowEnabled(close_));
  // Hidden as the destruction begins; without a window manager Wine then waits a while for
  // one before the window is really gone.
  ASSERT_TRUE(eventually([&] { return !::IsWindowVisible(hwnd_); }, 8s));
  const auto after = std::chrono::steady_clock::now() - thanked;
  EXPECT_GE(after, 3800ms);
  EXPECT_LE(after, 5000ms);
  EXPECT_TRUE(eventually([&] { return closed_.load(); }, 5s)) << "feedback() returns";
}

TEST_F(FeedbackWindow, ClosesByItselfWhenLeftOpen) {
  WinUIOptions opts;
  // Shortens the ten minutes of the default so that the test can wait for it.
  opts.feedbackIdle = 400ms;
  open(opts);
  EXPECT_TRUE(eventually([&] { return closed_.load(); }, 3s));
  EXPECT_EQ(sentCount(), 0u);
}

TEST_F(FeedbackWindow, TabAndEnterWalkTheForm) {
  open();
  // SendInput delivers to whatever window is in front, so keys sent any earlier could go
  // elsewhere.
  ASSERT_TRUE(eventually([&] { return ::GetForegroundWindow() == hwnd_; }));
  ASSERT_TRUE(eventually([&] { return focusOf(hwnd_) == name_; }));
  // The X server's focus event comes later and resyncs the keyboard state.
  std::this_thread::sleep_for(300ms);
  // Simulates one half of a keystroke; each press has to be followed by its release or the key
  // stays down.
  auto key = [](WORD vk, bool down) {
    INPUT in{};
    in.type = INPUT_KEYBOARD;
    in.ki.wVk = vk;
    in.ki.dwFlags = down ? 0 : KEYEVENTF_KEYUP;
    ::SendInput(1, &in, sizeof in);
  };
  // The walk starts in the name box. Enter moves on to the company, Tab goes through the rest and
  // wraps from the close button to the name, and Shift+Tab wraps back the other way and ends in
  // the comment box.
  struct Step {
    WORD vk;
    bool shift;
    HWND* want;
  } steps[] = {
      {VK_RETURN, false, &company_}, {VK_TAB, false, &comment_}, {VK_TAB, false, &send_},
      {VK_TAB, false, &close_},      {VK_TAB, false, &name_},    {VK_TAB, true, &close_},
      {VK_TAB, true, &send_},        {VK_TAB, true, &comment_},
  };
  for (const Step& s : steps) {
    // Shift is held around the whole keystroke, so that it is down when the Tab message is made.
    if (s.shift) key(VK_SHIFT, true);
    key(s.vk, true);
    key(s.vk, false);
    if (s.shift) key(VK_SHIFT, false);
    // The focus is waited for after each key, so the next key starts from a settled place.
    EXPECT_TRUE(eventually([&] { return focusOf(hwnd_) == *s.want; }, 2s))
        << "after key " << s.vk << (s.shift ? " with shift" : "");
  }
  // Enter in the comment box is a line break, not a move.
  key(VK_RETURN, true);
  key(VK_RETURN, false);
  // The walk ended in the comment box, which was empty, so its text is now exactly one line break.
  EXPECT_TRUE(eventually([&] { return ui::windowText(comment_) == L"\r\n"; }, 2s));
  EXPECT_EQ(focusOf(hwnd_), comment_);
  EXPECT_EQ(ui::windowText(name_), L"") << "Enter in the name box typed nothing";
}

// Sets a value of the current user's desktop settings for as long as it lives.
class DesktopSetting {
 public:
  // Remembers the old value before it writes the new one. A value that is missing, or is not a
  // DWORD, counts as not there.
  DesktopSetting(const wchar_t* name, DWORD value) : name_(name) {
    DWORD size = sizeof old_;
    had_ = ::RegGetValueW(HKEY_CURRENT_USER, L"Control Panel\\Desktop", name, RRF_RT_REG_DWORD,
                          nullptr, &old_, &size) == ERROR_SUCCESS;
    ok_ = ::RegSetKeyValueW(HKEY_CURRENT_USER, L"Control Panel\\Desktop", name, REG_DWORD, &value,
                            sizeof value) == ERROR_SUCCESS;
  }
  // Puts the old value back, or removes the value if there was none before.
  ~DesktopSetting() {
    if (had_) {
      ::RegSetKeyValueW(HKEY_CURRENT_USER, L"Control Panel\\Desktop", name_, REG_DWORD, &old_,
                        sizeof old_);
    } else {
      ::RegDeleteKeyValueW(HKEY_CURRENT_USER, L"Control Panel\\Desktop", name_);
    }
  }
  // A copy would restore the setting a second time, perhaps while the first still needs it.
  DesktopSetting(const DesktopSetting&) = delete;
  DesktopSetting& operator=(const DesktopSetting&) = delete;
  bool ok() const { return ok_; }

 private:
  const wchar_t* name_;
  DWORD old_ = 0;
  bool had_ = false;
  bool ok_ = false;
};

// The system DPI is read when a process starts, so a second copy of this program, started with
// the prefix at 144 DPI, opens the window and writes down what it measured.
TEST(SessionWindowDpi, At144EveryMetricIsOneAndAHalfTimes) {
  // This part runs in the second process, which is told apart by the variable naming its report
  // file; it measures, writes and returns.
  if (const char* report = std::getenv("TOLVO_UI_DPI_REPORT")) {
    WinUI ui(base::discardLogger());
    // Runs with no callbacks at all; nothing is pressed here.
    ui.run("Ana López", {});
    HWND h = ui.sessionWindow();
    ASSERT_NE(h, nullptr);
    // 52 scaled to 144 DPI is 78, so the line is expected on row 77.
    const int line = ui::dpiScale(52) - 1;
    // The result is not checked here: the report is written in any case, and the first process
    // judges the numbers.
    eventually([&] { return grabClient(h).at(4, line) == ui::kLine; });
    const Shot s = grabClient(h);
    // Walks down one column left of the logo and notes the first row of the line and the first row
    // of window background; -1 means not found.
    int firstLine = -1, firstBg = -1;
    for (int y = 0; y < s.h && firstBg < 0; ++y) {
      if (firstLine < 0 && s.at(4, y) == ui::kLine) firstLine = y;
      if (s.at(4, y) == ui::kWindowBg) firstBg = y;
    }
    // Starts false when the line was not found or lies on row 0, so a blank picture cannot pass as
    // a white band.
    bool whiteAbove = firstLine > 0;
    for (int y = 0; y < firstLine; ++y) whiteAbove = whiteAbove && s.at(4, y) == ui::kWhite;
    RECT end{};
    ::GetWindowRect(::GetDlgItem(h, kIdEnd), &end);
    keepPicture(h, "session-window-144dpi");
    // The order has to match the reads at the end of the test: DPI, width, line row, background
    // row, white flag, button height.
    std::ofstream(report) << ui::systemDpi() << ' ' << s.w << ' ' << firstLine << ' ' << firstBg
                          << ' ' << whiteAbove << ' ' << (end.bottom - end.top) << '\n';
    ui.close();
    return;
  }
  wchar_t self[MAX_PATH] = {};
  ASSERT_GT(::GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  wchar_t tmp[MAX_PATH] = {};
  ASSERT_GT(::GetTempPathW(MAX_PATH, tmp), 0u);
  // Any report left by an earlier run is deleted, so that only this run's numbers can be read
  // back.
  const std::wstring report = std::wstring(tmp) + L"tolvo-ui-dpi.txt";
  ::DeleteFileW(report.c_str());
  {
    // Lives until the end of the inner block, so the setting is restored as soon as the second
    // process is done.
    DesktopSetting dpi(L"LogPixels", 144);
    ASSERT_TRUE(dpi.ok());
    ::SetEnvironmentVariableW(L"TOLVO_UI_DPI_REPORT", report.c_str());
    // The path is quoted because it may contain spaces, and the filter keeps the second process to
    // this one test. The string must be writable, since CreateProcessW may change its command
    // line.
    std::wstring cmd = L"\"" + std::wstring(self) + L"\" --gtest_filter=SessionWindowDpi.*";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // The second process inherits the environment as it is now; the variable is removed right
    // afterwards, before any check can return.
    const BOOL started =
        ::CreateProcessW(self, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
    ::SetEnvironmentVariableW(L"TOLVO_UI_DPI_REPORT", nullptr);
    ASSERT_TRUE(started);
    // Both handles get an owner here, so they are closed even if the wait below fails.
    win::Handle proc(pi.hProcess), thread(pi.hThread);
    ASSERT_EQ(::WaitForSingleObject(pi.hProcess, 60'000), WAIT_OBJECT_0);
    // Starts as a failure, so an exit code that cannot be read is not taken for success.
    DWORD code = 1;
    ::GetExitCodeProcess(pi.hProcess, &code);
    EXPECT_EQ(code, 0u);
  }
  std::ifstream in(base::narrow(report));
  int dpi = 0, width = 0, line = 0, bg = 0, whiteAbove = 0, buttonH = 0;
  // Also fails when the file is missing or breaks off early.
  ASSERT_TRUE(in >> dpi >> width >> line >> bg >> whiteAbove >> buttonH) << "no report";
  EXPECT_EQ(dpi, 144);
  // One and a half times 460; in the same way the button height checked last is 36 * 1.5 = 54.
  EXPECT_EQ(width, 690);
  EXPECT_EQ(line, 77) << "a 78-pixel band";
  EXPECT_EQ(bg, 78);
  EXPECT_TRUE(whiteAbove);
  EXPECT_EQ(buttonH, 54);
}

TEST(DrawKit, EmbeddedFontsAreTheFacesInUse) {
  ASSERT_TRUE(ui::loadUIFonts());
  for (bool semibold : {false, true}) {
    win::WindowDC dc(nullptr);
    // The face is asked of a device context because Windows silently puts another font in place of
    // one it cannot find; the name read back is of the font really in use.
    win::Selection sel(dc.get(), ui::uiFont(14, semibold));
    wchar_t face[LF_FACESIZE] = {};
    ::GetTextFaceW(dc.get(), LF_FACESIZE, face);
    EXPECT_EQ(std::wstring(face), semibold ? ui::semiboldFace() : ui::regularFace());
    EXPECT_EQ(std::wstring(face).rfind(L"IBM Plex Sans", 0), 0u) << base::narrow(face);
    TEXTMETRICW tm{};
    ::GetTextMetricsW(dc.get(), &tm);
    // The cell height without its internal leading is the character height that was asked for.
    EXPECT_EQ(tm.tmHeight - tm.tmInternalLeading, ui::dpiScale(14));
  }
  // The heavier face takes more room for the same text.
  const std::wstring_view text = L"Desconectar al técnico";
  EXPECT_GT(ui::textWidth(ui::uiFont(14, true), text), ui::textWidth(ui::uiFont(14, false), text));
}

TEST(DrawKit, TextWithASymbolTheEmbeddedFaceLacksTakesTheSystemFace) {
  ASSERT_TRUE(ui::loadUIFonts());
  win::WindowDC dc(nullptr);
  HFONT plex = ui::uiFont(14, true);
  win::Selection sel(dc.get(), plex);
  // Counts the characters for which the font selected in dc has no glyph; those are marked 0xFFFF.
  // The answer changes with the selection, which the second half of the test uses.
  auto missing = [&](std::wstring_view text) {
    std::vector<WORD> g(text.size());
    ::GetGlyphIndicesW(dc.get(), text.data(), static_cast<int>(text.size()), g.data(),
                       GGI_MARK_NONEXISTING_GLYPHS);
    return std::ranges::count(g, 0xFFFF);
  };
  // When the text can be shown the very same font comes back; the line feed in it does not count
  // as a missing glyph.
  EXPECT_EQ(ui::fontWithGlyphsFor(dc.get(), plex, L"Ana López está conectado\npara ti"), plex);
  const std::wstring notice = L"● Esta sesión se está grabando";
  // Guards the test's own premise: if the embedded face had the dot, the rest would show nothing.
  ASSERT_GT(missing(notice), 0) << "the embedded face was expected to lack the dot";
  HFONT other = ui::fontWithGlyphsFor(dc.get(), plex, notice);
  ASSERT_NE(other, plex);
  // From here on missing() and the metrics speak of the replacement font.
  win::Selection sel2(dc.get(), other);
  EXPECT_EQ(missing(notice), 0);
  TEXTMETRICW tm{};
  ::GetTextMetricsW(dc.get(), &tm);
  EXPECT_EQ(tm.tmHeight - tm.tmInternalLeading, ui::dpiScale(14)) << "the same size";
}

}  // namespace
}  // namespace tolvo::platform
