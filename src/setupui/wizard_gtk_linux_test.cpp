#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include "setupui/gtk_script_test.h"
#include "setupui/wizard.h"

namespace tolvo::setupui {
namespace {

using namespace std::chrono_literals;
using testing::find;
using testing::text;

constexpr const char* kTitle = "Tolvo Nirvel · prueba del asistente";

// A step that waits for the test to let it finish (at most 10 s, so that a failed test ends).
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened{open.get_future().share()};
  base::Status pass() const {
    if (opened.wait_for(10s) != std::future_status::ready) return base::fail("sin permiso");
    return base::ok();
  }
};

class WizardGtk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::useXvfb()) GTEST_SKIP() << "no Xvfb";
  }
  GtkWidget* win() const { return testing::toplevel(kTitle); }
  GtkWidget* w(const char* name) const { return find(win(), name); }
  testing::Script script;
};

std::vector<Step> eight(int failing) {
  std::vector<Step> steps;
  for (int i = 1; i <= 8; ++i) {
    steps.push_back({"Paso " + std::to_string(i), [i, failing]() -> base::Status {
                       if (i == failing) return base::fail("no hay espacio en el disco");
                       return base::ok();
                     }});
  }
  return steps;
}

TEST_F(WizardGtk, AFailingThirdStepOfEightShowsTheCrossTheRedBarAndCerrar) {
  Page page;
  page.Title = kTitle;
  page.Heading = "Instalando Tolvo Nirvel";
  page.Intro = "Un momento.";
  page.Dest = "/opt/tolvo-nirvel";
  page.Start = true;
  page.Steps = [](const std::vector<bool>&) { return eight(3); };
  script.wait("Cerrar", [&] { return text(w("primary")) == "Cerrar"; }).then([&] {
    EXPECT_EQ(text(w("log")), "✓ Paso 1\n✓ Paso 2\n✗ Paso 3: no hay espacio en el disco\n");
    EXPECT_EQ(text(w("step")), "No se ha podido completar: no hay espacio en el disco");
    EXPECT_DOUBLE_EQ(gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(w("progress"))), 2.0 / 8);
    EXPECT_TRUE(gtk_style_context_has_class(gtk_widget_get_style_context(w("progress")), "failed"));
    EXPECT_FALSE(gtk_widget_get_visible(w("cancel")));
    EXPECT_TRUE(gtk_widget_get_sensitive(w("primary")));
    EXPECT_EQ(text(w("heading")), "Instalando Tolvo Nirvel");
    EXPECT_EQ(text(w("folder-label")), "Carpeta de instalación:");
    EXPECT_EQ(text(w("folder")), "/opt/tolvo-nirvel");
    testing::screenshot("asistente-fallo");
    gtk_button_clicked(GTK_BUTTON(w("primary")));
  });
  script.start();
  const RunOutcome out = setupui::Run(page);
  EXPECT_EQ(script.failure(), "");
  EXPECT_TRUE(script.done());
  EXPECT_FALSE(out.succeeded);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->text(), "no hay espacio en el disco");
}

