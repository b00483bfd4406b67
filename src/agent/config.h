// Placeholder of the device configuration record until the configuration package lands;
// only the members the console link uses.
#pragma once

#include <string>
#include <vector>

namespace tolvo::agent {

struct Config {
  std::string Server;
  std::vector<int> Ports;
  bool Insecure = false;
  std::string DeviceID;
  std::string Secret;
  std::string Name;
  std::string UninstallPw;
};

}  // namespace tolvo::agent
