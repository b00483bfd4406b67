// A shell link read back through the shell's own link object, for the tests that make links.
#pragma once

#include <windows.h>
// windows.h first
#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <filesystem>
#include <string>

namespace tolvo::winshell::testing {

struct LinkFields {
  std::wstring path, arguments, workingDir, description, iconFile;
  int iconIndex = -1;
};

// Reads a .lnk back through the shell's own link object.
inline LinkFields readLink(const std::filesystem::path& file) {
  LinkFields f;
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  IShellLinkW* link = nullptr;
  if (SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                 reinterpret_cast<void**>(&link)))) {
    IPersistFile* pf = nullptr;
    if (SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&pf)))) {
      if (SUCCEEDED(pf->Load(file.c_str(), STGM_READ))) {
        wchar_t buf[MAX_PATH * 2];
        if (SUCCEEDED(link->GetPath(buf, MAX_PATH * 2, nullptr, SLGP_RAWPATH))) f.path = buf;
        if (SUCCEEDED(link->GetArguments(buf, MAX_PATH * 2))) f.arguments = buf;
        if (SUCCEEDED(link->GetWorkingDirectory(buf, MAX_PATH * 2))) f.workingDir = buf;
        if (SUCCEEDED(link->GetDescription(buf, MAX_PATH * 2))) f.description = buf;
        int index = -1;
        if (SUCCEEDED(link->GetIconLocation(buf, MAX_PATH * 2, &index))) {
          f.iconFile = buf;
          f.iconIndex = index;
        }
      }
      pf->Release();
    }
    link->Release();
  }
  CoUninitialize();
  return f;
}

}  // namespace tolvo::winshell::testing
