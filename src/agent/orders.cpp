#include "agent/orders.h"

#include "base/text.h"

namespace tolvo::agent {

using nlohmann::json;

TaskGroup::~TaskGroup() {
  std::list<Task> all;
  {
    std::lock_guard lock(mu_);
    all.swap(tasks_);
  }
  for (auto& t : all) t.thread.request_stop();
  // jthread joins on destruction.
}

void TaskGroup::spawn(std::stop_token service, std::function<void(std::stop_token)> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::list<Task> finished;
  std::lock_guard lock(mu_);
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    auto next = std::next(it);
    if (it->done->load()) finished.splice(finished.end(), tasks_, it);
    it = next;
  }
  tasks_.push_back(
      Task{done, std::jthread([service, done, fn = std::move(fn)](std::stop_token own) {
             // Either token ends the work: the service's or the group's.
             std::stop_source both;
             std::stop_callback a(service, [&] { both.request_stop(); });
             std::stop_callback b(own, [&] { both.request_stop(); });
             fn(both.get_token());
             done->store(true);
           })});
  // `finished` joins here, outside nothing that a task could wait for.
}

namespace {

void welcome(OrderContext& ctx, const Incoming& in) {
  ctx.log.info("conectado con el servidor", {{"nombre", in.Name}});
  const Config cfg = ctx.config->snapshot();
  if (!in.UninstallPw.empty() && in.UninstallPw != cfg.UninstallPw && ctx.hooks.SaveConfig) {
    Config next;
    {
      std::lock_guard lock(ctx.config->mu);
      ctx.config->config.UninstallPw = in.UninstallPw;
      next = ctx.config->config;
    }
    if (auto st = ctx.hooks.SaveConfig(next); !st) {
      ctx.log.warn("no se ha podido guardar la contraseña de desinstalación",
                   {{"err", st.error()}});
    } else {
      ctx.log.info("contraseña de desinstalación actualizada");
    }
  }
  if (!in.Server.empty() && !base::equalFold(in.Server, cfg.Server) && ctx.hooks.SaveConfig) {
    ctx.tasks.spawn(ctx.service,
                    [config = ctx.config, server = in.Server, conn = ctx.conn, &log = ctx.log,
                     &hooks = ctx.hooks, link = ctx.link](std::stop_token stop) {
                      switchServer(stop, *config, server, *conn, log, hooks, link);
                    });
  }
  if (ctx.hooks.Online) ctx.hooks.Online(true);
  if (ctx.hooks.UpdateFailure) {
    auto [version, err] = ctx.hooks.UpdateFailure();
    if (!err.empty()) {
      ctx.log.warn("la última actualización falló", {{"version", version}, {"err", err}});
      (void)ctx.send(json{{"type", "update-status"}, {"status", "error"}, {"error", err}});
    }
  }
}

void connect(OrderContext& ctx, const Incoming& in) {
  const int win = in.WinSession ? static_cast<int>(*in.WinSession) : -1;
  ctx.log.info("orden de conexión",
               {{"tecnico", in.TechName}, {"session", in.SessionID}, {"sesionWindows", win}});
  if (!ctx.hooks.Connect) return;
  ctx.tasks.spawn(ctx.service, [&hooks = ctx.hooks, &log = ctx.log, send = ctx.send, in,
                                win](std::stop_token) {
    if (auto st = hooks.Connect(in.SessionID, in.Token, in.TechName, win); !st) {
      log.error("no se pudo abrir la sesión", {{"err", st.error()}});
      (void)send(json{
          {"type", "connect-error"}, {"sessionId", in.SessionID}, {"error", st.error().text()}});
    }
  });
}

void reboot(OrderContext& ctx, const Incoming& in) {
  ctx.log.info("orden de reinicio", {{"session", in.SessionID}, {"modoSeguro", in.Safe}});
  ctx.tasks.spawn(ctx.service, [&hooks = ctx.hooks, &log = ctx.log, send = ctx.send,
                                in](std::stop_token) {
    base::Status st =
        hooks.Reboot ? hooks.Reboot(in.Safe)
                     : base::Status(base::fail("este equipo no admite reiniciar desde la consola"));
    json msg = {{"type", "reboot-status"}, {"sessionId", in.SessionID}, {"status", "ok"}};
    if (!st) {
      log.error("no se pudo reiniciar", {{"err", st.error()}});
      msg["status"] = "error";
      msg["error"] = st.error().text();
    }
    (void)send(msg);
  });
}

void update(OrderContext& ctx, const Incoming& in) {
  if (in.Version == ctx.version) return;
  if (!beginUpdate()) {
    ctx.log.info("ya hay una actualización en marcha", {{"version", in.Version}});
    return;
  }
  LinkOptions link = ctx.link;
  link.overall = ctx.options.updateLimit;
  ctx.tasks.spawn(ctx.service, [config = ctx.config, &version = ctx.version, in, &hooks = ctx.hooks,
                                link, send = ctx.send, &log = ctx.log](std::stop_token stop) {
    struct Clear {
      ~Clear() { endUpdate(); }
    } clear;
    runUpdate(stop, config->snapshot(), version, in.Version, in.SHA256, in.Size, hooks, link, send,
              log);
  });
}

void wol(OrderContext& ctx, const Incoming& in) {
  ctx.tasks.spawn(
      ctx.service, [&net = ctx.options.net, &log = ctx.log, send = ctx.send, in](std::stop_token) {
        base::Result<int> sent =
            net.SendMagic
                ? net.SendMagic(in.Targets)
                : base::Result<int>(base::fail("este equipo no sabe enviar paquetes de encendido"));
        json msg = {
            {"type", "wol-status"}, {"id", in.ID}, {"status", "ok"}, {"sent", sent ? *sent : 0}};
        if (!sent) {
          log.warn("no se ha podido enviar el paquete de encendido", {{"err", sent.error()}});
          msg["status"] = "error";
          msg["error"] = sent.error().text();
        } else {
          log.info("paquete de encendido (Wake-on-LAN) enviado",
                   {{"equipos", in.Targets.size()}, {"paquetes", *sent}});
        }
        (void)send(msg);
      });
}

void wolSetup(OrderContext& ctx, const Incoming& in) {
  ctx.tasks.spawn(
      ctx.service, [&hooks = ctx.hooks, &log = ctx.log, send = ctx.send, in](std::stop_token) {
        json msg = {{"type", "wol-setup-status"}, {"id", in.ID}};
        base::Result<std::string> r =
            hooks.WolSetup ? hooks.WolSetup()
                           : base::Result<std::string>(
                                 base::fail("este equipo no sabe prepararse para Wake-on-LAN"));
        if (r) {
          msg["status"] = "ok";
          msg["detail"] = *r;
          log.info("equipo preparado para Wake-on-LAN", {{"detalle", *r}});
        } else {
          msg["status"] = "error";
          msg["error"] = r.error().text();
        }
        (void)send(msg);
      });
}

}  // namespace

OrderResult dispatchOrder(OrderContext& ctx, const Incoming& in) {
  if (in.Type == "welcome") {
    welcome(ctx, in);
  } else if (in.Type == "connect") {
    connect(ctx, in);
  } else if (in.Type == "reboot") {
    reboot(ctx, in);
  } else if (in.Type == "update") {
    update(ctx, in);
  } else if (in.Type == "wol") {
    wol(ctx, in);
  } else if (in.Type == "wol-setup") {
    wolSetup(ctx, in);
  } else if (in.Type == "revoked") {
    return OrderResult::Revoked;
  }
  return OrderResult::Continue;
}

}  // namespace tolvo::agent
