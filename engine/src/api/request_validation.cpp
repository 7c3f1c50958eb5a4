#include "api/request_validation.h"

#include <algorithm>

#include "common/text.h"

namespace mnera {

namespace {

using ojson = nlohmann::ordered_json;

FieldError body_error(std::string type, ojson loc, std::string msg, ojson input, ojson ctx = nullptr) {
  return FieldError{std::move(type), std::move(loc), std::move(msg), std::move(input), std::move(ctx)};
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "application/json", "application/problem+json; charset=utf-8" are JSON; anything else is not.
bool is_json_media_type(std::string_view content_type) {
  std::string type = ascii_lower(trim_blanks(content_type.substr(0, content_type.find(';'))));
  auto slash = type.find('/');
  if (slash == std::string::npos || type.substr(0, slash) != "application") return false;
  std::string_view subtype = std::string_view(type).substr(slash + 1);
  return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

// The reason part of a JSON parser message ("...: syntax error while parsing value - invalid
// literal; last read: 'x'" -> "invalid literal; last read: 'x'").
std::string parse_reason(const nlohmann::json::parse_error& e) {
  std::string_view what = e.what();
  auto dash = what.rfind(" - ");
  if (dash != std::string_view::npos) return std::string(what.substr(dash + 3));
  auto colon = what.rfind(": ");
  return std::string(colon == std::string_view::npos ? what : what.substr(colon + 2));
}

}  // namespace

RequestValidationError::RequestValidationError(std::vector<FieldError> errors)
    : errors_(std::move(errors)) {}

std::vector<FieldError> located(std::string_view where, const ValidationError& error) {
  std::vector<FieldError> out;
  out.reserve(error.errors().size());
  for (const FieldError& e : error.errors()) {
    FieldError copy = e;
    ojson loc = ojson::array({std::string(where)});
    if (e.loc.is_array()) {
      for (const auto& part : e.loc) loc.push_back(part);
    }
    copy.loc = std::move(loc);
    out.push_back(std::move(copy));
  }
  return out;
}

Response validation_response(const std::vector<FieldError>& errors) {
  ojson list = ojson::array();
  for (const FieldError& e : errors) list.push_back(e.to_json());
  return Response::detail(422, std::move(list));
}

void RequestErrors::add(std::string_view where, const ValidationError& error) {
  for (FieldError& e : located(where, error)) errors_.push_back(std::move(e));
}

void RequestErrors::throw_if_any() const {
  if (!errors_.empty()) throw RequestValidationError(errors_);
}

ojson query_object(const Request& request, const std::vector<std::string_view>& list_names) {
  ojson out = ojson::object();
  for (const auto& [name, value] : request.query) {
    bool is_list = std::find(list_names.begin(), list_names.end(), name) != list_names.end();
    if (is_list) {
      if (!out.contains(name)) out[name] = ojson::array();
      out[name].push_back(value);
    } else {
      out[name] = value;
    }
  }
  return out;
}

ojson path_object(const Request& request) {
  ojson out = ojson::object();
  for (const auto& [name, value] : request.path_params) out[name] = value;
  return out;
}

void parse_json_body(Request& request, bool optional) {
  request.body_json = nullptr;
  if (request.body.empty()) {
    if (optional) return;
    throw RequestValidationError({body_error("missing", ojson::array({"body"}), "Field required", nullptr)});
  }
  std::optional<std::string> content_type = request.header("content-type");
  if (content_type && !is_json_media_type(*content_type)) {
    // The body is not declared as JSON: a form post or plain text is never read as the record.
    throw RequestValidationError({body_error(
        "model_attributes_type", ojson::array({"body"}),
        "Input should be a valid dictionary or object to extract fields from", repair_utf8(request.body))});
  }
  ojson parsed;
  try {
    parsed = ojson::parse(request.body);
  } catch (const nlohmann::json::parse_error& e) {
    std::int64_t position = e.byte > 0 ? static_cast<std::int64_t>(e.byte) - 1 : 0;
    throw RequestValidationError({body_error("json_invalid", ojson::array({"body", position}),
                                             "JSON decode error", ojson::object(),
                                             ojson{{"error", parse_reason(e)}})});
  }
  if (!parsed.is_object()) {
    throw RequestValidationError({body_error(
        "model_attributes_type", ojson::array({"body"}),
        "Input should be a valid dictionary or object to extract fields from", std::move(parsed))});
  }
  request.body_json = std::move(parsed);
}

}  // namespace mnera
