#include "window/page_bridge.h"

#include <exception>
#include <memory>
#include <nlohmann/json.hpp>
#include <variant>

#include "commands/command_dispatcher.h"
#include "common/json_input.h"
#include "common/text.h"

namespace mnera::shell {
namespace {

// Name of the script message channel between the interface script and the shell.
constexpr const char* CHANNEL = "mneraIpc";

// The largest command call the page may send (its JSON text); the commands' arguments are small.
constexpr std::size_t MAX_CALL_BYTES = 1 << 20;

// Events that arrive before any listener for them (a link that started the app, sent while the
// page is still starting) wait for the first listener; at most MAX_UNHEARD of them are kept.
constexpr const char* BRIDGE_SCRIPT = R"js((() => {
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.mneraIpc;
  const listeners = new Map();
  const unheard = [];
  const MAX_UNHEARD = 16;
  const MAX_CALL_BYTES = 1048576;
  const isBytes = (value) => value instanceof ArrayBuffer || ArrayBuffer.isView(value);
  const deliver = (handler, payload) => {
    try { handler(payload); } catch (error) { console.error(error); }
  };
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
      // Characters count as up to three bytes once the shell reads the text as UTF-8.
      if (message.length * 3 > MAX_CALL_BYTES && new TextEncoder().encode(message).length > MAX_CALL_BYTES)
        return Promise.reject(`malformed command call: larger than ${MAX_CALL_BYTES} bytes`);
      return channel.postMessage(message).then((text) => {
        const answer = JSON.parse(text);
        if (answer.ok) return answer.value;
        throw answer.error;
      });
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      for (let i = 0; i < unheard.length;) {
        if (unheard[i].event !== event) { i += 1; continue; }
        const { payload } = unheard.splice(i, 1)[0];
        // After listen has returned, as any later event would come.
        setTimeout(() => deliver(handler, payload), 0);
      }
      return () => listeners.get(event).delete(handler);
    },
    emit(event, payload) {
      const handlers = [...(listeners.get(event) || [])];
      if (handlers.length === 0) {
        if (unheard.length < MAX_UNHEARD) unheard.push({ event, payload });
        return;
      }
      for (const handler of handlers) deliver(handler, payload);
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

  // The first answer goes to the page; a call is answered once.
  void answer(const CommandAnswer& answer) {
    if (answered_) return;
    answered_ = true;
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
  bool answered_ = false;
};

// The page's call as the interface script sends it: {"name", "args"} or {"name", "bytes": true}.
struct PageCall {
  std::string name;
  CommandPayload payload;
};

// The call in `message`, or why it is refused. Anything the page sends is read with a bound on its
// size and nesting; no shape of it can throw.
std::variant<PageCall, std::string> read_page_call(JSCValue* message) {
  const std::string refused = "malformed command call: ";
  if (!jsc_value_is_string(message)) return refused + "the message is not a string";
  char* raw = jsc_value_to_string(message);
  std::string text = raw != nullptr ? raw : "";
  g_free(raw);
  if (text.size() > MAX_CALL_BYTES) return refused + "larger than " + std::to_string(MAX_CALL_BYTES) + " bytes";
  if (auto fault = json_input_fault(text)) return refused + fault->reason;
  auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return refused + "the message is not JSON";
  if (!doc.is_object()) return refused + "the message is not a JSON object";
  auto name = doc.find("name");
  if (name == doc.end() || !name->is_string()) return refused + "`name` must be a string";
  PageCall call{name->get<std::string>(), {}};
  if (auto bytes = doc.find("bytes"); bytes != doc.end() && !bytes->is_null()) {
    if (!bytes->is_boolean()) return refused + "`bytes` must be a boolean";
    call.payload.bytes = bytes->get<bool>();
  }
  if (auto args = doc.find("args"); !call.payload.bytes && args != doc.end()) call.payload.args = std::move(*args);
  return call;
}

// True when the view shows a page of the app's own origin.
bool from_app_origin(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  const std::string prefix = std::string(APP_ORIGIN) + "/";
  return uri != nullptr && std::string_view(uri).starts_with(prefix);
}

void answer_page_call(WebKitWebView* view, JSCValue* message, const std::shared_ptr<PageReply>& pending) {
  if (!from_app_origin(view)) {
    pending->answer(CommandAnswer::failure("commands are only accepted from the app's own pages"));
    return;
  }
  auto read = read_page_call(message);
  if (auto* refused = std::get_if<std::string>(&read)) {
    pending->answer(CommandAnswer::failure(*refused));
    return;
  }
  auto& call = std::get<PageCall>(read);
  const std::string name = call.name;
  if (!invoke_handler(name, std::move(call.payload), [pending](CommandAnswer answer) { pending->answer(answer); })) {
    pending->answer(command_not_found(name));
  }
}

gboolean on_page_call(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
  auto pending = std::make_shared<PageReply>(reply, jsc_value_get_context(message));
  // Nothing thrown may cross WebKit's C frames; the page gets the reason instead.
  try {
    answer_page_call(static_cast<WebKitWebView*>(data), message, pending);
  } catch (const std::exception& error) {
    pending->answer(CommandAnswer::failure(std::string("the command call failed: ") + error.what()));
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
  // GVariant strings must be UTF-8; JSON made from outside bytes may not be.
  const std::string payload_text = is_valid_utf8(payload_json) ? payload_json : repair_utf8(payload_json);
  GVariantBuilder arguments;
  g_variant_builder_init(&arguments, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&arguments, "{sv}", "event", g_variant_new_string(event.c_str()));
  g_variant_builder_add(&arguments, "{sv}", "payload", g_variant_new_string(payload_text.c_str()));
  webkit_web_view_call_async_javascript_function(view, EMIT_FUNCTION_BODY, -1, g_variant_builder_end(&arguments),
                                                 nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace mnera::shell
