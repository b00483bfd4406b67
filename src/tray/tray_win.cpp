#include "tray/tray.h"

#include <map>
#include <set>
#include <system_error>

#include "base/text.h"

namespace tolvo::tray {
namespace {

// The package's shared state: which Tray a window belongs to, the classes registered, and the
// message Explorer broadcasts when it (re)starts.
struct Registry {
  std::mutex mu;
  std::map<HWND, Tray*> trays;     // guarded by mu
  std::set<std::wstring> classes;  // guarded by mu
  UINT taskbarCreated = 0;         // guarded by mu
  Tray::ShellFn shell;             // guarded by mu
};

Registry& registry() {
  static Registry r;
  return r;
}

template <std::size_t N>
void copyField(wchar_t (&field)[N], std::string_view text) {
  std::u16string units = fieldText(text, N);
  std::copy(units.begin(), units.end(), field);
  field[units.size()] = 0;
}

BOOL shellCall(DWORD message, NOTIFYICONDATAW* data) {
  Tray::ShellFn fn;
  {
    std::lock_guard l(registry().mu);
    fn = registry().shell;
  }
  return fn ? fn(message, data) : Shell_NotifyIconW(message, data);
}

UINT taskbarCreatedMessage() {
  std::lock_guard l(registry().mu);
  return registry().taskbarCreated;
}

int smallIconSize() {
  int n = GetSystemMetrics(SM_CXSMICON);
  return n > 0 ? n : 16;
}

UINT trackAtCursor(HMENU menu, HWND owner) {
  POINT at{};
  GetCursorPos(&at);
  // Without this the menu stays open when the user clicks elsewhere.
  SetForegroundWindow(owner);
  return static_cast<UINT>(TrackPopupMenu(
      menu, TPM_BOTTOMALIGN | TPM_RIGHTALIGN | TPM_RIGHTBUTTON | TPM_RETURNCMD | TPM_NONOTIFY, at.x,
      at.y, 0, owner, nullptr));
}

}  // namespace

static_assert(sizeof(NOTIFYICONDATAW) == 976, "the full 64-bit notification record");

void Tray::setShellForTest(ShellFn fn) {
  std::lock_guard l(registry().mu);
  registry().shell = std::move(fn);
}

base::Result<std::unique_ptr<Tray>> Tray::New(std::string_view className, std::string_view title,
                                              int iconId, MenuFn menu,
                                              std::function<void()> onDefault) {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  std::wstring cls = base::wide(className), caption = base::wide(title);
  {
    std::lock_guard l(registry().mu);
    if (registry().taskbarCreated == 0) {
      registry().taskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
    }
    if (!registry().classes.contains(cls)) {
      WNDCLASSEXW wc{};
      wc.cbSize = sizeof wc;
      wc.lpfnWndProc = &Tray::windowProc;
      wc.hInstance = instance;
      wc.lpszClassName = cls.c_str();
      if (RegisterClassExW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS) {
        registry().classes.insert(cls);
      }
    }
  }
  // A plain top-level window, never shown: a message-only window would not hear Explorer's
  // broadcast when it restarts.
  HWND hwnd = CreateWindowExW(0, cls.c_str(), caption.c_str(), 0, 0, 0, 0, 0, nullptr, nullptr,
                              instance, nullptr);
  if (hwnd == nullptr) {
    return base::fail(base::Error::fromCode(
        std::error_code(static_cast<int>(GetLastError()), std::system_category()),
        "no se pudo crear la ventana del icono"));
  }
  // An icon of a program running at a higher integrity level than Explorer would otherwise never
  // hear that Explorer restarted.
  using FilterFn = BOOL(WINAPI*)(HWND, UINT, DWORD, void*);
  if (auto filter = reinterpret_cast<FilterFn>(reinterpret_cast<void*>(
          GetProcAddress(GetModuleHandleW(L"user32.dll"), "ChangeWindowMessageFilterEx")))) {
    filter(hwnd, taskbarCreatedMessage(), 1 /* MSGFLT_ALLOW */, nullptr);
  }

  std::unique_ptr<Tray> t(new Tray());
  t->hwnd_ = hwnd;
  t->menu_ = std::move(menu);
  t->onDefault_ = std::move(onDefault);
  t->tooltip_ = std::string(title);
  t->icon_ = LoadIcon(iconId, smallIconSize());
  t->iconId_ = t->icon_ != nullptr ? iconId : 0;
  {
    std::lock_guard l(registry().mu);
    registry().trays[hwnd] = t.get();
  }
  t->add();
  return t;
}

Tray::~Tray() {
  {
    std::lock_guard l(registry().mu);
    registry().trays.erase(hwnd_);
  }
  if (added_) Remove();
  DestroyWindow(hwnd_);
  if (icon_ != nullptr) DestroyIcon(icon_);
}

HICON Tray::LoadIcon(int id, int size) {
  return static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(id), IMAGE_ICON,
                                       size, size, size == 0 ? LR_DEFAULTSIZE : 0));
}

void Tray::EnableDPIAwareness() {
  using SetContextFn = BOOL(WINAPI*)(HANDLE);
  if (auto set = reinterpret_cast<SetContextFn>(reinterpret_cast<void*>(
          GetProcAddress(GetModuleHandleW(L"user32.dll"), "SetProcessDpiAwarenessContext")))) {
    set(reinterpret_cast<HANDLE>(-4) /* DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2 */);
  }
}

