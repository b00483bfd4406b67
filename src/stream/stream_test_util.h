// Shared set-up of the stream tests: a peer's stream over the fakes, recording what it sends on
// "input" and logs.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "stream/stream.h"
#include "stream/stream_fakes.h"
#include "base/json.h"
#include "base/log.h"

namespace tolvo::stream::testing {

struct StreamRig {
  std::shared_ptr<FakeScreen> screen = std::make_shared<FakeScreen>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<SharedScreen> shared;
  FakeSink sink;
  std::mutex mu;
  std::vector<base::Json> input;  // guarded by mu
  std::vector<std::string> logs;  // guarded by mu
  bool hasInput = true;
  std::string pair;
  std::stop_source done;
  std::shared_ptr<platform::PlainDesktop> plain;
  std::unique_ptr<PeerStream> peer;
  std::function<void(const base::Json&)> onInput;  // runs for each message sent on "input"

  // Builds the peer stream (reading the monitors as they are now).
  PeerStream& make() {
    shared = std::make_shared<SharedScreen>(screen, 2);
    StreamLinks links;
    links.screen = shared;
    links.sendJSON = [this](const base::Json& j) {
      {
        std::lock_guard lock(mu);
        input.push_back(j);
      }
      if (onInput) onInput(j);
    };
    links.hasInput = [this] { return hasInput; };
    links.selectedPair = [this] { return pair; };
    links.plain = plain;
    links.done = done.get_token();
    links.log = base::textLogger([this](std::string_view line) {
      std::lock_guard lock(mu);
      logs.emplace_back(line);
    });
    links.clock = clock;
    peer = std::make_unique<PeerStream>(std::move(links));
    return *peer;
  }

  std::vector<base::Json> sentOfType(const std::string& t) {
    std::lock_guard lock(mu);
    std::vector<base::Json> out;
    for (const auto& j : input)
      if (j.value("t", "") == t) out.push_back(j);
    return out;
  }
  std::vector<std::string> logLines() {
    std::lock_guard lock(mu);
    return logs;
  }
  void clearInput() {
    std::lock_guard lock(mu);
    input.clear();
  }
};

}  // namespace tolvo::stream::testing
