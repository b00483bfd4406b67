// The session window on a Linux desktop: who is connected, the connection and recording pills,
// and the chat, open-folder and disconnect buttons; the chat window, the feedback window and the
// questions hang off it. The GTK thread is this object's own: every window is made and changed
// there, other threads change state under the lock and post work to it.
#pragma once

#include <gtk/gtk.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/task_set.h"
#include "platform/gtk_kit_linux.h"
#include "platform/platform.h"
#include "platform/ui_linux.h"
#include "platform/ui_rules.h"

namespace tolvo::platform {

struct GtkUIOptions {
  std::string display;                              // empty: $DISPLAY
  std::chrono::milliseconds feedbackIdle{600'000};  // the feedback window closes itself then
  std::chrono::milliseconds feedbackDone{4'000};    // and this long after a delivery
};

class GtkUI final : public UI {
 public:
  // nullptr when the display cannot be opened.
  static std::unique_ptr<GtkUI> open(base::LoggerPtr log, GtkUIOptions opts = {});
  ~GtkUI() override;
  GtkUI(const GtkUI&) = delete;
  GtkUI& operator=(const GtkUI&) = delete;

  void run(const std::string& technician, UIEvents events) override;
  void setStatus(const std::string& text) override;
  void message(const std::string& text) override;
  bool ask(const std::string& text) override;
  void chat(const std::string& from, const std::string& text) override;
  void fileSaved(const std::filesystem::path& path) override;
  void feedback(const std::string& heading,
                std::function<base::Status(const FeedbackForm&)> submit) override;
  void close() override;

  // What a person at the screen sees and presses, for the tests. Called on the GTK thread
  // (through onGtk); the widgets are null while their window does not exist.
  template <typename F>
  auto onGtk(F fn) {
    return gtk_->call(std::move(fn));
  }
  struct Session {
    GtkWidget* window = nullptr;
    GtkWidget* chat = nullptr;
    GtkWidget* folder = nullptr;
    GtkWidget* end = nullptr;
    GtkWidget* headline = nullptr;
    GtkWidget* detail = nullptr;
    std::vector<std::string> pills;  // labels of the pills drawn last, left to right
  };
  Session session() const;
  struct ChatView {
    GtkWidget* window = nullptr;
    GtkWidget* input = nullptr;
    GtkWidget* send = nullptr;
    GtkTextBuffer* log = nullptr;
    bool attention = false;  // the last opening asked for the user's attention
  };
  ChatView chatView() const;
  struct FeedbackView {
    GtkWidget* window = nullptr;
    GtkWidget* heading = nullptr;
    GtkWidget* info = nullptr;
    GtkWidget* name = nullptr;
    GtkWidget* company = nullptr;
    GtkWidget* comment = nullptr;  // a GtkTextView
    GtkWidget* send = nullptr;
    GtkWidget* close = nullptr;
    std::vector<GtkWidget*> labels;
  };
  FeedbackView feedbackView() const;
  // The question or message box open now (the latest), null when none.
  GtkWidget* dialog() const;

  struct FeedbackWin;  // the feedback window's state

 private:
  GtkUI(base::LoggerPtr log, GtkUIOptions opts, std::unique_ptr<gtk::GtkThread> thread);

  // GTK thread.
  void createSession();
  void destroyWindows();
  void repaint();
  void drawHeader(cairo_t* cr, int w, int h);
  void closeRequested();
  void background(std::function<void()> f);
  // A modal box: the answer reaches `done` on the GTK thread (GTK_RESPONSE_YES, _OK, or other).
  GtkWidget* box(const std::string& text, GtkMessageType type, GtkButtonsType buttons,
                 GtkWindow* owner, std::function<void(int)> done);

  // Chat (GTK thread).
  bool createChat();
  void openChat(bool attention);
  void sendChat();
  void showChatText();

  // Feedback (GTK thread).
  void openFeedback(const std::string& heading,
                    std::function<base::Status(const FeedbackForm&)> submit,
                    std::function<void()> closed);
  void closeFeedback();

  base::LoggerPtr log_;
  GtkUIOptions opts_;

  mutable std::mutex mu_;
  bool shown_ = false;                 // guarded by mu_: a session window exists or is coming
  std::string status_;                 // guarded by mu_
  bool rec_ = false;                   // guarded by mu_
  std::filesystem::path lastFile_;     // guarded by mu_
  std::vector<ui::ChatMsg> chatMsgs_;  // guarded by mu_

  // Set by run() before the window is made, then read only.
  UIEvents ev_;
  std::string tech_;

  // GTK thread only.
  Session s_;
  int btnTop_ = 0;
  ChatView c_;
  std::size_t chatShown_ = 0;
  bool chatHint_ = false;
  std::shared_ptr<FeedbackWin> fb_;
  std::vector<GtkWidget*> dialogs_;

  ui::ChatOutbox outbox_;  // before tasks_, whose drains use it
  base::TaskSet tasks_;    // callbacks into the engine and feedback deliveries
  std::unique_ptr<gtk::GtkThread> gtk_;
};

}  // namespace tolvo::platform
