#include "window/ui_web_view.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "window/downloads.h"
#include "window/page_bridge.h"
#include "window/web_assets.h"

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
  GBytes* data = g_bytes_new_with_free_func(
      bytes->data(), bytes->size(), [](gpointer owner) { delete static_cast<std::string*>(owner); }, bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  g_bytes_unref(data);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_content_type(response, asset->media_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", asset->media_type.c_str());
  if (wanted == "/index.html") soup_message_headers_append(headers, "Content-Security-Policy", CONTENT_SECURITY_POLICY);
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// Navigation stays on the app's own origin; web, mail and phone links open in the desktop's
// default program, anything else (and every new window) is refused.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string target = uri != nullptr ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && target.starts_with("mnera-ui://localhost/")) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // The page's own generated files (an export saved through a link) are downloads, never pages.
  if (target.starts_with("blob:mnera-ui://localhost/")) {
    webkit_policy_decision_download(decision);
    return TRUE;
  }
  for (const char* external : {"http://", "https://", "mailto:", "tel:"}) {
    if (target.starts_with(external) && webkit_navigation_action_is_user_gesture(action)) {
      g_app_info_launch_default_for_uri(target.c_str(), nullptr, nullptr);
      break;
    }
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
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
  handle_downloads(context);
}

}  // namespace

WebKitWebView* create_ui_web_view() {
  WebKitWebContext* context = webkit_web_context_get_default();
  register_ui_scheme(context);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_object_unref(content);
  install_page_bridge(view);
  // Diagnostics switch: the page's console messages on standard output.
  if (const char* console = std::getenv("AGENT_MNERA_WEBVIEW_CONSOLE");
      console != nullptr && std::strcmp(console, "1") == 0) {
    webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(view), TRUE);
  }
  g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
  return view;
}

}  // namespace mnera::shell
