#include <unistd.h>

#include "app/host_facts.h"

namespace tolvo::app {

std::string systemHostName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

}  // namespace tolvo::app
