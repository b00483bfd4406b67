#include "tray/tray.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "resource_ids.h"

namespace tolvo::tray {
namespace {

using namespace std::chrono_literals;

struct ShellCall {
  DWORD message;
  NOTIFYICONDATAW data;
};

// Records what the icon tells the shell; answers as a shell that accepts everything.
class RecordingShell {
 public:
  RecordingShell() {
    Tray::setShellForTest([this](DWORD m, NOTIFYICONDATAW* d) {
      calls.push_back({m, *d});
      return TRUE;
    });
  }
  ~RecordingShell() { Tray::setShellForTest(nullptr); }
  std::vector<ShellCall> calls;
};

std::unique_ptr<Tray> newTray(MenuFn menu = {}, std::function<void()> onDefault = {},
                              int icon = TOLVO_ICON_OFFLINE) {
  auto t = Tray::New("TolvoTrayTest", "Tolvo Nirvel", icon, std::move(menu), std::move(onDefault));
  EXPECT_TRUE(t.has_value()) << t.error().text();
  return t ? std::move(*t) : nullptr;
}

std::string text(const wchar_t* field) {
  return base::narrow(field);
}

TEST(TrayWin, TheRealShellTakesTheIconAndItsChanges) {
  auto t = newTray();
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->added());
  EXPECT_EQ(t->iconId(), TOLVO_ICON_OFFLINE);
  EXPECT_NE(t->iconHandle(), nullptr);
  EXPECT_EQ(t->tooltip(), "Tolvo Nirvel");
  t->SetTooltip(std::string(200, 'x'));
  t->SetIcon(TOLVO_ICON_ONLINE);
  t->Balloon("Tolvo · Quesna Remote Support", "Ana (Quesna) está conectado a este equipo.");
  // The shell still knows the icon (a change of an unknown icon fails), until it is removed.
  NOTIFYICONDATAW probe{};
  probe.cbSize = sizeof probe;
  probe.hWnd = t->window();
  probe.uID = kIconId;
  probe.uFlags = NIF_TIP;
  EXPECT_TRUE(Shell_NotifyIconW(NIM_MODIFY, &probe));
  t->Remove();
  EXPECT_FALSE(t->added());
  EXPECT_FALSE(Shell_NotifyIconW(NIM_MODIFY, &probe));
}

TEST(TrayWin, WhatTheShellIsToldAndTheFieldsCut) {
  RecordingShell shell;
  auto t = newTray();
  ASSERT_TRUE(t);
  ASSERT_EQ(shell.calls.size(), 1u);
  const auto& add = shell.calls[0];
  EXPECT_EQ(add.message, static_cast<DWORD>(NIM_ADD));
  EXPECT_EQ(add.data.cbSize, 976u);
  EXPECT_EQ(add.data.uID, 1u);
  EXPECT_EQ(add.data.uFlags, static_cast<UINT>(NIF_MESSAGE | NIF_ICON | NIF_TIP));
  EXPECT_EQ(add.data.uCallbackMessage, static_cast<UINT>(WM_APP + 0x14));
  EXPECT_EQ(add.data.hIcon, t->iconHandle());
  EXPECT_EQ(text(add.data.szTip), "Tolvo Nirvel");

  std::string many(200, 'n');
  t->SetTooltip(many);
  t->SetTooltip(many);  // unchanged: not sent again
  ASSERT_EQ(shell.calls.size(), 2u);
  EXPECT_EQ(shell.calls[1].message, static_cast<DWORD>(NIM_MODIFY));
  EXPECT_EQ(shell.calls[1].data.uFlags, static_cast<UINT>(NIF_TIP));
  EXPECT_EQ(text(shell.calls[1].data.szTip), std::string(127, 'n'));

  t->Balloon(std::string(80, 't'), std::string(300, 'b'));
  ASSERT_EQ(shell.calls.size(), 3u);
  const auto& balloon = shell.calls[2].data;
  EXPECT_EQ(balloon.uFlags, static_cast<UINT>(NIF_INFO));
  EXPECT_EQ(balloon.dwInfoFlags, static_cast<DWORD>(NIIF_INFO));
  EXPECT_EQ(text(balloon.szInfoTitle), std::string(63, 't'));
  EXPECT_EQ(text(balloon.szInfo), std::string(255, 'b'));

  // Explorer restarted: the icon comes back with what it shows now.
  t->SetIcon(TOLVO_ICON_ONLINE);
  SendMessageW(t->window(), RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  ASSERT_EQ(shell.calls.size(), 5u);
  const auto& again = shell.calls[4];
  EXPECT_EQ(again.message, static_cast<DWORD>(NIM_ADD));
  EXPECT_EQ(again.data.hIcon, t->iconHandle());
  EXPECT_EQ(text(again.data.szTip), std::string(127, 'n'));
  EXPECT_TRUE(t->added());
}

TEST(TrayWin, TheSameIconEveryFewSecondsHoldsOneHandle) {
  RecordingShell shell;
  auto t = newTray();
  ASSERT_TRUE(t);
  HICON first = t->iconHandle();
  for (int i = 0; i < 2000; ++i) t->SetIcon(TOLVO_ICON_OFFLINE);  // about two hours of polls
  EXPECT_EQ(t->iconHandle(), first);
  EXPECT_EQ(shell.calls.size(), 1u);  // only the add

  t->SetIcon(TOLVO_ICON_ONLINE);
  HICON second = t->iconHandle();
  EXPECT_NE(second, first);
  ICONINFO info{};
  EXPECT_FALSE(GetIconInfo(first, &info)) << "the replaced handle was not released";
  ASSERT_TRUE(GetIconInfo(second, &info));
  DeleteObject(info.hbmColor);
  DeleteObject(info.hbmMask);

  t->SetIcon(9999);  // no such resource: nothing changes
  EXPECT_EQ(t->iconHandle(), second);
  EXPECT_EQ(t->iconId(), TOLVO_ICON_ONLINE);
}

TEST(TrayWin, LoadIconGivesTheAskedSize) {
  for (int size : {16, 32, 48}) {
    HICON icon = Tray::LoadIcon(TOLVO_ICON_MARK, size);
    ASSERT_NE(icon, nullptr) << size;
    ICONINFO info{};
    ASSERT_TRUE(GetIconInfo(icon, &info));
    BITMAP bm{};
    GetObjectW(info.hbmColor, sizeof bm, &bm);
    EXPECT_EQ(bm.bmWidth, size);
    DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);
    DestroyIcon(icon);
  }
  EXPECT_EQ(Tray::LoadIcon(9999, 16), nullptr);
}

TEST(TrayWin, ClicksOpenTheMenuOrRunTheDefault) {
  RecordingShell shell;
  struct Case {
    const char* name;
    bool withDefault;
    UINT mouse;
    int wantMenus;
    int wantDefaults;
  } cases[] = {
      {"left click, no default", false, WM_LBUTTONUP, 1, 0},
      {"double click, no default", false, WM_LBUTTONDBLCLK, 1, 0},
      {"right click, no default", false, WM_RBUTTONUP, 1, 0},
      {"left click, default", true, WM_LBUTTONUP, 0, 1},
      {"double click, default", true, WM_LBUTTONDBLCLK, 0, 1},
      {"right click, default", true, WM_RBUTTONUP, 1, 0},
      {"mouse move", false, WM_MOUSEMOVE, 0, 0},
  };
  for (const auto& c : cases) {
    int menus = 0, defaults = 0;
    std::function<void()> onDefault;
    if (c.withDefault) onDefault = [&] { ++defaults; };
    auto t = newTray([] { return std::vector<Item>{label("Tolvo Nirvel")}; }, onDefault);
    ASSERT_TRUE(t);
    t->setMenuTrackerForTest([&](HMENU, HWND) -> UINT {
      ++menus;
      return 0;
    });
    SendMessageW(t->window(), kIconMessage, kIconId, MAKELPARAM(c.mouse, 0));
    EXPECT_EQ(menus, c.wantMenus) << c.name;
    EXPECT_EQ(defaults, c.wantDefaults) << c.name;
  }
}

TEST(TrayWin, TheRealMenuHoldsTheItemsAtTheirPositions) {
  RecordingShell shell;
  std::vector<std::string> ran;
  auto items = [&] {
    std::vector<Item> v{
        action("Tolvo Nirvel", [&] { ran.push_back("título"); }), label("En línea con Quesna"),
        action("Registro de últimas conexiones", [&] { ran.push_back("registro"); }), separator(),
        action("Activar Tolvo Nirvel", [&] { ran.push_back("activar"); })};
    v[0].Disabled = true;
    v[4].Checked = true;
    v[4].Default = true;
    return v;
  };
  auto t = newTray(items);
  ASSERT_TRUE(t);
  UINT answer = 0;
  t->setMenuTrackerForTest([&](HMENU m, HWND owner) -> UINT {
    EXPECT_EQ(owner, t->window());
    EXPECT_EQ(GetMenuItemCount(m), 5);
    EXPECT_EQ(GetMenuState(m, 4, MF_BYCOMMAND), static_cast<UINT>(-1))
        << "a separator has no command";
    EXPECT_NE(GetMenuState(m, 3, MF_BYPOSITION) & MF_SEPARATOR, 0u) << "separator at position 4";
    EXPECT_NE(GetMenuState(m, 1, MF_BYCOMMAND) & MF_GRAYED, 0u);
    EXPECT_NE(GetMenuState(m, 5, MF_BYCOMMAND) & MF_CHECKED, 0u);
    EXPECT_EQ(GetMenuDefaultItem(m, FALSE, 0), 5u);
    wchar_t buf[64];
    GetMenuStringW(m, 3, buf, 64, MF_BYCOMMAND);
    EXPECT_EQ(base::narrow(buf), "Registro de últimas conexiones");
    return answer;
  });
  for (UINT chosen : {5u, 3u, 1u, 2u, 4u, 0u, 6u}) {
    answer = chosen;
    SendMessageW(t->window(), kIconMessage, kIconId, MAKELPARAM(WM_RBUTTONUP, 0));
  }
  // The disabled title never runs, even when its command comes back.
  EXPECT_EQ(ran, (std::vector<std::string>{"activar", "registro"}));
}

TEST(TrayWin, AnEmptyMenuIsNotShown) {
  RecordingShell shell;
  auto t = newTray([] { return std::vector<Item>{}; });
  ASSERT_TRUE(t);
  int shown = 0;
  t->setMenuTrackerForTest([&](HMENU, HWND) -> UINT { return ++shown, 0u; });
  SendMessageW(t->window(), kIconMessage, kIconId, MAKELPARAM(WM_RBUTTONUP, 0));
  EXPECT_EQ(shown, 0);
}

// The real pop-up menu at the cursor: it opens in its own modal loop, and a menu closed without
// a choice runs nothing.
TEST(TrayWin, TheRealPopupMenuClosesWithoutAChoice) {
  RecordingShell shell;
  int ran = 0;
  auto t = newTray([&] { return std::vector<Item>{action("Cerrar", [&] { ++ran; })}; });
  ASSERT_TRUE(t);
  UINT_PTR timer = SetTimer(nullptr, 0, 300, [](HWND, UINT, UINT_PTR, DWORD) { EndMenu(); });
  SendMessageW(t->window(), kIconMessage, kIconId, MAKELPARAM(WM_RBUTTONUP, 0));
  KillTimer(nullptr, timer);
  EXPECT_EQ(ran, 0);
}

TEST(TrayWin, PostedWorkFromSeveralThreadsRunsInPostingOrder) {
  RecordingShell shell;
  std::unique_ptr<Tray> t;
  std::mutex mu;
  std::condition_variable ready;
  std::vector<int> posted, ran;  // `posted` guarded by mu; `ran` touched on the icon thread only
  DWORD iconThread = 0;
  std::atomic<bool> wrongThread{false};
  std::jthread icon([&] {
    {
      std::lock_guard l(mu);
      t = newTray();
      iconThread = GetCurrentThreadId();
    }
    ready.notify_all();
    if (t) t->Loop();
  });
  {
    std::unique_lock l(mu);
    ready.wait(l, [&] { return t != nullptr || iconThread != 0; });
  }
  ASSERT_TRUE(t);
  constexpr int kThreads = 4, kEach = 500;
  {
    std::vector<std::jthread> posters;
    for (int p = 0; p < kThreads; ++p) {
      posters.emplace_back([&, p] {
        for (int i = 0; i < kEach; ++i) {
          int id = p * kEach + i;
          std::lock_guard l(mu);  // so that the test knows the order of posting
          posted.push_back(id);
          t->Post([&, id] {
            if (GetCurrentThreadId() != iconThread) wrongThread = true;
            ran.push_back(id);
          });
        }
      });
    }
  }
  t->Quit();
  icon.join();
  EXPECT_FALSE(wrongThread);
  EXPECT_EQ(ran, posted);
  EXPECT_FALSE(t->added());  // Quit removed the icon
  ASSERT_FALSE(shell.calls.empty());
  EXPECT_EQ(shell.calls.back().message, static_cast<DWORD>(NIM_DELETE));
}

// Windows named by the dialog lister get their keyboard handling from the loop: Tab moves the
// focus to the next control. Without the lister the same key goes to the control itself.
TEST(TrayWin, TheLoopGivesListedDialogsTheirKeyboard) {
  RecordingShell shell;
  for (bool listed : {true, false}) {
    auto t = newTray();
    ASSERT_TRUE(t);
    HWND dialog = CreateWindowExW(WS_EX_CONTROLPARENT, L"STATIC", L"", WS_POPUP | WS_VISIBLE, 0, 0,
                                  200, 100, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(dialog, nullptr);
    auto edit = [&](int y) {
      return CreateWindowExW(0, L"EDIT", L"", WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_BORDER, 5, y,
                             150, 20, dialog, nullptr, GetModuleHandleW(nullptr), nullptr);
    };
    HWND first = edit(5), second = edit(40);
    SetForegroundWindow(dialog);
    SetFocus(first);
    ASSERT_EQ(GetFocus(), first);
    HWND focused = nullptr;
    PostMessageW(first, WM_KEYDOWN, VK_TAB, 0);
    t->Post([&] {
      focused = GetFocus();
      t->Quit();
    });
    if (listed) {
      t->Loop([&] { return std::vector<HWND>{nullptr, dialog}; });
    } else {
      t->Loop();
    }
    EXPECT_EQ(focused, listed ? second : first) << (listed ? "listed" : "not listed");
    DestroyWindow(dialog);
  }
}

TEST(TrayWin, TheHookSeesMessagesFirst) {
  RecordingShell shell;
  auto t = newTray();
  ASSERT_TRUE(t);
  int drained = 0;
  t->Hook = [](HWND, UINT msg, WPARAM, LPARAM) -> std::optional<LRESULT> {
    if (msg == WM_APP + 0x28) return 42;
    return std::nullopt;
  };
  EXPECT_EQ(SendMessageW(t->window(), WM_APP + 0x28, 0, 0), 42);
  t->Post([&] { ++drained; });
  MSG msg;
  while (PeekMessageW(&msg, t->window(), 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  EXPECT_EQ(drained, 1);  // everything else passes through
}

}  // namespace
}  // namespace tolvo::tray
