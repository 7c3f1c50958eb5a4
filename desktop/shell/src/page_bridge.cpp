#include "page_bridge.h"

#include <memory>
#include <nlohmann/json.hpp>

#include "command_dispatcher.h"

namespace mnera::shell {
namespace {

// Name of the script message channel between the interface script and the shell.
constexpr const char* CHANNEL = "mneraIpc";

constexpr const char* BRIDGE_SCRIPT = R"js((() => {
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.mneraIpc;
  const listeners = new Map();
  const isBytes = (value) => value instanceof ArrayBuffer || ArrayBuffer.isView(value);
  const bridge = {
    invoke(name, args) {
      let message;
      try {
        message = isBytes(args) ? JSON.stringify({ name: String(name), bytes: true })
                                : JSON.stringify({ name: String(name), args: args === undefined ? {} : args });
      } catch (error) {
        return Promise.reject(String(error && error.message ? error.message : error));
      }
      if (!channel) return Promise.reject("the shell's command channel is not available");
      return channel.postMessage(message).then((text) => {
        const answer = JSON.parse(text);
        if (answer.ok) return answer.value;
        throw answer.error;
      });
    },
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

// One pending reply to the page: answered once, on the main thread.
class PageReply {
 public:
  PageReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~PageReply() {
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
  }
  PageReply(const PageReply&) = delete;
  PageReply& operator=(const PageReply&) = delete;

  void answer(const CommandAnswer& answer) {
    nlohmann::ordered_json envelope = answer.ok ? nlohmann::ordered_json{{"ok", true}, {"value", answer.value}}
                                                : nlohmann::ordered_json{{"ok", false}, {"error", answer.message}};
    const std::string text = envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    JSCValue* value = jsc_value_new_string(context_, text.c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

// The page's call as the interface script sends it: {"name", "args"} or {"name", "bytes": true}.
struct PageCall {
  std::string name;
  CommandPayload payload;
};

std::optional<PageCall> read_page_call(JSCValue* message) {
  if (!jsc_value_is_string(message)) return std::nullopt;
  char* text = jsc_value_to_string(message);
  auto doc = nlohmann::json::parse(text != nullptr ? text : "", nullptr, false);
  g_free(text);
  if (!doc.is_object() || !doc.contains("name") || !doc["name"].is_string()) return std::nullopt;
  PageCall call{doc["name"].get<std::string>(), {}};
  if (doc.value("bytes", false) == true) {
    call.payload.bytes = true;
  } else if (doc.contains("args")) {
    call.payload.args = std::move(doc["args"]);
  }
  return call;
}

// True when the view shows a page of the app's own origin.
bool from_app_origin(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  const std::string prefix = std::string(APP_ORIGIN) + "/";
  return uri != nullptr && std::string_view(uri).starts_with(prefix);
}

gboolean on_page_call(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
  auto* view = static_cast<WebKitWebView*>(data);
  auto pending = std::make_shared<PageReply>(reply, jsc_value_get_context(message));
  if (!from_app_origin(view)) {
    pending->answer(CommandAnswer::failure("commands are only accepted from the app's own pages"));
    return TRUE;
  }
  auto call = read_page_call(message);
  if (!call) {
    pending->answer(CommandAnswer::failure("malformed command call"));
    return TRUE;
  }
  const std::string name = call->name;
  if (!invoke_handler(name, std::move(call->payload), [pending](CommandAnswer answer) { pending->answer(answer); })) {
    pending->answer(command_not_found(name));
  }
  return TRUE;
}

}  // namespace

void install_page_bridge(WebKitWebView* view) {
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  const char* const allowed[] = {"mnera-ui://localhost/*", nullptr};
  WebKitUserScript* script = webkit_user_script_new(BRIDGE_SCRIPT, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowed, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, CHANNEL, nullptr);
  g_signal_connect_object(content, "script-message-with-reply-received::mneraIpc", G_CALLBACK(on_page_call), view,
                          G_CONNECT_DEFAULT);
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
