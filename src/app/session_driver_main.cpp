// tolvo-session-driver: one support session run from the command line, for end-to-end tests and
// trials against a console (the dev console included).
//
//   tolvo-session-driver --host=127.0.0.1 --ports=8443[,443...] --token=T [--tech=NAME]
//       [--insecure] [--ca=FILE] [--feedback] [--attended] [--refuse-extra] [--client=NAME]
//       [--no-desktop] [--downloads=DIR] [--roots=DIR[,DIR...]]
//
// With DISPLAY set (and without --no-desktop) the screen and input are the X11 ones of the
// helper platform; otherwise the session runs without a desktop. The window is the headless one:
// what the user would see goes to standard error as log records. Standard input carries the
// service's commands as JSON lines ({"cmd":"desconectar"}), as the helper's does, and also what
// a user at the window would do: {"user":"chat","text":"..."} types a chat line and
// {"user":"end"} presses the end button.
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "app/app.h"
#include "app/headless_ui.h"
#include "audio/source.h"
#include "base/text.h"
#include "clip/clipboard.h"
#include "privacy/privacy.h"
#include "tunnel/tunnel.h"

using namespace tolvo;

namespace {

class NoDesktopScreen final : public platform::Screen {
 public:
  base::Result<platform::Image> capture(const platform::Rect&) override {
    return base::fail("no hay escritorio en esta sesión");
  }
  std::vector<platform::Monitor> monitors() override {
    return {platform::Monitor{.primary = true}};
  }
};

class NoDesktopInput final : public platform::Input {
 public:
  base::Status mouseMove(int, int) override { return base::ok(); }
  base::Status mouseButton(int, bool) override { return base::ok(); }
  base::Status wheel(int, int) override { return base::ok(); }
  base::Status key(std::string_view, bool) override { return base::ok(); }
  void releaseAll() override {}
  base::Status sas() override { return base::fail("no hay escritorio en esta sesión"); }
  base::Status lock() override { return base::fail("no hay escritorio en esta sesión"); }
};

std::string flag(int argc, char** argv, std::string_view name, bool* present = nullptr) {
  const std::string exact = "--" + std::string(name);
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == exact) {
      if (present) *present = true;
      return {};
    }
    if (a.starts_with(exact + "=")) {
      if (present) *present = true;
      return std::string(a.substr(exact.size() + 1));
    }
  }
  if (present) *present = false;
  return {};
}

bool has(int argc, char** argv, std::string_view name) {
  bool p = false;
  flag(argc, argv, name, &p);
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  auto log = base::textLogger([](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  });
  app::Config cfg;
  cfg.Host = flag(argc, argv, "host");
  for (const auto& p : base::splitTrim(flag(argc, argv, "ports"), ',')) {
    if (!p.empty()) cfg.Ports.push_back(std::atoi(p.c_str()));
  }
  if (cfg.Ports.empty()) cfg.Ports = {443};
  cfg.Insecure = has(argc, argv, "insecure");
  cfg.CAFile = flag(argc, argv, "ca");
  cfg.Silent = true;
  cfg.Unattended = !has(argc, argv, "attended");
  cfg.Feedback = has(argc, argv, "feedback");
  cfg.ClientName = flag(argc, argv, "client");
  const std::string token = flag(argc, argv, "token");
  const std::string tech = flag(argc, argv, "tech");
  if (cfg.Host.empty() || token.empty()) {
    std::cerr << "uso: tolvo-session-driver --host=H --ports=P[,P...] --token=T [--tech=N] "
                 "[--insecure] [--ca=F] [--feedback] [--attended] [--refuse-extra] "
                 "[--client=N] [--no-desktop] [--downloads=D] [--roots=D[,D...]]\n";
    return 2;
  }

  auto ui = std::make_shared<app::HeadlessUI>(log, !has(argc, argv, "refuse-extra"));
  platform::Platform p;
  const char* display = std::getenv("DISPLAY");
  if (display && *display && !has(argc, argv, "no-desktop")) {
    p = platform::newHelper(
        log,
        [] { return base::Status(base::fail("la secuencia Ctrl+Alt+Supr no está disponible")); },
        [] { return base::Status(base::fail("el bloqueo del equipo no está disponible")); },
        std::filesystem::temp_directory_path());
    if (auto c = clip::makeX11Clipboard(display, 0, log)) p.clipboard = *c;
    p.privacy = privacy::makePrivacy(log);
  } else {
    p.screen = std::make_shared<NoDesktopScreen>();
    p.input = std::make_shared<NoDesktopInput>();
    p.selfDelete = [] {};
    p.osName = "Linux";
  }
  p.ui = ui;
  p.audio = audio::systemSource(log);
  // Where files from the technician land (the helper's is the user's Downloads\Tolvo).
  if (auto d = flag(argc, argv, "downloads"); !d.empty()) {
    p.downloadsDir = std::filesystem::path(std::u8string(d.begin(), d.end()));
  } else if (p.downloadsDir.empty()) {
    p.downloadsDir = std::filesystem::temp_directory_path() / "Tolvo";
  }
  // The file manager's starting points (folders), when the platform offers none of its own.
  if (auto roots = flag(argc, argv, "roots"); !roots.empty() && !p.fileRoots) {
    std::vector<platform::FileRoot> list;
    for (const auto& r : base::splitTrim(roots, ',')) {
      list.push_back({std::filesystem::path(r).filename().string(), r, "folder", "", 0, 0});
    }
    p.fileRoots = [list] { return list; };
    p.hiddenFile = [](const std::filesystem::directory_entry& e) {
      return e.path().filename().string().starts_with(".");
    };
  }

  // The service's commands, one JSON line each, until standard input ends.
  cfg.Commands = std::make_shared<app::CommandQueue>(16);
  std::jthread reader([q = cfg.Commands, log, ui](std::stop_token st) {
    std::string pending;
    char buf[4096];
    while (!st.stop_requested()) {
      pollfd pfd{.fd = 0, .events = POLLIN, .revents = 0};
      int r = ::poll(&pfd, 1, 200);
      if (r <= 0) continue;
      ssize_t n = ::read(0, buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
        auto line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (base::trimSpace(line).empty()) continue;
        if (auto j = base::parseJson(line); j && j->is_object() && j->contains("user")) {
          auto what = base::getString(*j, "user").value_or("");
          if (what == "chat") {
            ui->typeChat(base::getString(*j, "text").value_or(""));
          } else if (what == "end") {
            ui->pressEnd();
          } else {
            log->warn("acción de usuario desconocida", {{"accion", what}});
          }
          continue;
        }
        auto c = app::decodeCommand(line);
        if (!c) {
          log->warn("orden no válida", {{"err", c.error()}});
          continue;
        }
        q->post(std::move(*c), st);
      }
    }
    q->close();
  });

  app::Env env;
  env.tunnel = tunnel::makeTunnelTask();
  auto st = app::RunDirect(token, tech, std::move(p), log, std::move(cfg), std::move(env));
  reader.request_stop();
  if (!st) {
    log->error("sesión", {{"err", st.error()}});
    return 1;
  }
  return 0;
}
