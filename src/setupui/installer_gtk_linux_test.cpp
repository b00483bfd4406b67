#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "setupui/gtk_script_test.h"
#include "setupui/installer_test_fixture.h"

namespace tolvo::setupui {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::find;
using testing::kPassword;
using testing::text;

constexpr const char* kTitle = "Tolvo Nirvel · Quesna Remote Support";

class InstallerGtk : public testing::EnrolConsoleFixture {
 protected:
  void SetUp() override {
    if (!testing::useXvfb()) GTEST_SKIP() << "no Xvfb";
    useConsole("pc-prueba", "Debian GNU/Linux 12 (bookworm)");
  }
  GtkWidget* w(const char* name) const { return find(testing::toplevel(kTitle), name); }
  void type(const char* name, const char* s) const { gtk_entry_set_text(GTK_ENTRY(w(name)), s); }
  void install() const { gtk_button_clicked(GTK_BUTTON(w("install"))); }

  testing::Script script;
};

TEST_F(InstallerGtk, RefusesAnIncompleteFormAndEnrolsOnTheSecondTryAtTheConsole) {
  script.wait("la ventana", [&] { return w("email") && gtk_widget_get_mapped(w("email")); })
      .then([&] {
        EXPECT_EQ(text(w("title")), "Instalar Tolvo Nirvel");
        EXPECT_EQ(text(w("intro")),
                  "Acceso remoto desatendido de Quesna. Identifícate con tu cuenta de técnico de "
                  "la consola Tolvo. Se instalará en /opt/tolvo-nirvel.");
        EXPECT_EQ(text(w("name")), "pc-prueba");
        EXPECT_TRUE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(w("shared"))));
        EXPECT_FALSE(gtk_entry_get_visibility(GTK_ENTRY(w("password"))));
        EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(testing::toplevel(kTitle))), w("email"));
        type("email", "  tec@quesna.es ");
        type("password", kPassword);
        type("code", "12345678");
        EXPECT_EQ(text(w("code")), "1234567");  // no more than seven characters go in
        for (const char* code : {"12345", "1234567", "12 345"}) {
          type("code", code);
          install();
          EXPECT_EQ(text(w("status")), kFormIncomplete) << code;
        }
        EXPECT_TRUE(enrolments().empty());
        type("code", "111 111");
        install();
        EXPECT_EQ(text(w("status")), kEnrolling);
        EXPECT_FALSE(gtk_widget_get_sensitive(w("install")));
      })
      .wait("el rechazo", [&] { return gtk_widget_get_sensitive(w("install")); })
      .then([&] {
        EXPECT_EQ(text(w("status")).rfind("No se ha podido dar de alta: ", 0), 0u)
            << text(w("status"));
        EXPECT_EQ(text(w("email")), "  tec@quesna.es ");  // the form is kept
        testing::screenshot("alta-rechazada");
        type("name", "");
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(w("shared")), FALSE);
        type("code", "123 456");
        gtk_widget_activate(w("code"));  // Enter in a box is the default button
      });
  script.start(15s);
  auto cfg = runEnrolWindow("0.10.55", "/opt/tolvo-nirvel", deps);
  EXPECT_EQ(script.failure(), "");
  EXPECT_TRUE(script.done());
  ASSERT_TRUE(cfg);
  EXPECT_FALSE(cfg->DeviceID.empty());
  const auto sent = enrolments();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["code"], "111111");
  const json& last = sent[1];
  EXPECT_EQ(last["email"], "tec@quesna.es");
  EXPECT_EQ(last["password"], kPassword);
  EXPECT_EQ(last["code"], "123456");
  EXPECT_EQ(last["name"], "");
  EXPECT_EQ(last["hostname"], "pc-prueba");
  EXPECT_EQ(last["os"], "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(last["version"], "0.10.55");
  EXPECT_EQ(last["shared"], false);
  EXPECT_FALSE(console->device(cfg->DeviceID)["shared"].get<bool>());
}

TEST_F(InstallerGtk, AfterTheEnrolmentTheSetupWindowInstallsWithTheServersName) {
  deps.enroll = testing::enrolNamedByTheServer();
  std::string installedFor;
  script.wait("la ventana", [&] { return w("email") != nullptr; })
      .then([&] {
        type("email", "tec@quesna.es");
        type("password", "x");
        type("code", "123456");
        install();
      })
      .wait("el asistente", [&] { return w("heading") != nullptr; })
      .wait("Finalizar", [&] { return text(w("primary")) == "Finalizar"; })
      .then([&] {
        EXPECT_EQ(text(w("heading")), "Tolvo Nirvel está instalado");
        EXPECT_EQ(text(w("intro")),
                  "El equipo aparece en la consola como «Recepción (pc-prueba)». Tienes el icono "
                  "en los iconos ocultos de la barra de tareas y el acceso «Tolvo Nirvel» en el "
                  "menú Inicio.");
        EXPECT_EQ(text(w("folder")), "/opt/tolvo-nirvel");
        EXPECT_EQ(text(w("log")), "✓ Copiando el programa\n");
        gtk_button_clicked(GTK_BUTTON(w("primary")));
      });
  script.start();
  runInstaller(
      "0.10.55", "/opt/tolvo-nirvel",
      [&](const agent::Config& c) {
        return std::vector<Step>{{"Copiando el programa", [&installedFor, c] {
                                    installedFor = c.DeviceID;
                                    return base::ok();
                                  }}};
      },
      deps);
  EXPECT_EQ(script.failure(), "");
  EXPECT_TRUE(script.done());
  EXPECT_EQ(installedFor, "d-1");
}

TEST_F(InstallerGtk, ClosingWhileTheEnrolmentIsInFlightInstallsNothing) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  deps.enroll = testing::enrolHeldUntil(released);
  bool installed = false;
  script.wait("la ventana", [&] { return w("email") != nullptr; }).then([&] {
    type("email", "tec@quesna.es");
    type("password", "x");
    type("code", "123456");
    install();
    gtk_button_clicked(GTK_BUTTON(w("cancel")));
    release.set_value();
  });
  script.start();
  runInstaller(
      "0.10.55", "/opt/tolvo-nirvel",
      [&](const agent::Config&) {
        installed = true;
        return std::vector<Step>{};
      },
      deps);
  EXPECT_EQ(script.failure(), "");
  EXPECT_TRUE(script.done());
  EXPECT_FALSE(installed);
}

}  // namespace
}  // namespace tolvo::setupui
