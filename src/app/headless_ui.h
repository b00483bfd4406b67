// The session window for machines without a desktop session: everything the user would see goes
// to the log, questions are answered by a setting, and the end button can be pressed from code.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "platform/platform.h"

namespace tolvo::app {

class HeadlessUI final : public platform::UI {
 public:
  // `answer` is what ask() says (additional technicians, when the session is not unattended).
  HeadlessUI(base::LoggerPtr log, bool answer);

  void run(const std::string& technician, platform::UIEvents events) override;
  void setStatus(const std::string& text) override;
  void message(const std::string& text) override;
  bool ask(const std::string& text) override;
  void chat(const std::string& from, const std::string& text) override;
  void fileSaved(const std::filesystem::path& path) override;
  void feedback(const std::string& heading,
                std::function<base::Status(const platform::FeedbackForm&)> submit) override;
  void close() override;

  // What a user at the window would do. Before run() they are kept and done when it comes.
  void pressEnd();
  void typeChat(const std::string& text);

  // What the window was told, in order, for tests and the driver's own output: the newest
  // kMaxLines of each kind (everything also went to the log).
  static constexpr std::size_t kMaxLines = 1000;
  std::vector<std::string> statuses() const;
  std::vector<std::string> chats() const;  // "from: text"
  std::vector<std::string> messages() const;
  std::vector<std::string> feedbacks() const;
  bool closed() const;

 private:
  void act(std::function<void(const platform::UIEvents&)> f);

  base::LoggerPtr log_;
  const bool answer_;
  mutable std::mutex mu_;
  platform::UIEvents events_;                                          // guarded by mu_
  bool running_ = false;                                               // guarded by mu_
  std::vector<std::function<void(const platform::UIEvents&)>> early_;  // guarded by mu_
  std::vector<std::string> statuses_, chats_, messages_, feedbacks_;   // guarded by mu_
  bool closed_ = false;                                                // guarded by mu_
};

}  // namespace tolvo::app
