// A web view of the shell's own kind in the test process (on the headless display): loads a page,
// runs script in it and hands back what the script answered, as JSON.
#pragma once
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>
#include <string>

#include "main_loop.h"
#include "window/ui_web_view.h"

namespace mnera::shell::test_view {

class TestWebView {
 public:
  // Shows `view` (floating reference), or else a web view set up as the shell's window has it.
  explicit TestWebView(WebKitWebView* view = nullptr) {
    static const bool initialised = gtk_init_check(nullptr, nullptr);
    (void)initialised;
    window_ = gtk_offscreen_window_new();
    gtk_window_set_default_size(GTK_WINDOW(window_), 1200, 800);
    view_ = view != nullptr ? view : create_ui_web_view();
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show_all(window_);
    g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                       if (event == WEBKIT_LOAD_FINISHED) static_cast<TestWebView*>(self)->loads_++;
                     }),
                     this);
  }
  ~TestWebView() { gtk_widget_destroy(window_); }
  TestWebView(const TestWebView&) = delete;
  TestWebView& operator=(const TestWebView&) = delete;

  // Loads `uri` and waits until the load has finished.
  bool load(const std::string& uri) {
    const int before = loads_;
    webkit_web_view_load_uri(view_, uri.c_str());
    return test_loop::run_until([&] { return loads_ > before; });
  }

  // Runs `body` as an async function with `args` (a JSON object, its members as named parameters);
  // answers the returned value as JSON, or {"exception": message} when the script threw.
  nlohmann::json run(const std::string& body, const nlohmann::json& args = nlohmann::json::object()) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    for (const auto& [name, value] : args.items()) {
      g_variant_builder_add(&builder, "{sv}", name.c_str(), g_variant_new_string(value.dump().c_str()));
    }
    // Each parameter arrives as JSON text and is parsed back before the body runs.
    std::string wrapped;
    for (const auto& [name, value] : args.items()) wrapped += name + " = JSON.parse(" + name + ");\n";
    wrapped += body;
    struct Result {
      bool done = false;
      nlohmann::json value;
    } result;
    webkit_web_view_call_async_javascript_function(
        view_, wrapped.c_str(), -1, g_variant_builder_end(&builder), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          auto* out = static_cast<Result*>(data);
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
          if (value == nullptr) {
            out->value = {{"exception", error != nullptr ? error->message : "unknown"}};
            if (error != nullptr) g_error_free(error);
          } else {
            char* text = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
            out->value = text != nullptr ? nlohmann::json::parse(text) : nlohmann::json();
            g_free(text);
            g_object_unref(value);
          }
          out->done = true;
        },
        &result);
    test_loop::run_until([&] { return result.done; });
    return result.value;
  }

  // The page's invoke: {"ok": true, "value": ...} or {"ok": false, "type": typeof reason, "reason": ...}.
  nlohmann::json invoke(const std::string& name, const nlohmann::json& args) {
    return run(R"js(try {
  return { ok: true, value: await window.__MNERA_IPC__.invoke(name, args) };
} catch (e) {
  return { ok: false, type: typeof e, reason: e };
})js",
               {{"name", name}, {"args", args}});
  }

  WebKitWebView* view() const { return view_; }

 private:
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  int loads_ = 0;
};

}  // namespace mnera::shell::test_view
