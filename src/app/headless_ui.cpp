#include "app/headless_ui.h"

namespace tolvo::app {

namespace {
// Keeps the newest lines only: a session of weeks must not grow the helper.
void keep(std::vector<std::string>& lines, std::string line) {
  if (lines.size() >= HeadlessUI::kMaxLines) {
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(
                                                   lines.size() - HeadlessUI::kMaxLines + 1));
  }
  lines.push_back(std::move(line));
}
}  // namespace

HeadlessUI::HeadlessUI(base::LoggerPtr log, bool answer)
    : log_(log ? std::move(log) : base::discardLogger()), answer_(answer) {}

void HeadlessUI::run(const std::string& technician, platform::UIEvents events) {
  log_->info("ventana de sesión sin escritorio", {{"tecnico", technician}});
  std::vector<std::function<void(const platform::UIEvents&)>> early;
  platform::UIEvents copy;
  {
    std::lock_guard lock(mu_);
    events_ = std::move(events);
    running_ = true;
    early.swap(early_);
    copy = events_;
  }
  for (auto& f : early) f(copy);
}

void HeadlessUI::setStatus(const std::string& text) {
  log_->info("estado", {{"texto", text}});
  std::lock_guard lock(mu_);
  keep(statuses_, text);
}

void HeadlessUI::message(const std::string& text) {
  log_->info("mensaje al usuario", {{"texto", text}});
  std::lock_guard lock(mu_);
  keep(messages_, text);
}

bool HeadlessUI::ask(const std::string& text) {
  log_->info("pregunta al usuario", {{"texto", text}, {"respuesta", answer_}});
  return answer_;
}

void HeadlessUI::chat(const std::string& from, const std::string& text) {
  log_->info("chat", {{"de", from}, {"texto", text}});
  std::lock_guard lock(mu_);
  keep(chats_, from + ": " + text);
}

void HeadlessUI::fileSaved(const std::filesystem::path& path) {
  log_->info("archivo recibido", {{"ruta", path.string()}});
}

void HeadlessUI::feedback(const std::string& heading,
                          std::function<base::Status(const platform::FeedbackForm&)>) {
  // Nobody can fill the form in here; the heading is what the user would have read.
  log_->info("formulario de opinión", {{"texto", heading}});
  std::lock_guard lock(mu_);
  keep(feedbacks_, heading);
}

void HeadlessUI::close() {
  log_->info("ventana de sesión cerrada");
  std::lock_guard lock(mu_);
  closed_ = true;
}

void HeadlessUI::pressEnd() {
  act([](const platform::UIEvents& ev) {
    if (ev.onEnd) ev.onEnd();
  });
}

void HeadlessUI::typeChat(const std::string& text) {
  act([text](const platform::UIEvents& ev) {
    if (ev.onChat) ev.onChat(text);
  });
}

void HeadlessUI::act(std::function<void(const platform::UIEvents&)> f) {
  platform::UIEvents copy;
  {
    std::lock_guard lock(mu_);
    if (!running_) {
      early_.push_back(std::move(f));
      return;
    }
    copy = events_;
  }
  f(copy);
}

std::vector<std::string> HeadlessUI::statuses() const {
  std::lock_guard lock(mu_);
  return statuses_;
}
std::vector<std::string> HeadlessUI::chats() const {
  std::lock_guard lock(mu_);
  return chats_;
}
std::vector<std::string> HeadlessUI::messages() const {
  std::lock_guard lock(mu_);
  return messages_;
}
std::vector<std::string> HeadlessUI::feedbacks() const {
  std::lock_guard lock(mu_);
  return feedbacks_;
}
bool HeadlessUI::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace tolvo::app
