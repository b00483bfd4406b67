#include "setup/win_registry.h"

#include <vector>

#include "base/text.h"
#include "nirvel/win_handle.h"

namespace tolvo::setup {

base::Result<Hkey> openKey(const std::string& path, REGSAM access) {
  HKEY k = nullptr;
  LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, base::wide(path).c_str(), 0, access, &k);
  if (rc != ERROR_SUCCESS) return base::fail(nirvel::winError(DWORD(rc)));
  return Hkey(k);
}

base::Result<Hkey> createKey(const std::string& path) {
  HKEY k = nullptr;
  LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, base::wide(path).c_str(), 0, nullptr,
                               REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &k, nullptr);
  if (rc != ERROR_SUCCESS) return base::fail(nirvel::winError(DWORD(rc)));
  return Hkey(k);
}

base::Status setString(const Hkey& key, const std::string& name, const std::string& value) {
  std::wstring v = base::wide(value);
  LSTATUS rc = RegSetValueExW(key.get(), base::wide(name).c_str(), 0, REG_SZ,
                              reinterpret_cast<const BYTE*>(v.c_str()),
                              DWORD((v.size() + 1) * sizeof(wchar_t)));
  if (rc != ERROR_SUCCESS) return base::fail(nirvel::winError(DWORD(rc)));
  return base::ok();
}

base::Status setDword(const Hkey& key, const std::string& name, std::uint32_t value) {
  DWORD v = value;
  LSTATUS rc = RegSetValueExW(key.get(), base::wide(name).c_str(), 0, REG_DWORD,
                              reinterpret_cast<const BYTE*>(&v), sizeof v);
  if (rc != ERROR_SUCCESS) return base::fail(nirvel::winError(DWORD(rc)));
  return base::ok();
}

std::string readString(const std::string& path, const std::string& name) {
  auto key = openKey(path, KEY_QUERY_VALUE);
  if (!key) return "";
  const std::wstring wname = base::wide(name);
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(key->get(), wname.c_str(), nullptr, &type, nullptr, &size) !=
          ERROR_SUCCESS ||
      type != REG_SZ) {
    return "";
  }
  std::vector<wchar_t> buf(size / sizeof(wchar_t) + 1, 0);
  if (RegQueryValueExW(key->get(), wname.c_str(), nullptr, &type,
                       reinterpret_cast<BYTE*>(buf.data()), &size) != ERROR_SUCCESS) {
    return "";
  }
  return base::narrow(buf.data());
}

void deleteTree(const std::string& path) {
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, base::wide(path).c_str());
  RegDeleteKeyW(HKEY_LOCAL_MACHINE, base::wide(path).c_str());
}

}  // namespace tolvo::setup
