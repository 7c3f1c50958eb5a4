#include "window/main_window.h"

#include "app/app_config.h"
#include "window/page_bridge.h"
#include "window/ui_web_view.h"
#include "window/web_assets.h"

namespace mnera::shell {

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

  view_ = create_ui_web_view();
  g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                     if (event == WEBKIT_LOAD_FINISHED) static_cast<MainWindow*>(self)->on_page_loaded();
                   }),
                   this);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  webkit_web_view_load_uri(view_, UI_ENTRY_URL);
  gtk_widget_show(GTK_WIDGET(view_));
  if (!hidden) gtk_widget_show(GTK_WIDGET(window_));
}

MainWindow::~MainWindow() {
  if (view_ != nullptr) g_signal_handlers_disconnect_by_data(view_, this);
}

void MainWindow::show() {
  gtk_widget_show(GTK_WIDGET(window_));
  gtk_window_deiconify(window_);
  gtk_window_present(window_);
}

void MainWindow::emit(const std::string& event, const std::string& payload_json) {
  if (!page_loaded_) {
    held_events_.emplace_back(event, payload_json);
    return;
  }
  emit_page_event(view_, event, payload_json);
}

void MainWindow::on_page_loaded() {
  if (page_loaded_) return;
  page_loaded_ = true;
  for (const auto& [event, payload] : std::exchange(held_events_, {})) emit_page_event(view_, event, payload);
}

}  // namespace mnera::shell
