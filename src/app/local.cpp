// Local-user priority: while the person at the computer uses the physical mouse or keyboard,
// the technician's pointer, keys and typing are held back, and he is told so.
#include "app/session.h"

namespace tolvo::app {

using namespace std::chrono_literals;

std::chrono::nanoseconds App::localWindow() const {
  if (cfg.LocalWindow < std::chrono::nanoseconds::zero()) return std::chrono::nanoseconds::zero();
  if (cfg.LocalWindow == std::chrono::nanoseconds::zero()) return 2s;
  return cfg.LocalWindow;
}

bool Peer::refreshLocal() {
  const auto window = a.localWindow();
  if (!a.p.local || window == std::chrono::nanoseconds::zero()) return false;
  const bool active = a.p.local->active(window);
  const bool before = localOn.exchange(active);
  if (before == active) return active;
  if (active) {
    a.p.input->releaseAll();
    a.mainApp().typing.stop = true;
  }
  a.log->info("prioridad del usuario local", {{"cede", active}});
  if (input) sendJSON(base::Json{{"t", "local"}, {"on", active}});
  return active;
}

void Peer::watchLocal() {
  if (!a.p.local || a.localWindow() == std::chrono::nanoseconds::zero()) return;
  auto self = shared_from_this();
  auto clock = a.env.clock;
  a.tasks.spawn([self, clock](std::stop_token own) {
    base::Cancel both(self->done.token());
    std::stop_callback link(own, [&] { both.stop(); });
    while (clock->sleep(250ms, both.token())) self->refreshLocal();
  });
}

}  // namespace tolvo::app
