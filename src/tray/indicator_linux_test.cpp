// The tray as a StatusNotifier item: a session bus of this test's own, a small watcher on it in
// place of the desktop's panel, and the item looked at over the bus as a panel would (its
// properties, the exported menu, clicks on its entries). Without a watcher the X11 icon stays.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "platform/xvfb_env_test.h"
#include "tray/sample_menu_test.h"
#include "tray/tray_linux.h"

namespace tolvo::tray {
namespace {

using namespace std::chrono_literals;

// A session bus for this test program, started once, with nothing it could start on demand.
// Every test of the program sees this bus only (none reaches a panel of the desktop the tests
// run on); without dbus-daemon they see no bus at all.
class SessionBus {
 public:
  static SessionBus& get() {
    static SessionBus bus;
    return bus;
  }
  bool ok() const { return !address_.empty(); }
  const std::string& address() const { return address_; }
  ~SessionBus() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

 private:
  SessionBus() {
    start();
    setenv("DBUS_SESSION_BUS_ADDRESS", ok() ? address_.c_str() : "unix:path=/nonexistent/bus", 1);
    // GTK would ask this bus for the accessibility bus, which is not there.
    setenv("NO_AT_BRIDGE", "1", 1);
    // The library shares the process's connection to the session bus; when the bus goes at
    // the program's end, that must not end the program.
    if (!ok()) return;
    if (GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      g_dbus_connection_set_exit_on_close(shared, FALSE);
      g_object_unref(shared);
    }
  }

  void start() {
    char tmpl[] = "/tmp/tolvo-bus-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir_ = tmpl;
    const std::string conf = (dir_ / "bus.conf").string();
    std::ofstream(conf) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
                           "Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><listen>unix:dir="
                        << dir_.string()
                        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                           "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    const std::string confArg = "--config-file=" + conf;
    const char* argv[] = {"dbus-daemon",   "--nofork",        "--nopidfile",
                          confArg.c_str(), "--print-address", nullptr};
    GPid pid = 0;
    gint out = -1;
    if (!g_spawn_async_with_pipes(nullptr, const_cast<gchar**>(argv), nullptr,
                                  GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
                                  nullptr, nullptr, &pid, nullptr, &out, nullptr, nullptr)) {
      return;
    }
    pid_ = pid;
    std::string line;
    char c;
    while (read(out, &c, 1) == 1 && c != '\n') line += c;
    close(out);
    address_ = line;
  }

  std::filesystem::path dir_;
  std::string address_;
  pid_t pid_ = 0;
};

// Before any test, so that the first icon already looks at this bus.
class PrivateBus : public ::testing::Environment {
 public:
  void SetUp() override { SessionBus::get(); }
};
[[maybe_unused]] const auto* const privateBus = ::testing::AddGlobalTestEnvironment(new PrivateBus);

GDBusConnection* connectTo(const std::string& address) {
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

constexpr const char* kWatcherXml = R"(<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" name="service" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" name="service" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
</interface></node>)";

// What the desktop's panel puts on the bus: it owns the watcher's name, takes registrations,
// and says whether a host shows them. It answers on a thread and a connection of its own.
class FakeWatcher {
 public:
  explicit FakeWatcher(bool hostRegistered) : host_(hostRegistered) {
    std::promise<bool> ready;
    auto up = ready.get_future();
    thread_ = std::thread([this, &ready] { run(ready); });
    owned_ = up.get();
  }
  ~FakeWatcher() {
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
  }
  bool owned() const { return owned_; }
  // (sender, the service it named), in order of registration.
  std::vector<std::pair<std::string, std::string>> items() const {
    std::lock_guard l(mu_);
    return items_;
  }

