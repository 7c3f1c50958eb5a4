#include "server.h"

#include <openssl/crypto.h>

#include "embedding.h"

namespace standin {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr const char* TOKEN_HEADER = "x-tollvex-token";

Reply json_reply(int status, const ordered_json& body) { return {status, body.dump()}; }

Reply error_reply(int status, const std::string& error, const std::string& category) {
  return json_reply(status, {{"error", error}, {"failureCategory", category}});
}

bool token_matches(const std::string& expected, const std::optional<std::string>& given) {
  if (expected.empty()) return true;
  if (!given || given->size() != expected.size()) return false;
  return CRYPTO_memcmp(given->data(), expected.data(), expected.size()) == 0;
}

std::optional<std::string> text_member(const json& request, const char* name) {
  if (!request.is_object() || !request.contains(name) || !request[name].is_string()) return std::nullopt;
  return request[name].get<std::string>();
}

std::string route_name(const std::string& path) {
  if (path == "/api/v1/capabilities") return "capabilities";
  if (path == "/api/v1/mnera/embed") return "embed";
  if (path == "/api/v1/mnera/generate") return "generate";
  return "";
}

}  // namespace

Reply Service::handle(const Request& request) {
  const std::string& method = request.method;
  const std::string& path = request.path;
  const std::optional<std::string> token = request.header(TOKEN_HEADER);
  const std::string& body = request.body;
  if (!token_matches(config_.token, token)) {
    return error_reply(401, "Missing or invalid x-tollvex-token header", "unauthorized");
  }
  if (path.rfind("/control/", 0) == 0) {
    if (!config_.control) return error_reply(404, "Not found", "not_found");
    return control(method, path, body);
  }
  Reply reply = route(method, path, body);
  // The request log exists for the controls only; a long `make run` keeps nothing.
  if (config_.control) {
    json logged_body = json::parse(body, nullptr, false);
    controls_.log({{"method", method},
                   {"path", path},
                   {"token", token ? json(*token) : json(nullptr)},
                   {"body", logged_body.is_discarded() ? json(body) : logged_body},
                   {"status", reply.drop ? 0 : reply.status},
                   {"connection", request.connection}});
  }
  return reply;
}

Reply Service::route(const std::string& method, const std::string& path, const std::string& body) {
  const std::string name = route_name(path);
  if (name.empty()) return error_reply(404, "Not found", "not_found");
  const std::string expected_method = name == "capabilities" ? "GET" : "POST";
  if (method != expected_method) return error_reply(405, "Method not allowed", "invalid_request");

  std::optional<Injection> injection = controls_.take(name);
  if (injection && (injection->drop || injection->status)) {
    Reply reply;
    reply.drop = injection->drop;
    reply.delay_ms = injection->delay_ms;
    reply.status = injection->status.value_or(200);
    reply.body = injection->body.value_or("");
    reply.content_type = !injection->content_type.empty() ? injection->content_type
                         : json::accept(reply.body)       ? "application/json"
                                                          : "text/plain";
    return reply;
  }

  Reply reply;
  if (name == "capabilities") {
    reply = capabilities();
  } else {
    json request = json::parse(body, nullptr, false);
    if (request.is_discarded() || !request.is_object()) {
      reply = error_reply(400, "Request body must be a JSON object", "invalid_request");
    } else if (name == "embed") {
      reply = embed(request, injection);
    } else {
      reply = generate(request);
    }
  }
  if (injection) reply.delay_ms = injection->delay_ms;
  return reply;
}

Reply Service::capabilities() const {
  auto model = [](const std::string& id, const char* provider, const char* type) {
    return ordered_json{
        {"modelId", id}, {"provider", provider}, {"configured", true}, {"available", true}, {"modelType", type}};
  };
  ordered_json models =
      ordered_json::array({model(config_.embed_model, "llamaserver", "embedding"), model("qwen3:8b", "ollama", "chat"),
                           model("llama3.1:8b", "ollama", "chat"), model("qwen3:4b", "ollama", "chat")});
  ordered_json providers =
      ordered_json::array({{{"id", "llamaserver"}, {"available", true}}, {{"id", "ollama"}, {"available", true}}});
  return json_reply(200, {{"models", models}, {"providers", providers}});
}

Reply Service::embed(const json& request, const std::optional<Injection>& injection) const {
  auto model = text_member(request, "modelId");
  auto text = text_member(request, "text");
  if (!model || !text) {
    return error_reply(400, "modelId and text must be strings", "invalid_request");
  }
  if (*model != config_.embed_model) {
    return error_reply(404, "Model '" + *model + "' is not registered", "model_not_found");
  }
  std::size_t dims = injection && injection->dims ? static_cast<std::size_t>(*injection->dims) : EMBED_DIMS;
  std::vector<float> vector = embed_text(*text, dims);
  return json_reply(200, {{"modelId", *model}, {"embeddings", ordered_json::array({vector})}});
}

Reply Service::generate(const json& request) const {
  auto model = text_member(request, "modelId");
  auto prompt = text_member(request, "prompt");
  if (!model || !prompt) {
    return error_reply(400, "modelId and prompt must be strings", "invalid_request");
  }
  return json_reply(200, {{"modelId", *model}, {"text", generator_.answer(*model, *prompt)}});
}

Reply Service::control(const std::string& method, const std::string& path, const std::string& body) {
  try {
    if (method == "GET" && path == "/control/requests") {
      return json_reply(200, {{"requests", controls_.requests()}});
    }
    if (method == "POST" && path == "/control/reset") {
      controls_.reset();
      generator_.clear_added_rules();
      return json_reply(200, {{"ok", true}});
    }
    if (method == "POST" && (path == "/control/inject" || path == "/control/rules")) {
      json spec = json::parse(body);
      if (path == "/control/rules") {
        generator_.add_rules(parse_rules(spec.is_object() ? spec.value("rules", json()) : spec));
      } else if (spec.is_array()) {
        for (auto& one : spec) controls_.inject(parse_injection(one));
      } else {
        controls_.inject(parse_injection(spec));
      }
      return json_reply(200, {{"ok", true}});
    }
  } catch (const std::exception& e) {
    return error_reply(400, e.what(), "invalid_request");
  }
  return error_reply(404, "Not found", "not_found");
}

Handler handler_of(Service& service) {
  return [&service](const Request& request) { return service.handle(request); };
}

}  // namespace standin
