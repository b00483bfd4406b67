#include <windows.h>
// windows.h first
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <system_error>

#include "base/text.h"
#include "base/win_handle_win.h"
#include "winshell/winshell.h"

namespace tolvo::winshell {
namespace {

base::Error winError(DWORD code, std::string prefix = {}) {
  return base::Error::fromCode(std::error_code(static_cast<int>(code), std::system_category()),
                               std::move(prefix));
}

base::Error hresultError(HRESULT hr, std::string prefix) {
  // Win32 errors inside an HRESULT keep their own code, so callers can test them.
  DWORD code = HRESULT_FACILITY(hr) == FACILITY_WIN32 ? HRESULT_CODE(hr) : static_cast<DWORD>(hr);
  return winError(code, std::move(prefix));
}

struct Releaser {
  void operator()(IUnknown* p) const {
    if (p != nullptr) p->Release();
  }
};
template <typename T>
using Com = std::unique_ptr<T, Releaser>;

// COM for the calling thread for as long as it lives; a thread already in the other apartment
// kind keeps it (the shell-link object works in both).
class ComScope {
 public:
  ComScope() {
    HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    owned_ = SUCCEEDED(hr);
  }
  ~ComScope() {
    if (owned_) CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;

 private:
  bool owned_ = false;
};

std::filesystem::path knownFolder(REFKNOWNFOLDERID id) {
  PWSTR raw = nullptr;
  HRESULT hr = SHGetKnownFolderPath(id, 0, nullptr, &raw);
  std::unique_ptr<wchar_t, decltype(&CoTaskMemFree)> path(raw, &CoTaskMemFree);
  if (FAILED(hr) || raw == nullptr || *raw == 0) return {};
  return std::filesystem::path(raw);
}

std::filesystem::path envPath(const wchar_t* name) {
  const wchar_t* v = _wgetenv(name);
  return v == nullptr ? std::filesystem::path() : std::filesystem::path(v);
}

}  // namespace

// Portable code names the system's message-box values through box::.
static_assert(box::kOk == MB_OK && box::kYesNo == MB_YESNO &&
              box::kIconQuestion == MB_ICONQUESTION && box::kIconWarning == MB_ICONWARNING &&
              box::kIconInformation == MB_ICONINFORMATION && box::kDefaultSecond == MB_DEFBUTTON2 &&
              box::kAnswerOk == IDOK && box::kAnswerYes == IDYES && box::kAnswerNo == IDNO);
static_assert(kInfinite == INFINITE && kCancelledByUser == ERROR_CANCELLED);

int MessageBox(std::string_view text, unsigned flags) {
  std::wstring t = base::wide(text), title = base::wide(kBrandTitle);
  return MessageBoxW(nullptr, t.c_str(), title.c_str(), flags | MB_TOPMOST | MB_SETFOREGROUND);
}

namespace {

// `application` may be empty: the first word of the line is then looked up as the system does.
base::Result<HiddenRun> runHiddenLine(const std::filesystem::path& application,
                                      std::string_view commandLine) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  if (!CreatePipe(&r, &w, &inherit, 0)) return base::fail(winError(GetLastError()));
  base::WinHandle readEnd(r), writeEnd(w);
  SetHandleInformation(readEnd.get(), HANDLE_FLAG_INHERIT, 0);
  base::WinHandle nul(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  &inherit, OPEN_EXISTING, 0, nullptr));
  if (!nul) return base::fail(winError(GetLastError()));

  // Only the two handles meant for the child are inherited, even while other threads of the
  // process create inheritable handles of their own.
  HANDLE inherited[] = {writeEnd.get(), nul.get()};
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  auto storage = std::make_unique<char[]>(size);
  auto list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.get());
  if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) {
    return base::fail(winError(GetLastError()));
  }
  std::unique_ptr<_PROC_THREAD_ATTRIBUTE_LIST, decltype(&DeleteProcThreadAttributeList)> owned(
      list, &DeleteProcThreadAttributeList);
  if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                 sizeof inherited, nullptr, nullptr)) {
    return base::fail(winError(GetLastError()));
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = nul.get();
  si.StartupInfo.hStdOutput = writeEnd.get();
  si.StartupInfo.hStdError = writeEnd.get();
  si.lpAttributeList = list;

  std::wstring cmdline = base::wide(commandLine);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(application.empty() ? nullptr : application.c_str(), cmdline.data(), nullptr,
                      nullptr, TRUE,
                      CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT,
                      nullptr, nullptr, &si.StartupInfo, &pi)) {
    return base::fail(winError(GetLastError()));
  }
  base::WinHandle process(pi.hProcess), thread(pi.hThread);
  // Our copies must go, or the pipe never reports its end.
  writeEnd.reset();
  nul.reset();

  HiddenRun run;
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(readEnd.get(), buf, sizeof buf, &n, nullptr) && n > 0) run.output.append(buf, n);
  WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 0;
  if (!GetExitCodeProcess(process.get(), &code)) return base::fail(winError(GetLastError()));
  run.exitCode = code;
  return run;
}

}  // namespace

