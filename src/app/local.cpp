// Local-user priority: the watcher of each peer.
#include "app/session.h"

namespace tolvo::app {

void Peer::watchLocal() {
  if (!local.enabled()) return;
  auto self = shared_from_this();
  auto clock = a.env.clock;
  a.tasks.spawn([self, clock](std::stop_token own) {
    base::Cancel both(self->done.token());
    std::stop_callback link(own, [&] { both.stop(); });
    self->local.watch(both.token(), *clock);
  });
}

}  // namespace tolvo::app
