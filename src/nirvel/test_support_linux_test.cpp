#include <stdlib.h>

#include <filesystem>
#include <stdexcept>

#include "nirvel/test_support.h"

namespace tolvo::nirvel::testing {

bool underWine() {
  return false;
}

void setProgramData(const std::optional<std::string>& value) {
  if (value) {
    ::setenv("ProgramData", value->c_str(), 1);
  } else {
    ::unsetenv("ProgramData");
  }
}

ScopedProgramData::ScopedProgramData() {
  if (const char* old = std::getenv("ProgramData")) previous_ = old;
  char tmpl[] = "/tmp/nirvel-test-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
  root_ = tmpl;
  setProgramData(root_);
}

ScopedProgramData::~ScopedProgramData() {
  setProgramData(previous_);
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

std::string ScopedProgramData::base() const {
  return root_ + "/Tolvo";
}

}  // namespace tolvo::nirvel::testing
