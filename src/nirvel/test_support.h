// Test support: a fresh ProgramData folder for the data tree, restored afterwards.
#pragma once

#include <optional>
#include <string>

namespace tolvo::nirvel::testing {

class ScopedProgramData {
 public:
  ScopedProgramData();   // a new empty temporary folder becomes ProgramData
  ~ScopedProgramData();  // the previous value comes back; the folder is removed
  ScopedProgramData(const ScopedProgramData&) = delete;
  ScopedProgramData& operator=(const ScopedProgramData&) = delete;

  const std::string& root() const { return root_; }
  // The data tree's base under root().
  std::string base() const;

 private:
  std::string root_;
  std::optional<std::string> previous_;
};

// True when the Windows build runs under Wine, whose file system layer lacks a few guarantees
// of Windows that the code relies on (atomic appends through separate handles).
bool underWine();

// Sets (or with nullopt removes) ProgramData in the running process.
void setProgramData(const std::optional<std::string>& value);

}  // namespace tolvo::nirvel::testing
