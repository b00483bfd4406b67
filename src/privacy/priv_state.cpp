#include "privacy/priv_state.h"

#include <vector>

namespace tolvo::privacy {

base::Json privacyMessage(Wish w, const std::string& error, bool escaped) {
  base::Json j{{"t", "privacy"}, {"block", w.block}, {"black", w.black}};
  if (!error.empty()) j["error"] = error;
  if (escaped) j["escaped"] = true;
  return j;
}

std::string escapeKeyText(const std::string& escapeKeys) {
  return escapeKeys.empty() ? std::string("Ctrl+Alt+Fin") : escapeKeys;
}

std::shared_ptr<PrivState> PrivState::make(std::shared_ptr<platform::Privacy> service,
                                           base::LoggerPtr log,
                                           std::function<void(const std::string&)> status,
                                           std::string escapeKeys) {
  return std::shared_ptr<PrivState>(
      new PrivState(std::move(service), std::move(log), std::move(status), std::move(escapeKeys)));
}

PrivState::PrivState(std::shared_ptr<platform::Privacy> service, base::LoggerPtr log,
                     std::function<void(const std::string&)> status, std::string escapeKeys)
    : service_(std::move(service)),
      log_(log ? std::move(log) : base::discardLogger()),
      status_(std::move(status)),
      keys_(escapeKeyText(escapeKeys)) {}

PrivState::~PrivState() {
  if (!service_) return;
  std::lock_guard lock(mu_);
  if (applied_ == Wish{}) return;
  // Straight to the service: the session window the status would go to may be gone.
  if (auto st = service_->apply(false, false); !st) {
    log_->warn("no se ha podido quitar la privacidad", {{"err", st.error()}});
  }
}

Wish PrivState::applied() const {
  std::lock_guard lock(mu_);
  return applied_;
}

base::Json PrivState::setPrivacy(PeerKey peer, PeerSend send, bool block, bool black) {
  if (!service_) return privacyMessage({}, "este equipo no lo admite");
  std::lock_guard lock(mu_);
  if (!started_) {
    // The callback may outlive this state inside the service: it holds it weakly.
    std::weak_ptr<PrivState> wp = weak_from_this();
    service_->setEscape([wp] {
      if (auto self = wp.lock()) self->privacyEscape();
    });
    started_ = true;
  }
  if (block || black) {
    want_[peer] = Entry{Wish{block || black, black}, std::move(send)};
  } else {
    want_.erase(peer);
  }
  std::string error;
  if (auto st = applyPrivacyLocked(); !st) {
    error = st.error().text();
    if (black) {
      // The black screen cannot be had: input is blocked all the same.
      want_[peer].wish = Wish{true, false};
      (void)applyPrivacyLocked();
    }
  }
  auto it = want_.find(peer);
  return privacyMessage(it == want_.end() ? Wish{} : it->second.wish, error);
}

void PrivState::releasePrivacy(PeerKey peer) {
  if (!service_) return;
  std::lock_guard lock(mu_);
  if (want_.erase(peer) == 0) return;
  if (auto st = applyPrivacyLocked(); !st) {
    log_->warn("no se ha podido quitar la privacidad", {{"err", st.error()}});
  }
}

void PrivState::privacyEscape() {
  std::vector<PeerSend> told;
  std::string err;
  {
    std::lock_guard lock(mu_);
    for (auto& [key, e] : want_) told.push_back(std::move(e.send));
    want_.clear();
    if (auto st = applyPrivacyLocked(); !st) err = st.error().text();
  }
  log_->info("la persona del equipo ha recuperado el control", {{"teclas", keys_}, {"err", err}});
  for (const auto& send : told) {
    if (send) send(privacyMessage({}, {}, true));
  }
}

base::Status PrivState::applyPrivacyLocked() {
  Wish u;
  for (const auto& [key, e] : want_) {
    u.block = u.block || e.wish.block;
    u.black = u.black || e.wish.black;
  }
  if (u == applied_) return base::ok();
  if (auto st = service_->apply(u.block, u.black); !st) return st;
  const Wish before = applied_;
  applied_ = u;
  std::string text;
  if (u.black && !before.black) {
    log_->info("pantalla en negro y ratón y teclado bloqueados");
    text = "El técnico está trabajando con la pantalla en negro. Para usar el equipo, pulsa " +
           keys_ + ".";
  } else if (u.block && !before.block) {
    log_->info("ratón y teclado bloqueados");
    text =
        "El técnico ha bloqueado el ratón y el teclado mientras trabaja. Para recuperarlos, "
        "pulsa " +
        keys_ + ".";
  } else if (!u.block && before.block) {
    log_->info("privacidad quitada");
    text = "Ya puedes volver a usar el ratón y el teclado.";
  }
  if (!text.empty() && status_) status_(text);
  return base::ok();
}

}  // namespace tolvo::privacy
