#include <windows.h>

#include <memory>
#include <thread>

#include "agent/config.h"
#include "base/sync.h"
#include "base/task_set.h"
#include "setup/password_window_win.h"
#include "setup/uninstall_password.h"
#include "setupui/win_controls_win.h"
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

namespace win = setupui::win;

void check(PwDialog& d) {
  auto o = d.tries.enter(win::text(d.edit));
  switch (o.kind) {
    case PasswordTries::Kind::Empty:
      win::setText(d.status, o.status);
      return;
    case PasswordTries::Kind::Accepted:
      d.accepted = true;
      DestroyWindow(d.hwnd);
      return;
    case PasswordTries::Kind::Wrong: {
      SetWindowTextW(d.edit, L"");
      win::setText(d.status, o.status);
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
  if (win::closingMessage(hwnd, msg, wp)) return 0;
  switch (msg) {
    case WM_COMMAND:
      if (d && LOWORD(wp) == IDOK) {
        check(*d);
        return 0;
      }
      break;
    case kReenable:
      if (d) {
        EnableWindow(d->ok, TRUE);
        EnableWindow(d->edit, TRUE);
        SetFocus(d->edit);
      }
      return 0;
    default:
      break;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

// This window keeps the system's Segoe UI rather than the setup windows' embedded face.
HFONT segoe(int px, int weight) {
  return CreateFontW(-px, 0, 0, 0, weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                     CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH | FF_DONTCARE,
                     L"Segoe UI");
}

}  // namespace

bool runPasswordWindow(std::string hash, const PasswordWindowOptions& opts) {
  win::registerClass(kClass, proc);

  auto d = std::make_unique<PwDialog>(std::move(hash));
  d->opts = &opts;
  d->font = segoe(16, FW_NORMAL);
  d->titleFont = segoe(20, FW_SEMIBOLD);
  g_dialog = d.get();

  d->hwnd = win::centredWindow(kClass, "Tolvo Nirvel · Quesna Remote Support",
                               WS_VISIBLE | WS_CAPTION | WS_SYSMENU,
                               WS_EX_CONTROLPARENT | WS_EX_TOPMOST, 460, 270);
  bool accepted = false;
  if (d->hwnd) {
    PwDialog& s = *d;
    HWND h = s.hwnd;
    win::child(h, L"STATIC", "Desinstalar Tolvo Nirvel", 0, 0, 24, 16, 396, 26, -1, s.titleFont);
    win::child(h, L"STATIC",
               "Para desinstalar el soporte remoto de Grupo Quesna de este equipo hace falta la "
               "contraseña de desinstalación.",
               0, 0, 24, 46, 396, 40, -1, s.font);
    win::child(h, L"STATIC", "Contraseña", 0, 0, 24, 92, 396, 20, -1, s.font);
    s.edit = win::child(h, L"EDIT", "", ES_PASSWORD | WS_TABSTOP | ES_AUTOHSCROLL, WS_EX_CLIENTEDGE,
                        24, 114, 396, 26, kPasswordEditId, s.font);
    SendMessageW(s.edit, EM_LIMITTEXT, 128, 0);
    s.status = win::child(h, L"STATIC", "", 0, 0, 24, 146, 396, 36, kPasswordStatusId, s.font);
    s.ok = win::child(h, L"BUTTON", "Desinstalar", BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 188, 186, 116,
                      32, IDOK, s.font);
    win::child(h, L"BUTTON", "Cancelar", BS_PUSHBUTTON | WS_TABSTOP, 0, 316, 186, 116, 32, IDCANCEL,
               s.font);
    SetForegroundWindow(s.hwnd);
    SetFocus(s.edit);
    win::loop(s.hwnd);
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
