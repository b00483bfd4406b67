#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/os_release.h"
#include "setupui/enrol_form.h"

namespace tolvo::setupui {

std::string systemHostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

std::string systemOSName() {
  std::ifstream in("/etc/os-release");
  std::stringstream text;
  text << in.rdbuf();
  return platform::osNameFromOsRelease(text.str());
}

}  // namespace tolvo::setupui