NOTIFYICONDATAW Tray::data(UINT flags) const {
  NOTIFYICONDATAW d{};
  d.cbSize = sizeof d;
  d.hWnd = hwnd_;
  d.uID = kIconId;
  d.uFlags = flags;
  return d;
}

void Tray::add() {
  NOTIFYICONDATAW d = data(NIF_MESSAGE | NIF_ICON | NIF_TIP);
  d.uCallbackMessage = kIconMessage;
  d.hIcon = icon_;
  copyField(d.szTip, tooltip_);
  added_ = shellCall(NIM_ADD, &d) != FALSE;
}

void Tray::SetIcon(int id) {
  if (id == iconId_ && icon_ != nullptr) return;
  HICON next = LoadIcon(id, smallIconSize());
  if (next == nullptr) return;
  NOTIFYICONDATAW d = data(NIF_ICON);
  d.hIcon = next;
  shellCall(NIM_MODIFY, &d);
  HICON old = icon_;
  icon_ = next;
  iconId_ = id;
  if (old != nullptr) DestroyIcon(old);
}

void Tray::SetTooltip(std::string_view text) {
  if (text == tooltip_) return;
  tooltip_ = std::string(text);
  NOTIFYICONDATAW d = data(NIF_TIP);
  copyField(d.szTip, tooltip_);
  shellCall(NIM_MODIFY, &d);
}

void Tray::Balloon(std::string_view title, std::string_view text) {
  NOTIFYICONDATAW d = data(NIF_INFO);
  copyField(d.szInfoTitle, title);
  copyField(d.szInfo, text);
  d.dwInfoFlags = NIIF_INFO;
  shellCall(NIM_MODIFY, &d);
}

void Tray::Remove() {
  NOTIFYICONDATAW d = data(0);
  shellCall(NIM_DELETE, &d);
  added_ = false;
}

void Tray::Post(std::function<void()> fn) {
  {
    std::lock_guard l(mu_);
    queue_.push_back(std::move(fn));
  }
  // Should the thread's queue be full, the function still runs with the next drain.
  PostMessageW(hwnd_, kDrainMessage, 0, 0);
}

void Tray::Quit() {
  Post([this] {
    Remove();
    PostQuitMessage(0);
  });
}

void Tray::Loop(const DialogLister& dialogs) {
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    if (dialogs && msg.hwnd != nullptr) {
      HWND root = GetAncestor(msg.hwnd, GA_ROOT);
      bool consumed = false;
      if (root != nullptr) {
        for (HWND d : dialogs()) {
          if (d != nullptr && d == root) {
            consumed = IsDialogMessageW(d, &msg) != FALSE;
            break;
          }
        }
      }
      if (consumed) continue;
    }
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

void Tray::drain() {
  std::vector<std::function<void()>> work;
  {
    std::lock_guard l(mu_);
    work.swap(queue_);
  }
  for (auto& fn : work) {
    if (fn) fn();
  }
}

void Tray::showMenu() {
  std::vector<Item> items = menu_ ? menu_() : std::vector<Item>{};
  if (items.empty()) return;
  HMENU menu = CreatePopupMenu();
  if (menu == nullptr) return;
  std::unique_ptr<std::remove_pointer_t<HMENU>, decltype(&DestroyMenu)> owned(menu, &DestroyMenu);
  for (const MenuEntry& e : menuPlan(items)) {
    if (e.separator) {
      AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
      continue;
    }
    UINT flags = MF_STRING | (e.grayed ? MF_GRAYED : 0u) | (e.checked ? MF_CHECKED : 0u);
    std::wstring text = base::wide(e.text);
    AppendMenuW(menu, flags, static_cast<UINT_PTR>(e.position), text.c_str());
    if (e.isDefault) SetMenuDefaultItem(menu, static_cast<UINT>(e.position), FALSE);
  }
  UINT command = tracker_ ? tracker_(menu, hwnd_) : trackAtCursor(menu, hwnd_);
  // Lets the menu dismiss cleanly.
  PostMessageW(hwnd_, WM_NULL, 0, 0);
  if (const Item* item = chosenItem(items, static_cast<long>(command))) item->Do();
}

LRESULT CALLBACK Tray::windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  Tray* t = nullptr;
  {
    std::lock_guard l(registry().mu);
    auto it = registry().trays.find(hwnd);
    if (it != registry().trays.end()) t = it->second;
  }
  if (t == nullptr) return DefWindowProcW(hwnd, msg, wp, lp);
  return t->handle(msg, wp, lp);
}

LRESULT Tray::handle(UINT msg, WPARAM wp, LPARAM lp) {
  if (Hook) {
    if (auto result = Hook(hwnd_, msg, wp, lp)) return *result;
  }
  if (msg == kIconMessage) {
    switch (LOWORD(lp)) {
      case WM_LBUTTONUP:
      case WM_LBUTTONDBLCLK:
        if (onDefault_) {
          onDefault_();
        } else {
          showMenu();
        }
        return 0;
      case WM_RBUTTONUP:
        showMenu();
        return 0;
      default:
        return 0;
    }
  }
  if (msg == kDrainMessage) {
    drain();
    return 0;
  }
  if (msg != 0 && msg == taskbarCreatedMessage()) {
    add();
    return 0;
  }
  return DefWindowProcW(hwnd_, msg, wp, lp);
}

}  // namespace tolvo::tray
