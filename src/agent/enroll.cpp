#include "agent/enroll.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "agent/messages.h"
#include "base/json.h"
#include "net/http.h"

namespace tolvo::agent {
namespace {

using nlohmann::json;

// The members of the enrolment answer, matched without regard to case; a body that is not
// JSON leaves them empty.
struct EnrollAnswer {
  std::string deviceId, secret, name, error;
};

EnrollAnswer decodeAnswer(const std::string& body) {
  auto a = base::decodeJson<EnrollAnswer>(body, [](base::JsonReader& r, EnrollAnswer& out) {
    r.read("deviceId", out.deviceId).read("secret", out.secret).read("name", out.name);
    r.read("error", out.error);
  });
  return a ? *a : EnrollAnswer{};
}

}  // namespace

std::string encodeEnrollRequest(const EnrollRequest& r) {
  json j = {{"email", r.Email},     {"password", r.Password}, {"code", r.Code},
            {"name", r.Name},       {"hostname", r.Hostname}, {"os", r.OS},
            {"version", r.Version}, {"shared", r.Shared}};
  if (!r.DeployKey.empty()) j["deployKey"] = r.DeployKey;
  return base::dumpJson(j);
}

LinkOptions linkOptions(const Config& config) {
  LinkOptions o;
  o.insecure = config.Insecure;
  return o;
}

base::Result<Config> Enroll(const std::string& server, const std::vector<int>& ports, bool insecure,
                            const EnrollRequest& request) {
  LinkOptions o;
  o.insecure = insecure;
  return Enroll(server, ports, request, o);
}

base::Result<Config> Enroll(const std::string& server, const std::vector<int>& ports,
                            const EnrollRequest& request, const LinkOptions& options) {
  const std::string body = encodeEnrollRequest(request);
  std::optional<base::Error> last;
  for (int port : ports) {
    auto reply = net::request(dialOptions(server, port, options),
                              net::jsonRequest("POST", "/api/v1/agent/enroll", body));
    if (!reply) {
      last = base::Error::mark(
          NetError,
          base::Error::wrap(fmt::format("no se puede conectar con {}", server), reply.error()));
      continue;
    }
    // A body cut short or not JSON leaves the members empty.
    EnrollAnswer a = decodeAnswer(reply->bodyError || reply->truncated ? "" : reply->body);
    if (reply->status == 201) {
      Config c;
      c.Server = server;
      c.Ports = ports;
      c.Insecure = options.insecure;
      c.DeviceID = a.deviceId;
      c.Secret = a.secret;
      c.Name = a.name;
      return c;
    }
    return base::fail(a.error.empty() ? reply->statusLine() : a.error);
  }
  if (!last) {
    return base::fail(base::Error::mark(
        NetError, base::Error(fmt::format("no se puede conectar con {}: no hay puertos", server))));
  }
  return std::unexpected(*last);
}

base::Status Unenroll(const Config& config) {
  return Unenroll(config, linkOptions(config));
}

base::Status Unenroll(const Config& config, const LinkOptions& options) {
  const std::string body =
      base::dumpJson(json{{"deviceId", config.DeviceID}, {"secret", config.Secret}});
  std::optional<base::Error> last;
  for (int port : config.Ports) {
    net::Request req = net::jsonRequest("POST", "/api/v1/agent/unenroll", body);
    req.maxBody = 0;  // unread
    auto reply = net::request(dialOptions(config.Server, port, options), req);
    if (reply) return base::ok();  // any status: the server has heard us
    last = reply.error();
  }
  if (!last) return base::fail("no hay puertos configurados");
  return std::unexpected(*last);
}

}  // namespace tolvo::agent
