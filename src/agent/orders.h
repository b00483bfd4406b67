// The console's orders on the agent channel and the background work they start.
#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "agent/channel.h"
#include "agent/update.h"

namespace tolvo::agent {

// Owns the threads of orders that may take time. Finished ones are joined as new ones start;
// the rest are stopped and joined when the group goes away.
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup();

  // `fn` gets a token that fires when the service stops or the group goes away.
  void spawn(std::stop_token service, std::function<void(std::stop_token)> fn);

 private:
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex mu_;
  std::list<Task> tasks_;  // guarded by mu_
};

struct OrderContext {
  std::stop_token service;
  std::shared_ptr<SharedConfig> config;
  const std::string& version;
  base::Logger& log;
  const Hooks& hooks;
  const RunOptions& options;
  LinkOptions link;
  std::shared_ptr<net::WebSocket> conn;
  SendFn send;
  TaskGroup& tasks;
};

enum class OrderResult { Continue, Revoked };

OrderResult dispatchOrder(OrderContext& ctx, const Incoming& in);

}  // namespace tolvo::agent
