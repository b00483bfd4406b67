#include <gtest/gtest.h>

#include "setup/uninstall_password.h"
#include "setupui/dialog.h"
#include "setupui/gtk_script_test.h"
#include "setupui/password_gtk.h"
#include "winshell/winshell.h"

namespace tolvo::setupui {
namespace {

using namespace std::chrono_literals;
namespace box = winshell::box;

class DialogGtk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::useXvfb()) GTEST_SKIP() << "no Xvfb";
    ASSERT_TRUE(HasDisplay());
  }
};

TEST_F(DialogGtk, TheMessageBoxGivesTheAnswerOfTheButtonOrOfClosingIt) {
  struct Case {
    unsigned flags;
    const char* press;  // a button's label; empty: the window is closed
    int answer;
    GtkMessageType type;
    int defaultAnswer;
  } cases[] = {
      {box::kYesNo | box::kIconQuestion | box::kDefaultSecond, "Sí", box::kAnswerYes,
       GTK_MESSAGE_QUESTION, box::kAnswerNo},
      {box::kYesNo | box::kIconQuestion, "No", box::kAnswerNo, GTK_MESSAGE_QUESTION,
       box::kAnswerYes},
      {box::kYesNo | box::kIconWarning, "", box::kAnswerNo, GTK_MESSAGE_WARNING, box::kAnswerYes},
      {box::kOk | box::kIconInformation, "Aceptar", box::kAnswerOk, GTK_MESSAGE_INFO,
       box::kAnswerOk},
      {box::kOk | box::kIconWarning, "", box::kAnswerOk, GTK_MESSAGE_WARNING, box::kAnswerOk},
  };
  const std::string title(winshell::kBrandTitle);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("flags ") + std::to_string(c.flags) + " press «" + c.press + "»");
    testing::Script script;
    script.wait("el aviso", [&] { return testing::toplevel(title) != nullptr; }).then([&] {
      GtkWidget* d = testing::toplevel(title);
      ASSERT_TRUE(GTK_IS_MESSAGE_DIALOG(d));
      GtkMessageType type{};
      g_object_get(d, "message-type", &type, nullptr);
      EXPECT_EQ(type, c.type);
      gchar* text = nullptr;
      g_object_get(d, "text", &text, nullptr);
      EXPECT_STREQ(text, "¿Quieres seguir?\n\nSegunda línea.");
      g_free(text);
      GtkWidget* def = gtk_dialog_get_widget_for_response(GTK_DIALOG(d), c.defaultAnswer);
      ASSERT_NE(def, nullptr);
      EXPECT_TRUE(gtk_widget_has_default(def));
      if (c.flags == (box::kYesNo | box::kIconQuestion | box::kDefaultSecond)) {
        testing::screenshot("aviso-pregunta");
      }
      if (*c.press) {
        GtkWidget* b = testing::button(d, c.press);
        ASSERT_NE(b, nullptr);
        gtk_button_clicked(GTK_BUTTON(b));
      } else {
        testing::askToClose(d);
      }
    });
    script.start();
    EXPECT_EQ(MessageBox("¿Quieres seguir?\n\nSegunda línea.", c.flags), c.answer);
    EXPECT_EQ(script.failure(), "");
    EXPECT_TRUE(script.done());
  }
}

// A stored hash of "contraseña correcta", as the console sends it.
constexpr const char* kStored =
    "pbkdf2-sha256$100000$c2FsLWRlLXBydWViYS0xNg$1q6CtMFWkjcBU8yHuokFVkHkB9NdpYfnE9lBNtG7L7E";

class PasswordGtk : public DialogGtk {
 protected:
  GtkWidget* w(const char* name) const {
    return testing::find(testing::toplevel("Tolvo Nirvel · Quesna Remote Support"), name);
  }
  void enter(const char* s) const {
    gtk_entry_set_text(GTK_ENTRY(w("password")), s);
    gtk_button_clicked(GTK_BUTTON(w("ok")));
  }
  PasswordWindowOptions opts() {
    PasswordWindowOptions o;
    o.scaleWait = [](std::chrono::seconds s) { return std::chrono::milliseconds(s.count() * 20); };
    o.errorBox = [this](std::string_view t) { errorText = std::string(t); };
    return o;
  }
  std::string errorText;
  testing::Script script;
};

TEST_F(PasswordGtk, WrongEntriesHoldTheBoxBackAndTheRightOneAfterFourStillOpens) {
  setup::PasswordTries tries(kStored);
  script.wait("la ventana", [&] { return w("ok") != nullptr; }).then([&] {
    EXPECT_EQ(testing::text(w("title")), "Desinstalar Tolvo Nirvel");
    EXPECT_FALSE(gtk_entry_get_visibility(GTK_ENTRY(w("password"))));
    EXPECT_EQ(gtk_entry_get_max_length(GTK_ENTRY(w("password"))), 128);
    enter("");
    EXPECT_EQ(testing::text(w("status")), setup::kEmptyText);
    EXPECT_TRUE(gtk_widget_get_sensitive(w("ok")));
  });
  for (int n = 1; n <= 4; ++n) {
    script
        .then([&] {
          enter("no es");
          EXPECT_EQ(testing::text(w("status")), setup::kWrongText);
          EXPECT_EQ(testing::text(w("password")), "");
          EXPECT_FALSE(gtk_widget_get_sensitive(w("ok")));
          EXPECT_FALSE(gtk_widget_get_sensitive(w("password")));
          // Held back: a click now is not an entry.
          gtk_button_clicked(GTK_BUTTON(w("ok")));
        })
        .wait("el botón otra vez", [&] { return gtk_widget_get_sensitive(w("ok")); });
  }
  script.then([&] {
    EXPECT_TRUE(gtk_widget_get_sensitive(w("password")));
    testing::screenshot("contrasena");
    enter("contraseña correcta");
  });
  script.start();
  EXPECT_TRUE(askPasswordGtk(tries, opts()));
  EXPECT_EQ(script.failure(), "");
  EXPECT_TRUE(script.done());
  EXPECT_EQ(tries.tries(), 4);
  EXPECT_EQ(errorText, "");
}

TEST_F(PasswordGtk, TheFifthWrongEntryEndsWithTheErrorBoxAndCancellingRefuses) {
  setup::PasswordTries tries(kStored);
  script.wait("la ventana", [&] { return w("ok") != nullptr; });
  for (int n = 1; n <= 5; ++n) {
    script.wait("el botón", [&] { return gtk_widget_get_sensitive(w("ok")); }).then([&] {
      enter("no es");
    });
  }
  script.start();
  EXPECT_FALSE(askPasswordGtk(tries, opts()));
  EXPECT_EQ(script.failure(), "");
  EXPECT_TRUE(script.done());
  EXPECT_EQ(errorText, setup::kTooManyText);

  for (int how = 0; how < 3; ++how) {
    SCOPED_TRACE(how);
    setup::PasswordTries fresh(kStored);
    testing::Script again;
    again.wait("la ventana", [&] { return w("ok") != nullptr; }).then([&] {
      gtk_entry_set_text(GTK_ENTRY(w("password")),
                         "contraseña correcta");  // typed, never confirmed
      GtkWidget* win = testing::toplevel("Tolvo Nirvel · Quesna Remote Support");
      if (how == 0) gtk_button_clicked(GTK_BUTTON(w("cancel")));
      if (how == 1) testing::askToClose(win);
      if (how == 2) testing::pressEscape(win);
    });
    again.start();
    EXPECT_FALSE(askPasswordGtk(fresh, opts()));
    EXPECT_TRUE(again.done());
  }
}

}  // namespace
}  // namespace tolvo::setupui
