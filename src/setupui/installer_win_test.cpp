#include <windows.h>

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "setupui/installer_test_fixture.h"
#include "setupui/win_test_util_win_test.h"
#include "setupui/window_ids.h"

namespace tolvo::setupui {
namespace {

using namespace std::chrono_literals;
using testing::kPassword;
using testing::text;
using testing::type;

class InstallerWin : public testing::EnrolConsoleFixture {
 protected:
  void SetUp() override { useConsole("PC-PRUEBA", "Windows 11 Pro 23H2 (22631)"); }
  void TearDown() override {
    if (result.valid() && result.wait_for(0s) != std::future_status::ready && hwnd) {
      PostMessageW(hwnd, WM_CLOSE, 0, 0);
    }
  }
  void open() {
    result = std::async(std::launch::async,
                        [this] { return runEnrolWindow("0.10.55", "C:\\Tolvo", deps); });
    hwnd = testing::findWindow(L"TolvoNirvelInstaller", IDCANCEL);
    ASSERT_NE(hwnd, nullptr);
  }
  HWND item(int id) const { return GetDlgItem(hwnd, id); }
  void install() const { SendMessageW(item(ids::kInstall), BM_CLICK, 0, 0); }

  std::future<std::optional<agent::Config>> result;
  HWND hwnd = nullptr;
};

TEST_F(InstallerWin, RefusesAnIncompleteFormAndEnrolsOnTheSecondTryAtTheConsole) {
  ASSERT_NO_FATAL_FAILURE(open());
  EXPECT_EQ(text(hwnd), "Tolvo Nirvel · Quesna Remote Support");
  RECT r{};
  GetWindowRect(hwnd, &r);
  EXPECT_EQ(r.right - r.left, 500);
  EXPECT_EQ(r.bottom - r.top, 520);
  EXPECT_EQ(text(item(ids::kName)), "PC-PRUEBA");
  EXPECT_EQ(SendMessageW(item(ids::kShared), BM_GETCHECK, 0, 0), BST_CHECKED);
  EXPECT_TRUE(GetWindowLongW(item(ids::kPassword), GWL_STYLE) & ES_PASSWORD);
  EXPECT_EQ(SendMessageW(item(ids::kCode), EM_GETLIMITTEXT, 0, 0), 7);
  type(item(ids::kEmail), "  tec@quesna.es ");
  type(item(ids::kPassword), kPassword);
  for (const char* code : {"12345", "1234567", "12 345", ""}) {
    type(item(ids::kCode), code);
    install();
    EXPECT_EQ(text(item(ids::kStatus)), kFormIncomplete) << code;
  }
  EXPECT_TRUE(enrolments().empty());

  type(item(ids::kCode), "111 111");
  install();
  ASSERT_TRUE(testing::waitFor([&] {
    return text(item(ids::kStatus)).starts_with("No se ha podido dar de alta: ");
  })) << text(item(ids::kStatus));
  EXPECT_TRUE(IsWindowEnabled(item(ids::kInstall)));
  EXPECT_EQ(text(item(ids::kEmail)), "  tec@quesna.es ");  // the form is kept
  testing::screenshot("alta-rechazada-win");

  type(item(ids::kName), "");
  type(item(ids::kCode), "123 456");
  // Enter in a box is the default button.
  PostMessageW(item(ids::kCode), WM_KEYDOWN, VK_RETURN, 0);
  ASSERT_EQ(result.wait_for(15s), std::future_status::ready);
  auto cfg = result.get();
  ASSERT_TRUE(cfg);
  EXPECT_FALSE(cfg->DeviceID.empty());
  const auto sent = enrolments();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["code"], "111111");
  EXPECT_EQ(sent[1]["email"], "tec@quesna.es");
  EXPECT_EQ(sent[1]["password"], kPassword);
  EXPECT_EQ(sent[1]["code"], "123456");
  EXPECT_EQ(sent[1]["name"], "");
  EXPECT_EQ(sent[1]["hostname"], "PC-PRUEBA");
  EXPECT_EQ(sent[1]["os"], "Windows 11 Pro 23H2 (22631)");
  EXPECT_EQ(sent[1]["version"], "0.10.55");
  EXPECT_EQ(sent[1]["shared"], true);
}

TEST_F(InstallerWin, CancelOrEscapeEndItWithoutAnEnrolment) {
  for (int how = 0; how < 2; ++how) {
    SCOPED_TRACE(how);
    ASSERT_NO_FATAL_FAILURE(open());
    if (how == 0) SendMessageW(GetDlgItem(hwnd, IDCANCEL), BM_CLICK, 0, 0);
    if (how == 1) PostMessageW(item(ids::kEmail), WM_KEYDOWN, VK_ESCAPE, 0);
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(result.get());
    testing::waitFor([] { return FindWindowW(L"TolvoNirvelInstaller", nullptr) == nullptr; });
  }
  EXPECT_TRUE(enrolments().empty());
}

TEST_F(InstallerWin, ClosingWhileTheEnrolmentIsInFlightGivesNoConfiguration) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  int calls = 0;
  deps.enroll = testing::enrolHeldUntil(released, &calls);
  ASSERT_NO_FATAL_FAILURE(open());
  type(item(ids::kEmail), "tec@quesna.es");
  type(item(ids::kPassword), "x");
  type(item(ids::kCode), "123456");
  install();
  EXPECT_EQ(text(item(ids::kStatus)), kEnrolling);
  EXPECT_FALSE(IsWindowEnabled(item(ids::kInstall)));
  PostMessageW(hwnd, WM_CLOSE, 0, 0);
  ASSERT_TRUE(testing::waitFor([&] { return !IsWindow(hwnd); }));
  release.set_value();
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(result.get());
  EXPECT_EQ(calls, 1);
}

