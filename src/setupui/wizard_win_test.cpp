#include <windows.h>
// windows.h first
#include <commctrl.h>

#include <gtest/gtest.h>

#include <future>

#include "setupui/win_test_util_win_test.h"
#include "setupui/window_ids.h"
#include "setupui/wizard.h"

#ifndef PBM_GETSTATE
#define PBM_GETSTATE (WM_USER + 17)
#endif

namespace tolvo::setupui {
namespace {

using namespace std::chrono_literals;
using testing::text;

// A run of the window on a thread of its own, as the installer gives it one.
class WizardWin : public ::testing::Test {
 protected:
  void TearDown() override {
    if (result.valid() && result.wait_for(0s) != std::future_status::ready && hwnd) {
      PostMessageW(hwnd, WM_COMMAND, MAKEWPARAM(ids::kPrimary, BN_CLICKED), 0);
      PostMessageW(hwnd, WM_CLOSE, 0, 0);
    }
  }
  void open(const Page& p) {
    page = p;
    result = std::async(std::launch::async, [this] { return setupui::Run(page); });
    hwnd = testing::findWindow(L"TolvoSetupWindow", ids::kCancel);
    ASSERT_NE(hwnd, nullptr);
  }
  HWND item(int id) const { return GetDlgItem(hwnd, id); }
  std::string itemText(int id) const { return text(item(id)); }
  bool finished() { return result.wait_for(5s) == std::future_status::ready; }
  COLORREF barPixel(int x) const {
    HDC dc = GetDC(item(ids::kProgress));
    const COLORREF c = GetPixel(dc, x, 10);
    ReleaseDC(item(ids::kProgress), dc);
    return c;
  }

