// What a running program's windows say, read the way a screen reader reads them: through the
// accessibility bus (AT-SPI), web content included. Lets a test see what the real window shows
// without any hook in the program.
#pragma once
#include <atspi/atspi.h>
#include <sys/types.h>

#include <string>

namespace mnera::shell::test_a11y {

namespace detail {

inline void collect(AtspiAccessible* node, std::string& out, int depth, int& budget) {
  if (node == nullptr || depth > 80 || --budget < 0) return;
  if (gchar* name = atspi_accessible_get_name(node, nullptr)) {
    if (*name != '\0') out.append(name).push_back('\n');
    g_free(name);
  }
  if (AtspiText* text = atspi_accessible_get_text_iface(node)) {
    const gint length = atspi_text_get_character_count(text, nullptr);
    if (gchar* content = atspi_text_get_text(text, 0, length, nullptr)) {
      out.append(content).push_back('\n');
      g_free(content);
    }
    g_object_unref(text);
    return;  // the text of a text node already holds its children's
  }
  const gint children = atspi_accessible_get_child_count(node, nullptr);
  for (gint i = 0; i < children; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, nullptr);
    collect(child, out, depth + 1, budget);
    if (child != nullptr) g_object_unref(child);
  }
}

}  // namespace detail

// All names and texts of the accessible objects of the program `pid` (empty when it has none).
inline std::string window_text(pid_t pid) {
  static const bool initialised = [] {
    atspi_init();
    return true;
  }();
  (void)initialised;
  std::string out;
  AtspiAccessible* desktop = atspi_get_desktop(0);
  const gint apps = atspi_accessible_get_child_count(desktop, nullptr);
  for (gint i = 0; i < apps; ++i) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
    if (app != nullptr && static_cast<pid_t>(atspi_accessible_get_process_id(app, nullptr)) == pid) {
      int budget = 20000;
      detail::collect(app, out, 0, budget);
    }
    if (app != nullptr) g_object_unref(app);
  }
  g_object_unref(desktop);
  return out;
}

}  // namespace mnera::shell::test_a11y
