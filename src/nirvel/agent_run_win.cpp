// The agent channel sits on the network stack (Boost.Beast, OpenSSL), which this cross build
// does not have; the native Windows build uses agent_run_linux.cpp's code as it is.
#include "nirvel/service.h"

namespace tolvo::nirvel {

AgentRunner agentChannelRunner() {
  return [](std::stop_token, Service& s) {
    s.logger()->error("canal del agente",
                      {{"err", "esta compilación no incluye la conexión con la consola"}});
  };
}

}  // namespace tolvo::nirvel
