#include "app/local_priority.h"

namespace tolvo::app {

std::chrono::nanoseconds localWindow(std::chrono::nanoseconds configured) {
  if (configured < std::chrono::nanoseconds::zero()) return std::chrono::nanoseconds::zero();
  if (configured == std::chrono::nanoseconds::zero()) return kDefaultLocalWindow;
  return configured;
}

LocalPriority::LocalPriority(LocalPriorityLinks links, std::chrono::nanoseconds configuredWindow)
    : links_(std::move(links)), window_(localWindow(configuredWindow)) {}

bool LocalPriority::refresh() {
  if (!enabled()) return false;
  const bool active = links_.local->active(window_);
  // Only the caller that sees the change acts on it, whichever thread it is.
  if (on_.exchange(active) == active) return active;
  if (active) {
    if (links_.input) links_.input->releaseAll();
    if (links_.stopTyping) links_.stopTyping();
  }
  if (links_.log) links_.log->info("prioridad del usuario local", {{"cede", active}});
  if (links_.sendJSON && (!links_.hasInput || links_.hasInput())) {
    links_.sendJSON(base::Json{{"t", "local"}, {"on", active}});
  }
  return active;
}

void LocalPriority::watch(std::stop_token done, base::TimeSource& time) {
  if (!enabled()) return;
  while (!done.stop_requested()) {
    const bool slept = time.sleep(kLocalPoll, done);
    if (!slept || done.stop_requested()) return;
    refresh();
  }
}

}  // namespace tolvo::app
