// The few registry operations the installation needs, on keys under HKEY_LOCAL_MACHINE.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"

namespace tolvo::setup {

struct HkeyDeleter {
  void operator()(HKEY k) const {
    if (k != nullptr) RegCloseKey(k);
  }
};
using Hkey = std::unique_ptr<std::remove_pointer_t<HKEY>, HkeyDeleter>;

base::Result<Hkey> openKey(const std::string& path, REGSAM access);
// Created when missing, opened with full access.
base::Result<Hkey> createKey(const std::string& path);
base::Status setString(const Hkey& key, const std::string& name, const std::string& value);
base::Status setDword(const Hkey& key, const std::string& name, std::uint32_t value);
// Empty when the key or the value is missing or not a string.
std::string readString(const std::string& path, const std::string& name);
// The key and everything below it; a missing key is no error.
void deleteTree(const std::string& path);

}  // namespace tolvo::setup