TEST_F(WizardGtk, WhileStepsRunNothingClosesItAndASuccessEndsWithTheFinishedTexts) {
  Gate gate;
  std::vector<bool> stepsSaw, doneSaw;
  Page page;
  page.Title = kTitle;
  page.Heading = "Desinstalar";
  page.Intro = "Se quitará el programa.";
  page.Button = "Desinstalar";
  page.Options = {{"Borrar también los datos", false}};
  page.Steps = [&](const std::vector<bool>& v) {
    stepsSaw = v;
    return std::vector<Step>{{"Parando el servicio", [&] { return gate.pass(); }},
                             {"Borrando archivos", [] { return base::ok(); }}};
  };
  page.DoneHead = "Desinstalado";
  page.DoneText = "Ya no queda nada.";
  page.OnDone = [&](const std::vector<bool>& v) { doneSaw = v; };
  script.wait("la ventana", [&] { return w("primary") && gtk_widget_get_mapped(w("primary")); })
      .then([&] {
        EXPECT_EQ(text(w("primary")), "Desinstalar");
        EXPECT_EQ(text(w("cancel")), "Cancelar");
        EXPECT_FALSE(gtk_widget_get_visible(w("progress")));
        EXPECT_FALSE(gtk_widget_get_visible(w("log-box")));
        EXPECT_EQ(w("folder"), nullptr);  // no destination given
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(w("option-0")), TRUE);
        gtk_button_clicked(GTK_BUTTON(w("primary")));
      })
      .wait("el primer paso", [&] { return text(w("step")) == "Parando el servicio…"; })
      .then([&] {
        EXPECT_TRUE(gtk_widget_get_visible(w("progress")));
        EXPECT_FALSE(gtk_widget_get_sensitive(w("primary")));
        EXPECT_FALSE(gtk_widget_get_sensitive(w("cancel")));
        EXPECT_FALSE(gtk_widget_get_sensitive(w("option-0")));
        testing::screenshot("asistente-en-marcha");
        testing::pressEscape(win());
        testing::askToClose(win());
        gtk_button_clicked(GTK_BUTTON(w("cancel")));
        gtk_button_clicked(GTK_BUTTON(w("primary")));
      })
      .wait("un momento",
            [start = std::chrono::steady_clock::now()] {
              return std::chrono::steady_clock::now() - start > 200ms;
            })
      .then([&] {
        ASSERT_NE(win(), nullptr) << "closed while running";
        EXPECT_EQ(text(w("step")), "Parando el servicio…");
        gate.open.set_value();
      })
      .wait("Finalizar", [&] { return text(w("primary")) == "Finalizar"; })
      .then([&] {
        EXPECT_EQ(text(w("log")), "✓ Parando el servicio\n✓ Borrando archivos\n");
        EXPECT_EQ(text(w("step")), "Completado.");
        EXPECT_EQ(text(w("heading")), "Desinstalado");
        EXPECT_EQ(text(w("intro")), "Ya no queda nada.");
        EXPECT_DOUBLE_EQ(gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(w("progress"))), 1.0);
        EXPECT_FALSE(
            gtk_style_context_has_class(gtk_widget_get_style_context(w("progress")), "failed"));
        EXPECT_FALSE(gtk_widget_get_visible(w("cancel")));
        testing::screenshot("asistente-hecho");
        gtk_button_clicked(GTK_BUTTON(w("primary")));
      });
  script.start();
  const RunOutcome out = setupui::Run(page);
  EXPECT_EQ(script.failure(), "");
  EXPECT_TRUE(script.done());
  EXPECT_TRUE(out.succeeded);
  EXPECT_FALSE(out.error);
  EXPECT_EQ(stepsSaw, std::vector<bool>{true});
  EXPECT_EQ(doneSaw, std::vector<bool>{true});
}

TEST_F(WizardGtk, AnEmptyListCompletesAtOnceAndAutoDoneClosesByItself) {
  int done = 0;
  Page page;
  page.Title = kTitle;
  page.Start = true;
  page.AutoDone = true;
  page.Steps = [](const std::vector<bool>&) { return std::vector<Step>{}; };
  page.OnDone = [&](const std::vector<bool>&) { ++done; };
  std::atomic<bool> sawCompleted{false};
  script.wait("Completado.", [&] { return text(w("step")) == "Completado."; }).then([&] {
    sawCompleted = true;
  });
  script.start();
  const auto began = std::chrono::steady_clock::now();
  const RunOutcome out = setupui::Run(page);
  EXPECT_GE(std::chrono::steady_clock::now() - began, 1200ms);
  EXPECT_TRUE(sawCompleted);
  EXPECT_TRUE(out.succeeded);
  EXPECT_EQ(done, 1);
}

TEST_F(WizardGtk, ClosingBeforeTheRunGivesNoSuccessAndNoError) {
  bool built = false;
  Page page;
  page.Title = kTitle;
  page.Steps = [&](const std::vector<bool>&) {
    built = true;
    return std::vector<Step>{};
  };
  script.wait("la ventana", [&] { return w("cancel") != nullptr; }).then([&] {
    testing::askToClose(win());
  });
  script.start();
  const RunOutcome out = setupui::Run(page);
  EXPECT_EQ(script.failure(), "");
  EXPECT_TRUE(script.done());
  EXPECT_FALSE(out.succeeded);
  EXPECT_FALSE(out.error);
  EXPECT_FALSE(built);
}

}  // namespace
}  // namespace tolvo::setupui
