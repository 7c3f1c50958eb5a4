// The one main window "main": 1200 by 800 (at least 900 by 600), titled "Agent Mnera", showing the
// app's own page in a web view. A close request hides it; the shell never destroys it.
#pragma once
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mnera::shell {

class MainWindow {
 public:
  // Creates the window with its web view loading the entry page; shown unless `hidden`.
  MainWindow(GtkApplication* app, bool hidden, const std::optional<std::filesystem::path>& icon);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Shows the window, restores it from the minimized state and gives it the focus.
  void show();
  // Delivers an event with a JSON payload to the page's listeners; events of the time before the
  // page's first load has finished are held until then.
  void emit(const std::string& event, const std::string& payload_json);
  GtkWindow* window() const { return window_; }

 private:
  void on_page_loaded();

  GtkWindow* window_ = nullptr;    // owned by the application's window list
  WebKitWebView* view_ = nullptr;  // owned by the window
  bool page_loaded_ = false;
  std::vector<std::pair<std::string, std::string>> held_events_;  // until page_loaded_
};

}  // namespace mnera::shell
