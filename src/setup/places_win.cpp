#include <windows.h>

#include "agent/config.h"
#include "base/text.h"
#include "nirvel/datadir.h"
#include "setup/places.h"

namespace tolvo::setup {
namespace {

std::string envVar(const wchar_t* name) {
  const wchar_t* v = ::_wgetenv(name);
  return v == nullptr ? std::string() : base::narrow(v);
}

}  // namespace

Places placesUnder(const std::string& root) {
  Places p;
  p.installDir = root + nirvel::InstallDir();
  p.exePath = root + nirvel::ExePath();
  p.dataDir = agent::DataDir();
  p.configPath = agent::ConfigPath();
  p.logDir = nirvel::BaseDataDir().value_or(p.dataDir);
  std::string programData = envVar(L"ProgramData");
  if (programData.empty()) programData = "C:\\ProgramData";
  p.startMenuLink =
      root + programData + "\\Microsoft\\Windows\\Start Menu\\Programs\\Tolvo Nirvel.lnk";
  return p;
}

Places systemPlaces() {
  return placesUnder("");
}

}  // namespace tolvo::setup
