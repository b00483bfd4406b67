// The session window on Windows: who is connected, the connection and recording pills, and the
// chat, open-folder and disconnect buttons; the chat window and the feedback window hang off it.
// One window thread owns every window it creates; other threads change state under the lock and
// post private messages.
#pragma once

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/sync.h"
#include "base/task_set.h"
#include "platform/drawkit_win.h"
#include "platform/platform.h"
#include "platform/ui_rules.h"

namespace tolvo::platform {

struct WinUIOptions {
  bool richEdit = true;  // false: the chat's conversation is a plain edit control
  std::chrono::milliseconds feedbackIdle{600'000};  // the feedback window closes itself then
  std::chrono::milliseconds feedbackDone{4'000};    // and this long after a delivery
};

// Private messages of the session window.
inline constexpr UINT kMsgRepaint = WM_APP + 1;
inline constexpr UINT kMsgClose = WM_APP + 2;
inline constexpr UINT kMsgShowFolder = WM_APP + 3;
inline constexpr UINT kMsgChatAttention = WM_APP + 4;

// Control ids.
inline constexpr int kIdEnd = 1002;
inline constexpr int kIdFolder = 1003;
inline constexpr int kIdSendChat = 1004;
inline constexpr int kIdChat = 1005;

class WinUI final : public UI {
 public:
  explicit WinUI(base::LoggerPtr log, WinUIOptions opts = {});
  ~WinUI() override;
  WinUI(const WinUI&) = delete;
  WinUI& operator=(const WinUI&) = delete;

  void run(const std::string& technician, UIEvents events) override;
  void setStatus(const std::string& text) override;
  void message(const std::string& text) override;
  bool ask(const std::string& text) override;
  void chat(const std::string& from, const std::string& text) override;
  void fileSaved(const std::filesystem::path& path) override;
  void feedback(const std::string& heading,
                std::function<base::Status(const FeedbackForm&)> submit) override;
  void close() override;

  // For the tests, which look at and press what the user would.
  HWND sessionWindow();
  HWND chatWindow();
  HWND chatInput();
  HWND chatLog();
  bool chatIsRich();
  // Joins the window thread (after close()).
  void waitClosed();

 private:
  static LRESULT CALLBACK sessionProc(HWND h, UINT msg, WPARAM wp, LPARAM lp);
  static LRESULT CALLBACK chatProc(HWND h, UINT msg, WPARAM wp, LPARAM lp);
  void loadIcons();
  void windowThread();
  bool createSession();
  LRESULT onSession(HWND h, UINT msg, WPARAM wp, LPARAM lp);
  void paintMain(HDC dc, int w, int h);
  void background(std::function<void()> f);

  // Chat (window thread).
  bool createChat();
  LRESULT onChat(HWND h, UINT msg, WPARAM wp, LPARAM lp);
  void openChat(bool attention);
  void sendChat();
  void showChatText();
  void paintChat(HDC dc, int w, int h);
  void richAppend(std::wstring_view text, int size, bool semibold, ui::Colour colour);

  base::LoggerPtr log_;
  WinUIOptions opts_;
  HINSTANCE inst_ = nullptr;
  HICON icon_ = nullptr, iconSm_ = nullptr;

  std::mutex mu_;
  HWND hwnd_ = nullptr;                // guarded by mu_
  std::string status_;                 // guarded by mu_
  bool rec_ = false;                   // guarded by mu_
  std::filesystem::path lastFile_;     // guarded by mu_
  std::vector<ui::ChatMsg> chatMsgs_;  // guarded by mu_
  HWND chatHwnd_ = nullptr;            // guarded by mu_ (set on the window thread)
  HWND chatInput_ = nullptr;           // guarded by mu_ (set on the window thread)
  HWND chatLog_ = nullptr;             // guarded by mu_ (set on the window thread)

  // Set by run() before the window thread starts, then read only.
  UIEvents ev_;
  std::string tech_;

  // Window thread only.
  HWND folderBtn_ = nullptr;
  ui::Buttons btns_;
  int btnTop_ = 0;
  HWND chatBtn_ = nullptr;
  ui::Buttons chatBtns_;
  std::size_t chatShown_ = 0;
  bool chatRich_ = false;
  bool chatHint_ = false;
  bool chatFocus_ = false;
  RECT chatBox_{};

  std::unique_ptr<base::Signal> ready_;  // one per run(), set once its window exists
  ui::ChatOutbox outbox_;                // before tasks_, whose drains use it
  base::TaskSet tasks_;                  // callbacks into the engine and feedback deliveries
  std::thread thread_;
};

// The session window for the helper process.
std::shared_ptr<UI> newWinUI(base::LoggerPtr log);

}  // namespace tolvo::platform
