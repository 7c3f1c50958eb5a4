#include "page_bridge.h"

namespace mnera::shell {
namespace {

constexpr const char* BRIDGE_SCRIPT = R"js((() => {
  const listeners = new Map();
  const bridge = {
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      return () => listeners.get(event).delete(handler);
    },
    emit(event, payload) {
      for (const handler of [...(listeners.get(event) || [])]) {
        try { handler(payload); } catch (error) { console.error(error); }
      }
    },
  };
  Object.defineProperty(window, "__MNERA_IPC__", { value: Object.freeze(bridge) });
})();)js";

constexpr const char* EMIT_FUNCTION_BODY =
    "if (window.__MNERA_IPC__) window.__MNERA_IPC__.emit(event, JSON.parse(payload));";

}  // namespace

void install_page_bridge(WebKitUserContentManager* content) {
  WebKitUserScript* script =
      webkit_user_script_new(BRIDGE_SCRIPT, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                             nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

void emit_page_event(WebKitWebView* view, const std::string& event, const std::string& payload_json) {
  GVariantBuilder arguments;
  g_variant_builder_init(&arguments, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&arguments, "{sv}", "event", g_variant_new_string(event.c_str()));
  g_variant_builder_add(&arguments, "{sv}", "payload", g_variant_new_string(payload_json.c_str()));
  webkit_web_view_call_async_javascript_function(view, EMIT_FUNCTION_BODY, -1, g_variant_builder_end(&arguments),
                                                 nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace mnera::shell