TEST_F(InstallerWin, AfterTheEnrolmentTheSetupWindowInstallsWithTheServersName) {
  deps.enroll = testing::enrolNamedByTheServer();
  std::string installedFor;
  auto run = std::async(std::launch::async, [&] {
    runInstaller(
        "0.10.55", "C:\\Program Files\\Tolvo Nirvel",
        [&](const agent::Config& c) {
          return std::vector<Step>{{"Copiando el programa", [&installedFor, c] {
                                      installedFor = c.DeviceID;
                                      return base::ok();
                                    }}};
        },
        deps);
  });
  hwnd = testing::findWindow(L"TolvoNirvelInstaller", IDCANCEL);
  ASSERT_NE(hwnd, nullptr);
  type(item(ids::kEmail), "tec@quesna.es");
  type(item(ids::kPassword), "x");
  type(item(ids::kCode), "123456");
  install();
  HWND wizard = testing::findWindow(L"TolvoSetupWindow", ids::kCancel);
  ASSERT_NE(wizard, nullptr);
  ASSERT_TRUE(
      testing::waitFor([&] { return text(GetDlgItem(wizard, ids::kPrimary)) == "Finalizar"; }));
  EXPECT_EQ(text(wizard), "Tolvo Nirvel · Quesna Remote Support");
  EXPECT_EQ(text(GetDlgItem(wizard, ids::kHeading)), "Tolvo Nirvel está instalado");
  EXPECT_EQ(text(GetDlgItem(wizard, ids::kIntro)),
            "El equipo aparece en la consola como «Recepción (PC-PRUEBA)». Tienes el icono en los "
            "iconos ocultos de la barra de tareas y el acceso «Tolvo Nirvel» en el menú Inicio.");
  EXPECT_EQ(text(GetDlgItem(wizard, ids::kFolder)), "C:\\Program Files\\Tolvo Nirvel");
  EXPECT_EQ(text(GetDlgItem(wizard, ids::kLog)), "✓ Copiando el programa\r\n");
  testing::screenshot("instalado-win");
  SendMessageW(GetDlgItem(wizard, ids::kPrimary), BM_CLICK, 0, 0);
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(installedFor, "d-1");
}

}  // namespace
}  // namespace tolvo::setupui
