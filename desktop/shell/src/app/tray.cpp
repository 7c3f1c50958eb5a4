#include "app/tray.h"

#include <dlfcn.h>

#include "app/app_config.h"
#include "app/shell_log.h"
#include "host/halvorn_paths.h"

namespace mnera::shell {
namespace {

// The few entry points of the app-indicator library that the tray uses.
struct IndicatorApi {
  GObject* (*create)(const char* id, const char* icon_name, int category) = nullptr;
  void (*set_status)(GObject*, int) = nullptr;
  void (*set_menu)(GObject*, GtkMenu*) = nullptr;
  void (*set_title)(GObject*, const char*) = nullptr;
  void (*set_icon_theme_path)(GObject*, const char*) = nullptr;
  void (*set_icon_full)(GObject*, const char*, const char*) = nullptr;
};

constexpr int CATEGORY_APPLICATION_STATUS = 0;
constexpr int STATUS_ACTIVE = 1;

const IndicatorApi* load_indicator_api() {
  static const IndicatorApi* loaded = []() -> const IndicatorApi* {
    for (const char* name : {"libayatana-appindicator3.so.1", "libappindicator3.so.1"}) {
      void* lib = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
      if (lib == nullptr) continue;
      static IndicatorApi api;
      api.create = reinterpret_cast<decltype(api.create)>(::dlsym(lib, "app_indicator_new"));
      api.set_status = reinterpret_cast<decltype(api.set_status)>(::dlsym(lib, "app_indicator_set_status"));
      api.set_menu = reinterpret_cast<decltype(api.set_menu)>(::dlsym(lib, "app_indicator_set_menu"));
      api.set_title = reinterpret_cast<decltype(api.set_title)>(::dlsym(lib, "app_indicator_set_title"));
      api.set_icon_theme_path =
          reinterpret_cast<decltype(api.set_icon_theme_path)>(::dlsym(lib, "app_indicator_set_icon_theme_path"));
      api.set_icon_full = reinterpret_cast<decltype(api.set_icon_full)>(::dlsym(lib, "app_indicator_set_icon_full"));
      if (api.create && api.set_status && api.set_menu && api.set_title && api.set_icon_theme_path &&
          api.set_icon_full) {
        return &api;
      }
      ::dlclose(lib);
    }
    return nullptr;
  }();
  return loaded;
}

// A menu item that activates the application action `action`.
GtkWidget* action_item(GtkApplication* app, const char* label, const char* action) {
  GtkWidget* item = gtk_menu_item_new_with_label(label);
  if (item == nullptr) return nullptr;
  g_object_set_data_full(G_OBJECT(item), "mnera-action", g_strdup(action), g_free);
  g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* self, gpointer data) {
                     const char* name = static_cast<const char*>(g_object_get_data(G_OBJECT(self), "mnera-action"));
                     g_action_group_activate_action(G_ACTION_GROUP(data), name, nullptr);
                   }),
                   app);
  return item;
}

// The status-notifier watcher: the desktop's tray host registers with it, and tray icons are only
// shown when one has.
constexpr const char* WATCHER_NAME = "org.kde.StatusNotifierWatcher";
constexpr const char* WATCHER_PATH = "/StatusNotifierWatcher";
constexpr int WATCHER_TIMEOUT_MS = 5000;

void log_no_tray_host() {
  log_line(
      "no status-notifier host on this desktop: the tray icon is not shown (the window and "
      "agent-mnera:// links still work)");
}

// Asks the session bus, without waiting on the main thread, whether a tray host is registered;
// logs one line when none is.
void report_missing_tray_host() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    log_no_tray_host();
    return;
  }
  g_dbus_connection_call(
      bus, WATCHER_NAME, WATCHER_PATH, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", WATCHER_NAME, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, WATCHER_TIMEOUT_MS, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer) {
        GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        bool registered = false;
        if (answer != nullptr) {
          GVariant* value = nullptr;
          g_variant_get(answer, "(v)", &value);
          registered = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
          g_variant_unref(value);
          g_variant_unref(answer);
        }
        if (!registered) log_no_tray_host();
      },
      nullptr);
  g_object_unref(bus);
}

}  // namespace

std::variant<TrayIcon, std::string> TrayIcon::create(GtkApplication* app,
                                                     const std::optional<std::filesystem::path>& icon) {
  const IndicatorApi* api = load_indicator_api();
  if (api == nullptr) {
    return std::string(
        "cannot create the tray icon: neither libayatana-appindicator3 nor libappindicator3 could be loaded");
  }
  GtkWidget* open = action_item(app, "Open Agent Mnera", "open");
  GtkWidget* quit = action_item(app, "Quit Agent Mnera", "quit");
  GtkWidget* menu = gtk_menu_new();
  if (open == nullptr || quit == nullptr || menu == nullptr) return std::string("cannot create the tray menu");
  g_object_ref_sink(menu);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), open);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit);
  gtk_widget_show_all(menu);

  GObject* indicator = api->create(APP_IDENTIFIER, "", CATEGORY_APPLICATION_STATUS);
  if (indicator == nullptr) {
    g_object_unref(menu);
    return std::string("cannot create the tray icon");
  }
  if (icon) {
    api->set_icon_theme_path(indicator, path_text(icon->parent_path()).c_str());
    api->set_icon_full(indicator, path_text(icon->stem()).c_str(), PRODUCT_NAME);
  }
  api->set_title(indicator, PRODUCT_NAME);
  api->set_menu(indicator, GTK_MENU(menu));
  api->set_status(indicator, STATUS_ACTIVE);
  report_missing_tray_host();

  TrayIcon tray;
  tray.menu_ = menu;
  tray.indicator_ = indicator;
  return tray;
}

TrayIcon::TrayIcon(TrayIcon&& other) noexcept : menu_(other.menu_), indicator_(other.indicator_) {
  other.menu_ = nullptr;
  other.indicator_ = nullptr;
}

TrayIcon::~TrayIcon() {
  if (indicator_ != nullptr) g_object_unref(indicator_);
  if (menu_ != nullptr) g_object_unref(menu_);
}

}  // namespace mnera::shell
