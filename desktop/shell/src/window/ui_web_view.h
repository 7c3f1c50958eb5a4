// The web view that shows the app's own pages: the mnera-ui scheme served from the embedded asset
// table (registered secure and CORS-enabled, so the page origin is "mnera-ui://localhost" and a
// secure context), the content security policy on the entry page, navigation kept on the app's
// origin, and the page bridge to the shell's commands.
#pragma once
#include <webkit2/webkit2.h>

namespace mnera::shell {

// A new web view (floating reference) set up for the app's pages; nothing is loaded yet.
WebKitWebView* create_ui_web_view();

}  // namespace mnera::shell
