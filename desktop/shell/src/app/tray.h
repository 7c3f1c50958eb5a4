// The tray icon through the desktop's status-notifier library, loaded at run time
// (libayatana-appindicator3, else libappindicator3), with the two-item menu "open" / "quit".
#pragma once
#include <gtk/gtk.h>

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace mnera::shell {

class TrayIcon {
 public:
  // Creates the menu and the icon; menu items activate the application actions "app.open" and
  // "app.quit". Answers the message of the failed step when the library or an item cannot be made.
  static std::variant<TrayIcon, std::string> create(GtkApplication* app,
                                                    const std::optional<std::filesystem::path>& icon);
  TrayIcon(TrayIcon&&) noexcept;
  ~TrayIcon();

 private:
  TrayIcon() = default;
  GtkWidget* menu_ = nullptr;     // owned (ref-sunk)
  GObject* indicator_ = nullptr;  // owned
};

}  // namespace mnera::shell
