// Registering this computer at the console server, and telling it to forget the device.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agent/config.h"
#include "agent/link.h"
#include "base/error.h"

namespace tolvo::agent {

// Marks the case where the server could not be reached on any port; the text is the wrapped
// error's own. Installers test it to decide between retrying later and showing a refusal.
inline const base::ErrorMarker NetError{"no se puede conectar con el servidor"};

struct EnrollRequest {
  std::string Email;
  std::string Password;
  std::string Code;
  std::string Name;
  std::string Hostname;
  std::string OS;
  std::string Version;
  bool Shared = false;
  std::string DeployKey;  // left out when empty
};

std::string encodeEnrollRequest(const EnrollRequest& r);

base::Result<Config> Enroll(const std::string& server, const std::vector<int>& ports, bool insecure,
                            const EnrollRequest& request);
// The same with explicit connection parameters (tests, extra trusted certificate).
base::Result<Config> Enroll(const std::string& server, const std::vector<int>& ports,
                            const EnrollRequest& request, const LinkOptions& options);

base::Status Unenroll(const Config& config);
base::Status Unenroll(const Config& config, const LinkOptions& options);

// Connection parameters of a configuration: its insecure flag and the 25 s client.
LinkOptions linkOptions(const Config& config);

}  // namespace tolvo::agent
