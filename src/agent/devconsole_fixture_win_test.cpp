// The dev console from a Windows test program under Wine. Wine starts a Unix program when asked
// to run one, but hands it none of the Windows pipes, so the console is started through
// /bin/sh with its output in files, stopped with kill, and bounded by timeout(1) in case the
// test program dies first. The operator API is plain HTTP, spoken here through WinHTTP.
#include <windows.h>
#include <winhttp.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <fmt/format.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "agent/devconsole_fixture.h"
#include "base/text.h"
#include "base/unique_handle.h"
#include "base/win_handle_win.h"

namespace tolvo::agent::testing {

namespace {

int& counter() {
  static int n = 0;
  return n;
}

// A Unix path as Wine shows it (drive Z: is the root).
std::string windowsPath(const std::string& unixPath) {
  std::string out = "Z:" + unixPath;
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

// Single quotes for /bin/sh.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

// Runs `script` with /bin/sh, without waiting (Wine gives no handle to a Unix process).
void runShell(const std::string& script) {
  // Wine splits the command line the Windows way before it starts the Unix program.
  std::wstring cmd = L"/bin/sh -c " + base::wide(base::quoteWindowsArg(script));
  // CreateProcessW may write to the command line.
  std::vector<wchar_t> line(cmd.begin(), cmd.end());
  line.push_back(L'\0');
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(L"Z:\\bin\\sh", line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &si, &pi)) {
    throw std::runtime_error(fmt::format("no se pudo arrancar /bin/sh: error {}", GetLastError()));
  }
  const base::WinHandle process(pi.hProcess), thread(pi.hThread);
}

std::string readFile(const std::string& unixPath) {
  std::ifstream f(windowsPath(unixPath), std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool alive(int pid) {
  // A process that has ended but not been reaped still has /proc/<pid>; its state says so.
  std::string status = readFile(fmt::format("/proc/{}/status", pid));
  if (status.empty()) return false;
  auto at = status.find("State:");
  return at != std::string::npos && status.find('Z', at) != at + 7;
}

using Handle = base::UniqueHandle<base::ZeroIsNone<HINTERNET, WinHttpCloseHandle>>;

}  // namespace

struct DevConsole::Process {
  int pid = 0;
  std::string unixDir;
};

DevConsole::DevConsole(const DevConsoleOptions& o) : process_(std::make_unique<Process>()) {
  namespace fs = std::filesystem;
  const std::string unixDir =
      fmt::format("/tmp/devconsole-win-{}-{}", GetCurrentProcessId(), counter()++);
  process_->unixDir = unixDir;
  dir_ = fs::path(windowsPath(unixDir));
  std::error_code ec;
  fs::remove_all(dir_, ec);
  fs::create_directories(dir_);
  certPath_ = unixDir + "/cert.pem";
  keyPath_ = unixDir + "/key.pem";
  std::string cmd = fmt::format(
      "echo $$ > {dir}/pid; exec timeout 900 node {src}/tools/devconsole/server.mjs --port {port} "
      "--host {host} --cert-out {cert} --key-out {key}",
      fmt::arg("dir", shellQuote(unixDir)), fmt::arg("src", shellQuote(TOLVO_SOURCE_DIR)),
      fmt::arg("port", o.port), fmt::arg("host", shellQuote(o.host)),
      fmt::arg("cert", shellQuote(certPath_)), fmt::arg("key", shellQuote(keyPath_)));
  if (!o.certIn.empty()) {
    cmd += fmt::format(" --cert-in {} --key-in {}", shellQuote(o.certIn), shellQuote(o.keyIn));
  }
  if (!o.settings.is_null()) {
    const std::string settingsPath = unixDir + "/settings.json";
    std::ofstream(windowsPath(settingsPath)) << o.settings.dump();
    cmd += " --settings " + shellQuote(settingsPath);
  }
  cmd += fmt::format(" > {}/info 2> {}/err", shellQuote(unixDir), shellQuote(unixDir));
  runShell(cmd);

  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::string info;
  while (std::chrono::steady_clock::now() < end) {
    info = readFile(unixDir + "/info");
    if (info.find('\n') != std::string::npos) break;
    Sleep(50);
  }
  process_->pid = std::atoi(readFile(unixDir + "/pid").c_str());
  if (info.find('\n') == std::string::npos) {
    throw std::runtime_error("la consola de pruebas no arrancó: " + readFile(unixDir + "/err"));
  }
  auto parsed = json::parse(info.substr(0, info.find('\n')));
  httpsPort = parsed.at("https").get<int>();
  operatorPort = parsed.at("operator").get<int>();
  stunPort = parsed.at("stun").get<int>();
  host = o.host;
  certPem = readFile(certPath_);
}

DevConsole::~DevConsole() {
  if (process_->pid > 0) {
    runShell(fmt::format("kill {}", process_->pid));
    for (int i = 0; i < 100 && alive(process_->pid); ++i) Sleep(50);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

json DevConsole::callRaw(const std::string& method, const std::string& target,
                         const std::string& body, int* status) {
  Handle session(WinHttpOpen(L"tolvo-tests", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                             WINHTTP_NO_PROXY_BYPASS, 0));
  Handle connect(session.get() ? WinHttpConnect(session.get(), L"127.0.0.1",
                                                static_cast<INTERNET_PORT>(operatorPort), 0)
                               : nullptr);
  Handle request(connect.get()
                     ? WinHttpOpenRequest(connect.get(), base::wide(method).c_str(),
                                          base::wide(target).c_str(), nullptr, WINHTTP_NO_REFERER,
                                          WINHTTP_DEFAULT_ACCEPT_TYPES, 0)
                     : nullptr);
  if (!request.get()) throw std::runtime_error("API del operador: no se pudo abrir la petición");
  const wchar_t* type = L"Content-Type: application/json\r\n";
  if (!WinHttpSendRequest(request.get(), type, static_cast<DWORD>(-1L),
                          body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(body.data()),
                          static_cast<DWORD>(body.size()), static_cast<DWORD>(body.size()), 0) ||
      !WinHttpReceiveResponse(request.get(), nullptr)) {
    throw std::runtime_error(fmt::format("API del operador: error {}", GetLastError()));
  }
  DWORD code = 0, size = sizeof code;
  WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                      WINHTTP_HEADER_NAME_BY_INDEX, &code, &size, WINHTTP_NO_HEADER_INDEX);
  if (status) *status = static_cast<int>(code);
  std::string out;
  char buf[16384];
  DWORD got = 0;
  while (WinHttpReadData(request.get(), buf, sizeof buf, &got) && got > 0) out.append(buf, got);
  return json::parse(out, nullptr, false);
}

std::string consoleTrust(const DevConsole&) {
  return {};
}

int processId() {
  return static_cast<int>(GetCurrentProcessId());
}

int unusedPort(const char* host) {
  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);
  SOCKET fd = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, host, &a.sin_addr);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  closesocket(fd);
  WSACleanup();
  return ntohs(a.sin_port);
}

}  // namespace tolvo::agent::testing
