#include "main_window.h"

#include <cstdlib>
#include <cstring>

#include "app_config.h"
#include "page_bridge.h"
#include "web_assets.h"

namespace mnera::shell {
namespace {

// Answers a request of the app's own scheme from the asset table.
void serve_ui_request(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::string wanted = path != nullptr && *path != '\0' ? path : "/";
  if (wanted == "/") wanted = "/index.html";
  auto asset = find_web_asset(wanted);
  if (!asset) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s is not part of the app", wanted.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* bytes = new std::string(std::move(asset->bytes));
  const gint64 size = static_cast<gint64>(bytes->size());
  GBytes* data = g_bytes_new_with_free_func(bytes->data(), bytes->size(),
                                            [](gpointer owner) { delete static_cast<std::string*>(owner); }, bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  g_bytes_unref(data);
  webkit_uri_scheme_request_finish(request, stream, size, asset->media_type.c_str());
  g_object_unref(stream);
}

// The app's scheme is registered once per web context, secure and CORS-enabled.
void register_ui_scheme(WebKitWebContext* context) {
  static bool done = false;
  if (done) return;
  done = true;
  webkit_web_context_register_uri_scheme(context, UI_SCHEME, serve_ui_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, UI_SCHEME);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, UI_SCHEME);
}

}  // namespace

MainWindow::MainWindow(GtkApplication* app, bool hidden, const std::optional<std::filesystem::path>& icon) {
  window_ = GTK_WINDOW(gtk_application_window_new(app));
  gtk_window_set_title(window_, PRODUCT_NAME);
  gtk_window_set_default_size(window_, MAIN_WINDOW_WIDTH, MAIN_WINDOW_HEIGHT);
  gtk_window_set_resizable(window_, TRUE);
  GdkGeometry minimum{};
  minimum.min_width = MAIN_WINDOW_MIN_WIDTH;
  minimum.min_height = MAIN_WINDOW_MIN_HEIGHT;
  gtk_window_set_geometry_hints(window_, nullptr, &minimum, GDK_HINT_MIN_SIZE);
  if (icon) gtk_window_set_icon_from_file(window_, icon->c_str(), nullptr);
  // A close request only hides the window: the application lives on in the tray.
  g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer) -> gboolean {
                     gtk_widget_hide(widget);
                     return TRUE;
                   }),
                   nullptr);

  WebKitWebContext* context = webkit_web_context_get_default();
  register_ui_scheme(context);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  install_page_bridge(content);
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_object_unref(content);
  // Diagnostics switch: the page's console messages on standard output.
  if (const char* console = std::getenv("AGENT_MNERA_WEBVIEW_CONSOLE"); console != nullptr && std::strcmp(console, "1") == 0) {
    webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(view_), TRUE);
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  webkit_web_view_load_uri(view_, UI_ENTRY_URL);
  gtk_widget_show(GTK_WIDGET(view_));
  if (!hidden) gtk_widget_show(GTK_WIDGET(window_));
}

void MainWindow::show() {
  gtk_widget_show(GTK_WIDGET(window_));
  gtk_window_deiconify(window_);
  gtk_window_present(window_);
}

void MainWindow::emit(const std::string& event, const std::string& payload_json) {
  emit_page_event(view_, event, payload_json);
}

}  // namespace mnera::shell
