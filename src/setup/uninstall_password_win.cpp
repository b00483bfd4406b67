#include <windows.h>

#include <memory>
#include <thread>

#include "agent/config.h"
#include "base/sync.h"
#include "base/task_set.h"
#include "base/text.h"
#include "setup/password_window_win.h"
#include "setup/uninstall_password.h"
#include "winshell/winshell.h"

namespace tolvo::setup {
namespace {

constexpr const wchar_t* kClass = L"TolvoNirvelUninstallPw";
constexpr UINT kReenable = WM_APP + 1;

struct PwDialog {
  explicit PwDialog(std::string hash) : tries(std::move(hash)) {}
  HWND hwnd = nullptr;
  HWND edit = nullptr;
  HWND status = nullptr;
  HWND ok = nullptr;
  PasswordTries tries;
  bool accepted = false;
  const PasswordWindowOptions* opts = nullptr;
  HFONT font = nullptr;
  HFONT titleFont = nullptr;
  base::TaskSet waits;  // the re-enabling delays; stopped and joined when the window is gone
};

// The window procedure reaches its state through this; one window at a time.
PwDialog* g_dialog = nullptr;

void setText(HWND w, std::string_view text) {
  SetWindowTextW(w, base::wide(text).c_str());
}

std::string editText(HWND edit) {
  const int n = GetWindowTextLengthW(edit);
  std::wstring w(std::size_t(n) + 1, L'\0');
  GetWindowTextW(edit, w.data(), n + 1);
  w.resize(std::size_t(n));
  return base::narrow(w);
}

void check(PwDialog& d) {
  auto o = d.tries.enter(editText(d.edit));
  switch (o.kind) {
    case PasswordTries::Kind::Empty:
      setText(d.status, o.status);
      return;
    case PasswordTries::Kind::Accepted:
      d.accepted = true;
      DestroyWindow(d.hwnd);
      return;
    case PasswordTries::Kind::Wrong: {
      SetWindowTextW(d.edit, L"");
      setText(d.status, o.status);
      EnableWindow(d.ok, FALSE);
      EnableWindow(d.edit, FALSE);
      // The task only sleeps and posts; the window is touched on its own thread only.
      (void)d.waits.spawn([hwnd = d.hwnd, wait = d.opts->scaleWait(o.wait)](std::stop_token st) {
        if (base::sleepFor(st, wait)) PostMessageW(hwnd, kReenable, 0, 0);
      });
      return;
    }
    case PasswordTries::Kind::TooMany:
      SetWindowTextW(d.edit, L"");
      if (d.opts->errorBox) {
        d.opts->errorBox(o.status);
      } else {
        winshell::MessageBox(o.status, MB_ICONERROR);
      }
      DestroyWindow(d.hwnd);
      return;
  }
}

LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  PwDialog* d = g_dialog;
  switch (msg) {
    case WM_COMMAND:
      if (d && LOWORD(wp) == IDOK) {
        check(*d);
        return 0;
      }
      if (LOWORD(wp) == IDCANCEL) {
        DestroyWindow(hwnd);
        return 0;
      }
      break;
    case WM_CLOSE:
      DestroyWindow(hwnd);
      return 0;
    case kReenable:
      if (d) {
        EnableWindow(d->ok, TRUE);
        EnableWindow(d->edit, TRUE);
        SetFocus(d->edit);
      }
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      break;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

HFONT segoe(int px, int weight) {
  return CreateFontW(-px, 0, 0, 0, weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                     CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH | FF_DONTCARE,
                     L"Segoe UI");
}

HWND child(PwDialog& d, const wchar_t* cls, const wchar_t* text, DWORD style, DWORD ex, int x,
           int y, int w, int h, int id, HFONT font) {
  HWND c = CreateWindowExW(ex, cls, text, WS_CHILD | WS_VISIBLE | style, x, y, w, h, d.hwnd,
                           reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                           GetModuleHandleW(nullptr), nullptr);
  SendMessageW(c, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
  return c;
}

}  // namespace

bool runPasswordWindow(std::string hash, const PasswordWindowOptions& opts) {
  HINSTANCE inst = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = proc;
  wc.hInstance = inst;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  wc.hIcon =
      static_cast<HICON>(LoadImageW(inst, MAKEINTRESOURCEW(2), IMAGE_ICON, 0, 0, LR_DEFAULTSIZE));
  wc.hIconSm = static_cast<HICON>(LoadImageW(inst, MAKEINTRESOURCEW(2), IMAGE_ICON, 16, 16, 0));
  wc.lpszClassName = kClass;
  RegisterClassExW(&wc);  // already registered by an earlier run: fine

  auto d = std::make_unique<PwDialog>(std::move(hash));
  d->opts = &opts;
  d->font = segoe(16, FW_NORMAL);
  d->titleFont = segoe(20, FW_SEMIBOLD);
  g_dialog = d.get();

  const int w = 460, h = 270;
  const int x = (GetSystemMetrics(SM_CXSCREEN) - w) / 2;
  const int y = (GetSystemMetrics(SM_CYSCREEN) - h) / 2;
  d->hwnd = CreateWindowExW(
      WS_EX_CONTROLPARENT | WS_EX_TOPMOST, kClass, L"Tolvo Nirvel · Quesna Remote Support",
      WS_VISIBLE | WS_CAPTION | WS_SYSMENU, x, y, w, h, nullptr, nullptr, inst, nullptr);
  bool accepted = false;
  if (d->hwnd) {
    PwDialog& s = *d;
    child(s, L"STATIC", L"Desinstalar Tolvo Nirvel", 0, 0, 24, 16, 396, 26, -1, s.titleFont);
    child(s, L"STATIC",
          L"Para desinstalar el soporte remoto de Grupo Quesna de este equipo hace falta la "
          L"contraseña de desinstalación.",
          0, 0, 24, 46, 396, 40, -1, s.font);
    child(s, L"STATIC", L"Contraseña", 0, 0, 24, 92, 396, 20, -1, s.font);
    s.edit = child(s, L"EDIT", L"", ES_PASSWORD | WS_TABSTOP | ES_AUTOHSCROLL, WS_EX_CLIENTEDGE, 24,
                   114, 396, 26, kPasswordEditId, s.font);
    SendMessageW(s.edit, EM_LIMITTEXT, 128, 0);
    s.status = child(s, L"STATIC", L"", 0, 0, 24, 146, 396, 36, kPasswordStatusId, s.font);
    s.ok = child(s, L"BUTTON", L"Desinstalar", BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 188, 186, 116, 32,
                 IDOK, s.font);
    child(s, L"BUTTON", L"Cancelar", BS_PUSHBUTTON | WS_TABSTOP, 0, 316, 186, 116, 32, IDCANCEL,
          s.font);
    SetForegroundWindow(s.hwnd);
    SetFocus(s.edit);

    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) {
      if (!IsDialogMessageW(s.hwnd, &m)) {
        TranslateMessage(&m);
        DispatchMessageW(&m);
      }
    }
    accepted = s.accepted;
  }
  d->waits.stopAll();
  d->waits.joinAll();
  g_dialog = nullptr;
  DeleteObject(d->font);
  DeleteObject(d->titleFont);
  return accepted;
}

bool AskUninstallPassword() {
  auto cfg = agent::LoadConfig(agent::ConfigPath());
  // A broken installation can always be removed.
  if (!cfg) return true;
  switch (passwordNeed(cfg->UninstallPw)) {
    case PasswordNeed::NotReceived:
      winshell::MessageBox(kNotReceivedText, MB_ICONWARNING);
      return false;
    case PasswordNeed::NotRequired:
      return true;
    case PasswordNeed::Ask:
      break;
  }
  // The window lives on a thread of its own, bound to it for its whole life.
  bool accepted = false;
  std::thread([&] { accepted = runPasswordWindow(cfg->UninstallPw); }).join();
  return accepted;
}

}  // namespace tolvo::setup
