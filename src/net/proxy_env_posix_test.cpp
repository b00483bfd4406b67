// Reading the proxy variables from the process environment. POSIX only: Windows keeps one
// variable for both spellings, so "upper case first" has nothing to choose between there.
#include <gtest/gtest.h>

#include <cstdlib>

#include "net/dialer.h"

namespace tolvo::net {
namespace {

TEST(ProxySettings, ReadsBothSpellingsUpperCaseFirst) {
  const char* names[] = {"HTTPS_PROXY", "https_proxy", "ALL_PROXY",
                         "all_proxy",   "NO_PROXY",    "no_proxy"};
  for (const char* n : names) unsetenv(n);
  setenv("https_proxy", "http://lower:1", 1);
  setenv("all_proxy", "http://all:2", 1);
  setenv("no_proxy", "lower.example", 1);
  auto s = ProxySettings::fromEnvironment();
  EXPECT_EQ(s.httpsProxy, "http://lower:1");
  EXPECT_EQ(s.allProxy, "http://all:2");
  EXPECT_EQ(s.noProxy, "lower.example");
  setenv("HTTPS_PROXY", "http://upper:1", 1);
  setenv("NO_PROXY", "", 1);  // empty counts as unset
  s = ProxySettings::fromEnvironment();
  EXPECT_EQ(s.httpsProxy, "http://upper:1");
  EXPECT_EQ(s.noProxy, "lower.example");
  for (const char* n : names) unsetenv(n);
  s = ProxySettings::fromEnvironment();
  EXPECT_TRUE(s.httpsProxy.empty() && s.allProxy.empty() && s.noProxy.empty());
}

}  // namespace
}  // namespace tolvo::net