 private:
  void run(std::promise<bool>& ready) {
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    GDBusConnection* conn = connectTo(SessionBus::get().address());
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable{
        &FakeWatcher::onCall, &FakeWatcher::onGet, nullptr, {}};
    bool owned = false;
    guint reg = 0;
    if (conn && node) {
      reg = g_dbus_connection_register_object(conn, "/StatusNotifierWatcher", node->interfaces[0],
                                              &vtable, this, nullptr, nullptr);
      GVariant* r = g_dbus_connection_call_sync(
          conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
      if (r) {
        guint answer = 0;
        g_variant_get(r, "(u)", &answer);
        owned = reg != 0 && answer == 1;  // the primary owner
        g_variant_unref(r);
      }
    }
    loop_ = g_main_loop_new(ctx, FALSE);
    ready.set_value(owned);
    if (owned) g_main_loop_run(loop_);
    if (reg) g_dbus_connection_unregister_object(conn, reg);
    if (conn) {
      g_dbus_connection_close_sync(conn, nullptr, nullptr);
      g_object_unref(conn);
    }
    if (node) g_dbus_node_info_unref(node);
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
  }

  static void onCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                     const gchar* method, GVariant* params, GDBusMethodInvocation* inv,
                     gpointer self) {
    auto* w = static_cast<FakeWatcher*>(self);
    if (std::string_view(method) == "RegisterStatusNotifierItem") {
      const gchar* service = nullptr;
      g_variant_get(params, "(&s)", &service);
      std::lock_guard l(w->mu_);
      w->items_.emplace_back(sender, service);
    }
    g_dbus_method_invocation_return_value(inv, nullptr);
  }

  static GVariant* onGet(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                         const gchar* name, GError**, gpointer self) {
    auto* w = static_cast<FakeWatcher*>(self);
    const std::string_view n(name);
    if (n == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(w->host_);
    if (n == "ProtocolVersion") return g_variant_new_int32(0);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    std::lock_guard l(w->mu_);
    for (const auto& [sender, service] : w->items_) {
      g_variant_builder_add(&b, "s", (sender + service).c_str());
    }
    return g_variant_builder_end(&b);
  }

  const bool host_;
  std::thread thread_;
  GMainLoop* loop_ = nullptr;  // set before ready is told
  bool owned_ = false;
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> items_;  // guarded by mu_
};

// Runs this thread's loop (the icon's) until `done`, at most `limit`.
template <typename Pred>
bool pumpUntil(Pred done, std::chrono::milliseconds limit = 3000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (done()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
}

class TrayIndicatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& x = platform::testenv::Xvfb::get();
    if (!x.ok()) GTEST_SKIP() << "sin Xvfb";
    if (!SessionBus::get().ok()) GTEST_SKIP() << "sin dbus-daemon";
    display_ = x.display();
    client_ = connectTo(SessionBus::get().address());
    ASSERT_TRUE(client_);
  }
  void TearDown() override {
    if (client_) {
      g_dbus_connection_close_sync(client_, nullptr, nullptr);
      g_object_unref(client_);
    }
  }
  std::unique_ptr<Tray> make(MenuFn menu) {
    auto t = Tray::New("Tolvo Nirvel", 22, std::move(menu), nullptr, display_);
    EXPECT_TRUE(t) << (t ? "" : t.error().text());
    return t ? std::move(*t) : nullptr;
  }

  // A call as the panel makes it; the icon's loop runs meanwhile, since the item answers on it.
  GVariant* call(const std::string& dest, const std::string& path, const char* iface,
                 const char* method, GVariant* args, const char* reply) {
    g_variant_ref_sink(args);
    auto answer = std::async(std::launch::async, [&] {
      GError* err = nullptr;
      GVariant* r = g_dbus_connection_call_sync(client_, dest.c_str(), path.c_str(), iface, method,
                                                args, G_VARIANT_TYPE(reply), G_DBUS_CALL_FLAGS_NONE,
                                                3000, nullptr, &err);
      std::string why = err ? err->message : "";
      g_clear_error(&err);
      return std::pair{r, why};
    });
    pumpUntil([&] { return answer.wait_for(0s) == std::future_status::ready; }, 5000ms);
    auto [r, why] = answer.get();
    g_variant_unref(args);
    EXPECT_TRUE(r) << method << ": " << why;
    return r;
  }

