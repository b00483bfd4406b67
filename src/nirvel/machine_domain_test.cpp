#include "nirvel/machine_domain.h"

#include <gtest/gtest.h>

namespace tolvo::nirvel {
namespace {

TEST(MachineDomainTest, RealmFirstThenTheHostsDnsDomain) {
  const char* joined =
      "[domain/ad.example.com]\n"
      "domains = no.es.esta\n"
      "[sssd]\n"
      "# comentario\n"
      "  Domains = ad.example.com , otra.example\n"
      "services = nss, pam\n";
  struct Case {
    const char* sssd;
    const char* host;
    const char* canonical;
    const char* want;
  } cases[] = {
      {joined, "pc1.casa.example", "pc1.casa.example", "AD.EXAMPLE.COM"},
      {"", "pc1.oficina.example.org", "", "OFICINA.EXAMPLE.ORG"},
      {"", "pc1", "pc1.lan.example.", "LAN.EXAMPLE"},
      {"", "pc1", "pc1", ""},
      {"", "pc1", "localhost.localdomain", ""},
      {"", "pc1.", "", ""},
      // A [sssd] section without domains, and domains outside it, give no realm.
      {"[sssd]\nservices = nss\n[nss]\ndomains = x.example\n", "pc1", "", ""},
      {"[sssd]\ndomains = ,\n", "pc1.sub.example", "", "SUB.EXAMPLE"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(domainFromSources(c.sssd, c.host, c.canonical), c.want)
        << c.host << " / " << c.canonical;
  }
}

TEST(MachineDomainTest, TheMachinesOwnDomainIsUpperCase) {
  const std::string d = MachineDomain();
  for (char c : d) EXPECT_FALSE(c >= 'a' && c <= 'z') << d;
#ifdef _WIN32
  // Every Windows computer is in a domain or a workgroup.
  EXPECT_FALSE(d.empty());
#endif
}

}  // namespace
}  // namespace tolvo::nirvel
