#include "tray/indicator_linux.h"

#include <dlfcn.h>
#include <libayatana-appindicator/app-indicator.h>
#include <stdlib.h>

#include <atomic>
#include <optional>
#include <system_error>
#include <utility>

namespace tolvo::tray {
namespace {

constexpr const char* kLibrary = "libayatana-appindicator3.so.1";
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr int kBusLimitMs = 1000;
// The panel scales the picture down to its own size; drawn large it stays sharp on dense screens.
constexpr int kPictureSize = 64;

// The library's calls, typed from its header so that a changed signature fails the build.
struct Api {
  decltype(&app_indicator_new) make = nullptr;
  decltype(&app_indicator_set_status) setStatus = nullptr;
  decltype(&app_indicator_set_menu) setMenu = nullptr;
  decltype(&app_indicator_set_icon_full) setIcon = nullptr;
  decltype(&app_indicator_set_icon_theme_path) setThemePath = nullptr;
  decltype(&app_indicator_set_title) setTitle = nullptr;
};

const Api* library() {
  static const std::optional<Api> api = []() -> std::optional<Api> {
    // Never closed: the library registers types with GObject that cannot be taken back.
    void* lib = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!lib) return std::nullopt;
    Api a;
    bool all = true;
    auto take = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, name));
      all = all && fn != nullptr;
    };
    take(a.make, "app_indicator_new");
    take(a.setStatus, "app_indicator_set_status");
    take(a.setMenu, "app_indicator_set_menu");
    take(a.setIcon, "app_indicator_set_icon_full");
    take(a.setThemePath, "app_indicator_set_icon_theme_path");
    take(a.setTitle, "app_indicator_set_title");
    if (!all) return std::nullopt;
    return a;
  }();
  return api ? &*api : nullptr;
}

// The bus GDBus would find, without its last resort of starting one for the X display.
bool sessionBusKnown() {
  if (g_getenv("DBUS_SESSION_BUS_ADDRESS")) return true;
  const char* run = g_getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  return run && std::filesystem::exists(std::filesystem::path(run) / "bus", ec);
}

GVariant* busCall(GDBusConnection* bus, const char* dest, const char* path, const char* iface,
                  const char* method, GVariant* args, const GVariantType* reply) {
  GError* err = nullptr;
  GVariant* r =
      g_dbus_connection_call_sync(bus, dest, path, iface, method, args, reply,
                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, kBusLimitMs, nullptr, &err);
  g_clear_error(&err);
  return r;
}

AppIndicator* as(void* p) {
  return static_cast<AppIndicator*>(p);
}

}  // namespace

bool statusNotifierHostPresent() {
  if (!sessionBusKnown()) return false;
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  g_clear_error(&err);
  if (!bus) return false;
  bool present = false;
  if (GVariant* owned =
          busCall(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                  "NameHasOwner", g_variant_new("(s)", kWatcher), G_VARIANT_TYPE("(b)"))) {
    gboolean has = FALSE;
    g_variant_get(owned, "(b)", &has);
    g_variant_unref(owned);
    // A watcher without a host would keep the item where nobody sees it.
    if (has) {
      if (GVariant* host =
              busCall(bus, kWatcher, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties",
                      "Get", g_variant_new("(ss)", kWatcher, "IsStatusNotifierHostRegistered"),
                      G_VARIANT_TYPE("(v)"))) {
        GVariant* value = nullptr;
        g_variant_get(host, "(v)", &value);
        present =
            g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
        g_variant_unref(value);
        g_variant_unref(host);
      }
    }
  }
  g_object_unref(bus);
  return present;
}

std::unique_ptr<Indicator> Indicator::open(std::string_view id, std::string_view title) {
  const Api* api = library();
  if (!api || !statusNotifierHostPresent()) return nullptr;
  // The pictures go where only this user can write, so no other account can swap them.
  const char* run = g_getenv("XDG_RUNTIME_DIR");
  std::string tmpl =
      std::string(run && *run ? run : g_get_tmp_dir()) + "/tolvo-nirvel-iconos-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return nullptr;
  std::unique_ptr<Indicator> ind(new Indicator());
  ind->pictures_ = tmpl;
  // The item's object path takes its name from the id; a second item of this process needs
  // a name of its own.
  static std::atomic<int> made{0};
  const int n = made++;
  std::string name(id);
  if (n > 0) name += "-" + std::to_string(n + 1);
  AppIndicator* a = api->make(name.c_str(), "", APP_INDICATOR_CATEGORY_SYSTEM_SERVICES);
  ind->indicator_ = a;
  api->setThemePath(a, tmpl.c_str());
  api->setTitle(a, std::string(title).c_str());
  api->setStatus(a, APP_INDICATOR_STATUS_ACTIVE);
  return ind;
}

Indicator::~Indicator() {
  if (menuRoot_) {
    g_signal_handler_disconnect(menuRoot_, aboutToShowHandler_);
    g_object_unref(menuRoot_);
  }
  if (indicator_) g_object_unref(indicator_);
  std::error_code ec;
  if (!pictures_.empty()) std::filesystem::remove_all(pictures_, ec);
}

bool Indicator::setIcon(int id, const std::function<GdkPixbuf*(int)>& draw) {
  const std::string name = "tolvo-nirvel-" + std::to_string(id);
  const std::filesystem::path file = pictures_ / (name + ".png");
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) {
    GdkPixbuf* pb = draw(kPictureSize);
    if (!pb) return false;
    // Written aside and renamed, so the panel never reads half a picture.
    const std::string part = file.string() + ".part";
    GError* err = nullptr;
    const bool saved = gdk_pixbuf_save(pb, part.c_str(), "png", &err, nullptr);
    g_clear_error(&err);
    g_object_unref(pb);
    if (!saved) return false;
    std::filesystem::rename(part, file, ec);
    if (ec) return false;
  }
  library()->setIcon(as(indicator_), name.c_str(), "Tolvo Nirvel");
  return true;
}

void Indicator::setTitle(const std::string& text) {
  library()->setTitle(as(indicator_), text.c_str());
}

void Indicator::setActive(bool active) {
  library()->setStatus(as(indicator_),
                       active ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
}

gboolean Indicator::onAboutToShow(gpointer, gpointer self) {
  auto* ind = static_cast<Indicator*>(self);
  if (ind->aboutToShow_) ind->aboutToShow_();
  return FALSE;
}

void Indicator::setMenu(GtkWidget* menu, std::function<void()> aboutToShow) {
  if (menuRoot_) {
    g_signal_handler_disconnect(menuRoot_, aboutToShowHandler_);
    g_object_unref(std::exchange(menuRoot_, nullptr));
  }
  aboutToShow_ = std::move(aboutToShow);
  library()->setMenu(as(indicator_), GTK_MENU(menu));
  // The exported menu's root hears the panel's "about to show"; reached through GObject
  // properties, so no more of the menu library is needed here.
  GObject* server = nullptr;
  g_object_get(indicator_, "dbus-menu-server", &server, nullptr);
  if (!server) return;
  GObject* root = nullptr;
  g_object_get(server, "root-node", &root, nullptr);
  g_object_unref(server);
  if (!root) return;
  menuRoot_ = root;
  aboutToShowHandler_ = g_signal_connect(root, "about-to-show", G_CALLBACK(onAboutToShow), this);
}

}  // namespace tolvo::tray
