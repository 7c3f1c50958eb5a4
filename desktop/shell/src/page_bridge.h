// The script interface between the shell and its page: a user script injected before the page's
// own scripts offers window.__MNERA_IPC__ with listen(event, handler) -> unlisten and the native
// side's emit(event, payload). Events travel as structured arguments, never as script text.
#pragma once
#include <webkit2/webkit2.h>

#include <string>

namespace mnera::shell {

// Adds the interface script to a content manager (main frame, at document start).
void install_page_bridge(WebKitUserContentManager* content);
// Delivers `event` with the JSON `payload_json` to every listener of the page in `view`.
void emit_page_event(WebKitWebView* view, const std::string& event, const std::string& payload_json);

}  // namespace mnera::shell
