#include <windows.h>

#include <memory>
#include <optional>

#include "setupui/enrol_form.h"
#include "setupui/win_controls_win.h"
#include "setupui/window_ids.h"

namespace tolvo::setupui {
namespace {

constexpr const wchar_t* kClass = L"TolvoNirvelInstaller";
constexpr UINT kEnrolled = WM_APP + 1;
constexpr int kLeft = 24;
constexpr int kWidth = 436;

struct Installer {
  const InstallerDeps* deps = nullptr;
  std::string version;
  HWND hwnd = nullptr, email = nullptr, pass = nullptr, code = nullptr, name = nullptr,
       shared = nullptr, status = nullptr, btnInstall = nullptr;
  HFONT body = nullptr, title = nullptr;
  std::optional<agent::Config> cfg;  // set by a successful enrolment
  EnrolAttempt attempt;
};

// The window procedure reaches the one enrolment window through this.
Installer* g_installer = nullptr;

void submit(Installer& in) {
  if (!IsWindowEnabled(in.btnInstall)) return;  // Enter while an enrolment is in flight
  EnrolForm form;
  form.email = win::text(in.email);
  form.password = win::text(in.pass);
  form.code = win::text(in.code);
  form.name = win::text(in.name);
  form.shared = SendMessageW(in.shared, BM_GETCHECK, 0, 0) == BST_CHECKED;
  std::optional<agent::EnrollRequest> request =
      enrolRequest(form, in.deps->hostName, in.deps->osName, in.version);
  if (!request) {
    win::setText(in.status, kFormIncomplete);
    return;
  }
  EnableWindow(in.btnInstall, FALSE);
  win::setText(in.status, kEnrolling);
  HWND hwnd = in.hwnd;
  in.attempt.start(in.deps->enroll, std::move(*request),
                   [hwnd] { PostMessageW(hwnd, kEnrolled, 0, 0); });
}

LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  Installer* in = g_installer;
  if (!in || !in->hwnd) return DefWindowProcW(hwnd, msg, wp, lp);
  if (win::closingMessage(hwnd, msg, wp)) return 0;
  switch (msg) {
    case WM_COMMAND:
      if (LOWORD(wp) == ids::kInstall) {
        submit(*in);
        return 0;
      }
      break;
    case kEnrolled: {
      base::Result<agent::Config> got = in->attempt.take();
      if (!got) {
        win::setText(in->status, std::string(kEnrolFailed) + got.error().text());
        EnableWindow(in->btnInstall, TRUE);
        return 0;
      }
      in->cfg = std::move(*got);
      DestroyWindow(hwnd);
      return 0;
    }
    default:
      break;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

void build(Installer& in, const std::string& installDir) {
  HWND h = in.hwnd;
  const DWORD edit = WS_TABSTOP | ES_AUTOHSCROLL;
  win::child(h, L"STATIC", kInstallerHeading, SS_NOPREFIX, 0, kLeft, 16, kWidth, 26, -1, in.title);
  win::child(h, L"STATIC", installerIntro(installDir), SS_NOPREFIX, 0, kLeft, 46, kWidth, 40, -1,
             in.body);
  win::child(h, L"STATIC", kEmailLabel, SS_NOPREFIX, 0, kLeft, 92, kWidth, 20, -1, in.body);
  in.email = win::child(h, L"EDIT", "", edit, WS_EX_CLIENTEDGE, kLeft, 114, kWidth, 26, ids::kEmail,
                        in.body);
  win::child(h, L"STATIC", kPasswordLabel, SS_NOPREFIX, 0, kLeft, 150, kWidth, 20, -1, in.body);
  in.pass = win::child(h, L"EDIT", "", edit | ES_PASSWORD, WS_EX_CLIENTEDGE, kLeft, 172, kWidth, 26,
                       ids::kPassword, in.body);
  win::child(h, L"STATIC", kCodeLabel, SS_NOPREFIX, 0, kLeft, 208, kWidth, 20, -1, in.body);
  in.code = win::child(h, L"EDIT", "", edit, WS_EX_CLIENTEDGE, kLeft, 230, kWidth, 26, ids::kCode,
                       in.body);
  SendMessageW(in.code, EM_LIMITTEXT, kCodeMaxChars, 0);
  win::child(h, L"STATIC", kNameLabel, SS_NOPREFIX, 0, kLeft, 266, kWidth, 20, -1, in.body);
  in.name = win::child(h, L"EDIT", in.deps->hostName, edit, WS_EX_CLIENTEDGE, kLeft, 288, kWidth,
                       26, ids::kName, in.body);
  in.shared = win::child(h, L"BUTTON", kSharedLabel, BS_AUTOCHECKBOX | WS_TABSTOP, 0, kLeft, 326,
                         kWidth, 24, ids::kShared, in.body);
  SendMessageW(in.shared, BM_SETCHECK, BST_CHECKED, 0);
  win::child(h, L"STATIC", kSharedHint, SS_NOPREFIX, 0, 42, 352, 418, 36, -1, in.body);
  in.status =
      win::child(h, L"STATIC", "", SS_NOPREFIX, 0, kLeft, 394, kWidth, 40, ids::kStatus, in.body);
  in.btnInstall = win::child(h, L"BUTTON", "Instalar", BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 228, 428,
                             116, 32, ids::kInstall, in.body);
  win::child(h, L"BUTTON", "Cancelar", BS_PUSHBUTTON | WS_TABSTOP, 0, 356, 428, 116, 32, IDCANCEL,
             in.body);
}

}  // namespace

std::optional<agent::Config> runEnrolWindow(const std::string& version,
                                            const std::string& installDir,
                                            const InstallerDeps& deps) {
  win::registerClass(kClass, proc);
  auto in = std::make_unique<Installer>();
  in->deps = &deps;
  in->version = version;
  in->body = win::font(16, false);
  in->title = win::font(20, true);
  g_installer = in.get();
  HWND hwnd = win::centredWindow(kClass, kInstallerTitle,
                                 WS_VISIBLE | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX,
                                 WS_EX_CONTROLPARENT, 500, 520);
  std::optional<agent::Config> cfg;
  if (hwnd) {
    in->hwnd = hwnd;
    build(*in, installDir);
    SetForegroundWindow(hwnd);
    SetFocus(in->email);
    win::loop(hwnd);
    cfg = std::move(in->cfg);
  }
  g_installer = nullptr;
  DeleteObject(in->body);
  DeleteObject(in->title);
  // An enrolment still in flight is waited for here, and its outcome dropped.
  in.reset();
  return cfg;
}

}  // namespace tolvo::setupui