  // The registered item's bus name and object path, once it registered.
  bool registered(const FakeWatcher& w) {
    if (!pumpUntil([&] { return !w.items().empty(); })) return false;
    auto [sender, service] = w.items().front();
    bus_ = service.starts_with("/") ? sender : service;
    path_ = service.starts_with("/") ? service : "/StatusNotifierItem";
    return true;
  }
  std::map<std::string, std::string> properties() {
    std::map<std::string, std::string> out;
    GVariant* r = call(bus_, path_, "org.freedesktop.DBus.Properties", "GetAll",
                       g_variant_new("(s)", "org.kde.StatusNotifierItem"), "(a{sv})");
    if (!r) return out;
    GVariant* all = g_variant_get_child_value(r, 0);
    GVariantIter it;
    g_variant_iter_init(&it, all);
    const gchar* key;
    GVariant* value;
    while (g_variant_iter_next(&it, "{&sv}", &key, &value)) {
      if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
          g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
        out[key] = g_variant_get_string(value, nullptr);
      }
      g_variant_unref(value);
    }
    g_variant_unref(all);
    g_variant_unref(r);
    return out;
  }

  struct Entry {
    int id;
    std::string shown;  // "-" for a separator, "(text)" for a greyed entry
  };
  // The menu's first level as the panel gets it.
  std::vector<Entry> layout() {
    std::vector<Entry> out;
    const std::string menu = properties()["Menu"];
    GVariant* r =
        call(bus_, menu, "com.canonical.dbusmenu", "GetLayout",
             g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
    if (!r) return out;
    GVariant* root = g_variant_get_child_value(r, 1);
    GVariant* kids = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(kids); ++i) {
      GVariant* boxed = g_variant_get_child_value(kids, i);
      GVariant* item = g_variant_get_variant(boxed);
      Entry e{};
      g_variant_get_child(item, 0, "i", &e.id);
      GVariant* props = g_variant_get_child_value(item, 1);
      const gchar* type = nullptr;
      const gchar* text = "";
      gboolean enabled = TRUE;
      if (g_variant_lookup(props, "type", "&s", &type) && std::string_view(type) == "separator") {
        e.shown = "-";
      } else {
        g_variant_lookup(props, "label", "&s", &text);
        g_variant_lookup(props, "enabled", "b", &enabled);
        // A label marks its access key with "_" and writes "__" for one shown.
        std::string label;
        for (const char* c = text; *c; ++c) {
          if (*c == '_' && *++c == '\0') break;
          label += *c;
        }
        e.shown = enabled ? label : "(" + label + ")";
      }
      out.push_back(e);
      g_variant_unref(props);
      g_variant_unref(item);
      g_variant_unref(boxed);
    }
    g_variant_unref(kids);
    g_variant_unref(root);
    g_variant_unref(r);
    return out;
  }
  static std::vector<std::string> shown(const std::vector<Entry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.shown);
    return out;
  }
  void click(int id) {
    if (GVariant* r =
            call(bus_, properties()["Menu"], "com.canonical.dbusmenu", "Event",
                 g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), "()")) {
      g_variant_unref(r);
    }
  }

  std::string display_;
  GDBusConnection* client_ = nullptr;
  std::string bus_, path_;
};

// The colour of the picture's corner dot, as the panel reads the file.
std::uint32_t dotColour(const std::filesystem::path& file) {
  GdkPixbuf* pb = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
  if (!pb) return 0;
  const int size = gdk_pixbuf_get_width(pb);
  const guchar* p = gdk_pixbuf_get_pixels(pb) +
                    (size - size * 7 / 32) * gdk_pixbuf_get_rowstride(pb) +
                    (size - size * 7 / 32) * gdk_pixbuf_get_n_channels(pb);
  const std::uint32_t c = (p[0] << 16) | (p[1] << 8) | p[2];
  g_object_unref(pb);
  return c;
}

