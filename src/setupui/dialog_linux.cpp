#include "setupui/dialog.h"

#include <cstdio>
#include <string>

#include "setupui/gtk_linux.h"
#include "setupui/password_gtk.h"
#include "winshell/winshell.h"

namespace tolvo::setupui {

namespace {
constexpr unsigned kIconError = 0x10;
}

bool HasDisplay() {
  return gtk::ready();
}

int MessageBox(std::string_view text, unsigned flags) {
  namespace box = winshell::box;
  const bool withCancel = (flags & 0xF) == box::kYesNoCancel;
  const bool question = withCancel || (flags & 0xF) == box::kYesNo;
  // Closing a three-way question is its Cancel, as on Windows.
  const int closed = withCancel ? box::kAnswerCancel : question ? box::kAnswerNo : box::kAnswerOk;
  if (!gtk::ready()) {
    std::fprintf(stderr, "%s\n", std::string(text).c_str());
    return closed;
  }
  GtkMessageType type = GTK_MESSAGE_OTHER;
  switch (flags & 0xF0) {
    case kIconError:
      type = GTK_MESSAGE_ERROR;
      break;
    case box::kIconQuestion:
      type = GTK_MESSAGE_QUESTION;
      break;
    case box::kIconWarning:
      type = GTK_MESSAGE_WARNING;
      break;
    case box::kIconInformation:
      type = GTK_MESSAGE_INFO;
      break;
    default:
      break;
  }
  GtkWidget* d = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s",
                                        std::string(text).c_str());
  gtk_window_set_title(GTK_WINDOW(d), std::string(winshell::kBrandTitle).c_str());
  gtk_window_set_keep_above(GTK_WINDOW(d), TRUE);
  gtk_window_set_position(GTK_WINDOW(d), GTK_WIN_POS_CENTER);
  if (question) {
    gtk_dialog_add_button(GTK_DIALOG(d), "Sí", box::kAnswerYes);
    gtk_dialog_add_button(GTK_DIALOG(d), "No", box::kAnswerNo);
    if (withCancel) gtk_dialog_add_button(GTK_DIALOG(d), "Cancelar", box::kAnswerCancel);
    gtk_dialog_set_default_response(
        GTK_DIALOG(d), (flags & box::kDefaultSecond) ? box::kAnswerNo : box::kAnswerYes);
  } else {
    gtk_dialog_add_button(GTK_DIALOG(d), "Aceptar", box::kAnswerOk);
    gtk_dialog_set_default_response(GTK_DIALOG(d), box::kAnswerOk);
  }
  gtk_window_present(GTK_WINDOW(d));
  const int r = gtk_dialog_run(GTK_DIALOG(d));
  gtk_widget_destroy(d);
  if (withCancel && r == box::kAnswerCancel) return r;
  if (r == box::kAnswerYes || r == box::kAnswerNo || r == box::kAnswerOk) {
    return question && r == box::kAnswerOk ? closed : r;
  }
  return closed;
}

}  // namespace tolvo::setupui