  Page page;
  std::future<RunOutcome> result;
  HWND hwnd = nullptr;
};

TEST_F(WizardWin, AFailingThirdStepOfEightShowsTheCrossTheRedBarAndCerrar) {
  Page p;
  p.Title = "Tolvo Nirvel · Quesna Remote Support";
  p.Heading = "Instalando Tolvo Nirvel";
  p.Intro =
      "El equipo ya está dado de alta en la consola como «Recepción». Ahora se instala el "
      "servicio.";
  p.Dest = "C:\\Program Files\\Tolvo Nirvel";
  p.Start = true;
  p.Steps = [](const std::vector<bool>&) {
    std::vector<Step> steps;
    for (int i = 1; i <= 8; ++i) {
      steps.push_back({"Paso " + std::to_string(i), [i]() -> base::Status {
                         if (i == 3) return base::fail("acceso denegado");
                         return base::ok();
                       }});
    }
    return steps;
  };
  ASSERT_NO_FATAL_FAILURE(open(p));
  ASSERT_TRUE(testing::waitFor([&] { return itemText(ids::kPrimary) == "Cerrar"; }));
  EXPECT_EQ(itemText(ids::kLog), "✓ Paso 1\r\n✓ Paso 2\r\n✗ Paso 3: acceso denegado\r\n");
  EXPECT_EQ(itemText(ids::kStepLabel), "No se ha podido completar: acceso denegado");
  EXPECT_EQ(SendMessageW(item(ids::kProgress), PBM_GETPOS, 0, 0), 2);
  EXPECT_EQ(SendMessageW(item(ids::kProgress), PBM_GETRANGE, FALSE, 0), 8);
  EXPECT_EQ(SendMessageW(item(ids::kProgress), PBM_GETBARCOLOR, 0, 0), RGB(0xB4, 0x23, 0x18));
  // The filled part of the bar (two eighths) is red on screen, the rest is not.
  EXPECT_TRUE(testing::waitFor([&] { return barPixel(20) == RGB(0xB4, 0x23, 0x18); }))
      << std::hex << barPixel(20);
  EXPECT_NE(barPixel(400), RGB(0xB4, 0x23, 0x18));
  EXPECT_FALSE(IsWindowVisible(item(ids::kCancel)));
  EXPECT_TRUE(IsWindowEnabled(item(ids::kPrimary)));
  EXPECT_EQ(itemText(ids::kFolderLabel), "Carpeta de instalación:");
  EXPECT_EQ(itemText(ids::kFolder), "C:\\Program Files\\Tolvo Nirvel");
  EXPECT_EQ(text(hwnd), "Tolvo Nirvel · Quesna Remote Support");
  RECT r{};
  GetWindowRect(hwnd, &r);
  EXPECT_EQ(r.right - r.left, 540);
  EXPECT_EQ(r.bottom - r.top, 470);
  testing::screenshot("asistente-fallo-win");
  SendMessageW(item(ids::kPrimary), BM_CLICK, 0, 0);
  ASSERT_TRUE(finished());
  const RunOutcome out = result.get();
  EXPECT_FALSE(out.succeeded);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->text(), "acceso denegado");
}

TEST_F(WizardWin, EscapeAltF4AndCloseDoNothingWhileRunningAndSuccessShowsTheFinishedTexts) {
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::vector<bool> stepsSaw, doneSaw;
  Page p;
  p.Title = "Tolvo Nirvel";
  p.Heading = "Desinstalar Tolvo Nirvel";
  p.Intro = "Se quitará el programa de este equipo.";
  p.Button = "Desinstalar";
  p.Options = {{"Borrar también los datos", true}, {"Guardar el registro", false}};
  p.Steps = [&](const std::vector<bool>& v) {
    stepsSaw = v;
    return std::vector<Step>{{"Parando el servicio",
                              [opened]() -> base::Status {
                                if (opened.wait_for(10s) != std::future_status::ready)
                                  return base::fail("sin permiso");
                                return base::ok();
                              }},
                             {"Borrando archivos", [] { return base::ok(); }}};
  };
  p.DoneHead = "Tolvo Nirvel se ha desinstalado";
  p.DoneText = "Ya puedes cerrar esta ventana.";
  p.OnDone = [&](const std::vector<bool>& v) { doneSaw = v; };
  ASSERT_NO_FATAL_FAILURE(open(p));
  EXPECT_EQ(itemText(ids::kPrimary), "Desinstalar");
  EXPECT_EQ(itemText(ids::kCancel), "Cancelar");
  EXPECT_EQ(item(ids::kFolder), nullptr);
  EXPECT_FALSE(IsWindowVisible(item(ids::kProgress)));
  EXPECT_FALSE(IsWindowVisible(item(ids::kLog)));
  EXPECT_EQ(SendMessageW(item(ids::kFirstOption), BM_GETCHECK, 0, 0), BST_CHECKED);
  SendMessageW(item(ids::kFirstOption + 1), BM_CLICK, 0, 0);
  SendMessageW(item(ids::kPrimary), BM_CLICK, 0, 0);
  ASSERT_TRUE(
      testing::waitFor([&] { return itemText(ids::kStepLabel) == "Parando el servicio…"; }));
  EXPECT_TRUE(IsWindowVisible(item(ids::kProgress)));
  EXPECT_FALSE(IsWindowEnabled(item(ids::kPrimary)));
  EXPECT_FALSE(IsWindowEnabled(item(ids::kCancel)));
  EXPECT_FALSE(IsWindowEnabled(item(ids::kFirstOption)));
  testing::screenshot("asistente-en-marcha-win");

  // Escape goes through the dialog keys of the loop; Alt+F4 and the title-bar button both end
  // in the close request.
  PostMessageW(item(ids::kLog), WM_KEYDOWN, VK_ESCAPE, 0);
  PostMessageW(hwnd, WM_SYSCOMMAND, SC_CLOSE, 0);
  PostMessageW(hwnd, WM_CLOSE, 0, 0);
  PostMessageW(hwnd, WM_COMMAND, MAKEWPARAM(ids::kCancel, BN_CLICKED), 0);
  PostMessageW(hwnd, WM_COMMAND, MAKEWPARAM(ids::kPrimary, BN_CLICKED), 0);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(IsWindow(hwnd));
  EXPECT_EQ(result.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(itemText(ids::kStepLabel), "Parando el servicio…");
  gate.set_value();

  ASSERT_TRUE(testing::waitFor([&] { return itemText(ids::kPrimary) == "Finalizar"; }));
  EXPECT_EQ(itemText(ids::kLog), "✓ Parando el servicio\r\n✓ Borrando archivos\r\n");
  EXPECT_EQ(itemText(ids::kStepLabel), "Completado.");
  EXPECT_EQ(itemText(ids::kHeading), "Tolvo Nirvel se ha desinstalado");
  EXPECT_EQ(itemText(ids::kIntro), "Ya puedes cerrar esta ventana.");
  EXPECT_EQ(SendMessageW(item(ids::kProgress), PBM_GETPOS, 0, 0), 2);
  EXPECT_FALSE(IsWindowVisible(item(ids::kCancel)));
  testing::screenshot("asistente-hecho-win");
  SendMessageW(item(ids::kPrimary), BM_CLICK, 0, 0);
  ASSERT_TRUE(finished());
  const RunOutcome out = result.get();
  EXPECT_TRUE(out.succeeded);
  EXPECT_FALSE(out.error);
  EXPECT_EQ(stepsSaw, (std::vector<bool>{true, true}));
  EXPECT_EQ(doneSaw, (std::vector<bool>{true, true}));
}

TEST_F(WizardWin, AnEmptyListCompletesAtOnceAndClosingBeforeARunGivesNothing) {
  Page p;
  p.Title = "Tolvo Nirvel";
  p.Start = true;
  p.AutoDone = true;
  p.Steps = [](const std::vector<bool>&) { return std::vector<Step>{}; };
  ASSERT_NO_FATAL_FAILURE(open(p));
  ASSERT_TRUE(testing::waitFor([&] { return itemText(ids::kStepLabel) == "Completado."; }));
  EXPECT_EQ(itemText(ids::kPrimary), "Finalizar");
  ASSERT_TRUE(finished());  // AutoDone closes it after 1.2 s
  EXPECT_TRUE(result.get().succeeded);

  Page q;
  q.Title = "Tolvo Nirvel";
  q.Steps = [](const std::vector<bool>&) { return std::vector<Step>{}; };
  ASSERT_NO_FATAL_FAILURE(open(q));
  PostMessageW(hwnd, WM_CLOSE, 0, 0);
  ASSERT_TRUE(finished());
  const RunOutcome out = result.get();
  EXPECT_FALSE(out.succeeded);
  EXPECT_FALSE(out.error);
}

}  // namespace
}  // namespace tolvo::setupui