base::Result<HiddenRun> runHidden(std::string_view program,
                                  const std::vector<std::string>& arguments) {
  std::vector<std::string> line{std::string(program)};
  line.insert(line.end(), arguments.begin(), arguments.end());
  return runHiddenLine({}, base::joinWindowsArgs(line));
}

HiddenCommand HiddenCmd(std::string_view command) {
  std::filesystem::path root = envPath(L"SystemRoot");
  if (root.empty()) {
    wchar_t buf[MAX_PATH];
    UINT n = GetWindowsDirectoryW(buf, MAX_PATH);
    root = std::filesystem::path(std::wstring(buf, n < MAX_PATH ? n : 0));
  }
  HiddenCommand c;
  c.program = root / L"System32" / L"cmd.exe";
  c.commandLine = hiddenCmdLine(base::narrow(c.program.wstring()), command);
  return c;
}

base::Result<HiddenRun> HiddenCommand::Run() const {
  return runHiddenLine(program, commandLine);
}

base::Status Hidden(std::string_view program, const std::vector<std::string>& arguments) {
  auto run = runHidden(program, arguments);
  if (!run) return base::fail(hiddenFailure(program, run.error().text(), ""));
  if (run->exitCode == 0) return base::ok();
  return base::fail(
      hiddenFailure(program, fmt::format("código de salida {}", run->exitCode), run->output));
}

base::Status CreateShortcut(const Shortcut& s) {
  std::error_code ec;
  std::filesystem::create_directories(s.link.parent_path(), ec);
  if (ec)
    return base::fail(base::Error::fromCode(ec, "no se pudo crear la carpeta del acceso directo"));

  ComScope com;
  IShellLinkW* rawLink = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                reinterpret_cast<void**>(&rawLink));
  if (FAILED(hr)) return base::fail(hresultError(hr, "acceso directo"));
  Com<IShellLinkW> link(rawLink);
  std::wstring target = s.target.wstring(), args = base::wide(s.arguments),
               dir = s.workingDir.wstring(), desc = base::wide(s.description);
  if (FAILED(hr = link->SetPath(target.c_str())) || FAILED(hr = link->SetArguments(args.c_str())) ||
      FAILED(hr = link->SetWorkingDirectory(dir.c_str())) ||
      FAILED(hr = link->SetIconLocation(target.c_str(), 0)) ||
      FAILED(hr = link->SetDescription(desc.c_str()))) {
    return base::fail(hresultError(hr, "acceso directo"));
  }
  IPersistFile* rawFile = nullptr;
  hr = link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&rawFile));
  if (FAILED(hr)) return base::fail(hresultError(hr, "acceso directo"));
  Com<IPersistFile> file(rawFile);

  // Written beside the final name and moved over it, so that Explorer never lists half a link.
  std::filesystem::path temp = s.link;
  temp += L".tmp";
  hr = file->Save(temp.c_str(), TRUE);
  if (FAILED(hr)) {
    DeleteFileW(temp.c_str());
    return base::fail(hresultError(hr, "no se pudo guardar el acceso directo"));
  }
  if (!MoveFileExW(temp.c_str(), s.link.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    DWORD err = GetLastError();
    DeleteFileW(temp.c_str());
    return base::fail(winError(err, "no se pudo guardar el acceso directo"));
  }
  return base::ok();
}

std::filesystem::path SendToDir() {
  auto p = knownFolder(FOLDERID_SendTo);
  return p.empty() ? sendToFallback(envPath(L"APPDATA")) : p;
}

std::filesystem::path DesktopDir() {
  auto p = knownFolder(FOLDERID_Desktop);
  return p.empty() ? desktopFallback(envPath(L"USERPROFILE")) : p;
}

base::Result<unsigned long> RunAsAdminFrom(void* owner, const std::filesystem::path& program,
                                           const std::vector<std::string>& arguments,
                                           unsigned long timeoutMs) {
  std::wstring file = program.wstring(), params = base::wide(runAsParameters(arguments));
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
  info.hwnd = static_cast<HWND>(owner);
  info.lpVerb = L"runas";
  info.lpFile = file.c_str();
  info.lpParameters = params.c_str();
  info.nShow = SW_NORMAL;
  if (!ShellExecuteExW(&info)) return base::fail(winError(GetLastError()));
  base::WinHandle process(info.hProcess);
  if (!process) return base::fail("no se pudo seguir el programa elevado");
  if (WaitForSingleObject(process.get(), timeoutMs) != WAIT_OBJECT_0) {
    return base::fail("no ha terminado a tiempo");
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(process.get(), &code)) return base::fail(winError(GetLastError()));
  return static_cast<unsigned long>(code);
}

}  // namespace tolvo::winshell
