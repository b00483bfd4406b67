// The computer's domain as the console shows it: upper case, empty when the computer belongs to
// none. Windows: the join information (domain or workgroup). Linux: the realm the computer is
// joined to, else the DNS domain of its host name.
#pragma once

#include <string>
#include <string_view>

namespace tolvo::nirvel {

std::string MachineDomain();

// The Linux rule over its sources, each possibly empty: the text of sssd.conf, the host name,
// and the host name's canonical name as the resolver gives it.
std::string domainFromSources(std::string_view sssdConf, std::string_view hostName,
                              std::string_view canonicalName);

}  // namespace tolvo::nirvel
