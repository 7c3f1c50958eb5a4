// The script interface between the shell and its page: a user script injected before the page's
// own scripts offers window.__MNERA_IPC__ with invoke(name, args) -> Promise, listen(event,
// handler) -> unlisten, and the native side's emit(event, payload). A call is answered with an
// envelope that the script turns into the resolved value or a rejection whose reason is the plain
// message text. Only the app's own pages (mnera-ui://localhost) may call; events travel as
// structured arguments, never as script text.
#pragma once
#include <webkit2/webkit2.h>

#include <string>

namespace mnera::shell {

// The origin whose pages may call the shell's commands.
inline constexpr const char* APP_ORIGIN = "mnera-ui://localhost";

// Adds the interface script to `view`'s content manager (main frame, at document start) and
// answers its command calls through the command dispatcher.
void install_page_bridge(WebKitWebView* view);
// Delivers `event` with the JSON `payload_json` to every listener of the page in `view`.
void emit_page_event(WebKitWebView* view, const std::string& event, const std::string& payload_json);

}  // namespace mnera::shell