TEST_F(TrayIndicatorTest, ItemRegistersAndItsPropertiesFollowTheIcon) {
  FakeWatcher panel(true);
  ASSERT_TRUE(panel.owned());
  auto t = make([] { return std::vector<Item>{label("Tolvo Nirvel")}; });
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->indicator());
  ASSERT_TRUE(registered(panel));

  auto p = properties();
  EXPECT_EQ(p["Title"], "Tolvo Nirvel");
  EXPECT_EQ(p["Status"], "Active");
  EXPECT_EQ(p["IconName"], "tolvo-nirvel-22");
  const std::filesystem::path pictures = p["IconThemePath"];
  ASSERT_FALSE(pictures.empty());
  EXPECT_EQ(dotColour(pictures / "tolvo-nirvel-22.png"), 0xDC2626u);

  t->SetIcon(12);
  t->SetTooltip(std::string(200, 'a'));
  p = properties();
  EXPECT_EQ(p["IconName"], "tolvo-nirvel-12");
  EXPECT_EQ(dotColour(pictures / "tolvo-nirvel-12.png"), 0x22C55Eu);
  EXPECT_EQ(p["Title"], std::string(127, 'a'));  // cut as the Windows tooltip is
  t->SetIcon(99);                                // no such picture: the shown one stays
  EXPECT_EQ(properties()["IconName"], "tolvo-nirvel-12");

  t->Remove();
  EXPECT_EQ(properties()["Status"], "Passive");
  t.reset();
  // The pictures go with the icon.
  EXPECT_FALSE(std::filesystem::exists(pictures));
}

TEST_F(TrayIndicatorTest, ExportedMenuRunsTheEntryAtEachPositionAndFollowsTheState) {
  FakeWatcher panel(true);
  ASSERT_TRUE(panel.owned());
  std::vector<std::string> ran;
  bool connected = true;
  auto menu = [&] { return testing::sampleMenu(ran, "Tolvo Nirvel · PC_RECEPCION", connected); };
  auto t = make(menu);
  ASSERT_TRUE(t);
  ASSERT_TRUE(registered(panel));

  auto entries = layout();
  EXPECT_EQ(shown(entries),
            (std::vector<std::string>{"(Tolvo Nirvel · PC_RECEPCION)", "(En línea con Quesna)",
                                      "Desconectar al técnico", "-", "Registro", "(Apagado)",
                                      "Activar Tolvo Nirvel"}));
  // Every entry clicked, the greyed ones too: only the live actions run, each its own.
  for (const auto& e : entries) click(e.id);
  pumpUntil([&] { return ran.size() >= 3; }, 2000ms);
  pumpUntil([] { return false; }, 200ms);  // anything late would show now
  EXPECT_EQ(ran, (std::vector<std::string>{"desconectar", "registro", "activar"}));

  // The technician leaves: the panel sees it when it is about to open the menu...
  connected = false;
  if (GVariant* r = call(bus_, properties()["Menu"], "com.canonical.dbusmenu", "AboutToShow",
                         g_variant_new("(i)", 0), "(b)")) {
    g_variant_unref(r);
  }
  entries = layout();
  EXPECT_EQ(shown(entries),
            (std::vector<std::string>{"(Tolvo Nirvel · PC_RECEPCION)", "(En línea con Quesna)", "-",
                                      "Registro", "(Apagado)", "Activar Tolvo Nirvel"}));
  ran.clear();
  ASSERT_EQ(entries.size(), 6u);
  click(entries[3].id);  // now "Registro" is where the separator was
  pumpUntil([&] { return !ran.empty(); }, 2000ms);
  EXPECT_EQ(ran, std::vector<std::string>{"registro"});

  // ...and after the work posted to the icon, as every poll is.
  connected = true;
  t->Post([] {});
  pumpUntil([&] { return layout().size() == 7; }, 2000ms);
  EXPECT_EQ(shown(layout())[2], "Desconectar al técnico");
}

TEST_F(TrayIndicatorTest, WithoutAWatcherOrItsHostTheX11IconStays) {
  auto t = make([] { return std::vector<Item>{label("Tolvo Nirvel")}; });
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->indicator());  // nobody owns the watcher's name
  t->leftClick();
  EXPECT_TRUE(t->openedMenu());  // the X11 icon's own menu
  t.reset();
  {
    FakeWatcher noHost(false);
    ASSERT_TRUE(noHost.owned());
    auto t2 = make([] { return std::vector<Item>{}; });
    ASSERT_TRUE(t2);
    EXPECT_FALSE(t2->indicator());
    EXPECT_TRUE(noHost.items().empty());
  }
  FakeWatcher panel(true);
  ASSERT_TRUE(panel.owned());
  auto t3 = make([] { return std::vector<Item>{}; });
  ASSERT_TRUE(t3);
  EXPECT_TRUE(t3->indicator());
}

}  // namespace
}  // namespace tolvo::tray
