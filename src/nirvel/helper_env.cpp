#include "nirvel/helper_env.h"

#include "base/json.h"

namespace tolvo::nirvel {

std::string encodeConsoleFacts(const agent::Config& cfg) {
  base::JsonWriter w;
  w.set("server", cfg.Server).set("ports", cfg.Ports).set("insecure", cfg.Insecure);
  return w.dump();
}

base::Result<agent::Config> decodeConsoleFacts(std::string_view text) {
  auto cfg = base::decodeJson<agent::Config>(text, [](base::JsonReader& rd, agent::Config& c) {
    rd.read("server", c.Server).read("ports", c.Ports).read("insecure", c.Insecure);
  });
  if (cfg && cfg->Server.empty()) return base::fail("consola sin servidor");
  return cfg;
}

}  // namespace tolvo::nirvel
