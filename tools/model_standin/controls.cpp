#include "controls.h"

#include <stdexcept>

namespace standin {

namespace {

int int_member(const nlohmann::json& spec, const char* name, int fallback) {
  if (!spec.contains(name) || spec[name].is_null()) return fallback;
  if (!spec[name].is_number_integer()) {
    throw std::invalid_argument(std::string("\"") + name + "\" must be an integer");
  }
  return spec[name].get<int>();
}

}  // namespace

Injection parse_injection(const nlohmann::json& spec) {
  if (!spec.is_object()) throw std::invalid_argument("an injection must be a JSON object");
  Injection inj;
  if (spec.contains("route")) {
    if (!spec["route"].is_string()) throw std::invalid_argument("\"route\" must be text");
    inj.route = spec["route"].get<std::string>();
    if (inj.route != "any" && inj.route != "capabilities" && inj.route != "embed" && inj.route != "generate") {
      throw std::invalid_argument("\"route\" must be any, capabilities, embed or generate");
    }
  }
  inj.remaining = int_member(spec, "count", 1);
  if (inj.remaining < 1) throw std::invalid_argument("\"count\" must be at least 1");
  if (spec.contains("status") && !spec["status"].is_null()) {
    inj.status = int_member(spec, "status", 200);
  }
  if (spec.contains("body") && !spec["body"].is_null()) {
    inj.body = spec["body"].is_string() ? spec["body"].get<std::string>() : spec["body"].dump();
    if (!inj.status) inj.status = 200;
  }
  if (spec.contains("content_type") && spec["content_type"].is_string()) {
    inj.content_type = spec["content_type"].get<std::string>();
  }
  inj.delay_ms = int_member(spec, "delay_ms", 0);
  if (spec.contains("dims") && !spec["dims"].is_null()) {
    inj.dims = int_member(spec, "dims", 768);
    if (*inj.dims < 0) throw std::invalid_argument("\"dims\" must not be negative");
  }
  inj.drop = spec.value("drop", false);
  return inj;
}

std::optional<Injection> Controls::take(const std::string& route) {
  for (auto it = injections_.begin(); it != injections_.end(); ++it) {
    if (it->route != "any" && it->route != route) continue;
    Injection found = *it;
    if (--it->remaining == 0) injections_.erase(it);
    return found;
  }
  return std::nullopt;
}

}  // namespace standin
