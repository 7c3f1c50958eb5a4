#include "api/http/request_validation.h"

#include <algorithm>

#include "common/errors.h"
#include "common/json_input.h"
#include "common/text.h"

namespace mnera {

namespace {

using ojson = nlohmann::ordered_json;

FieldError body_error(std::string type, ojson loc, std::string msg, ojson input, ojson ctx = nullptr) {
  return FieldError{std::move(type), std::move(loc), std::move(msg), std::move(input), std::move(ctx)};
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

// Holds what a parse of that size would hold, its texts included. A body of more values than any
// request needs, or whose tree the whole budget could never hold, is refused for good (413); one
// that does not fit now waits for room (503).
void hold_tree(ByteBudget::Share& share, JsonTreeSize size) {
  const std::size_t values = size.values;
  if (values > JSON_BODY_MAX_VALUES) {
    throw HttpError(413, "Request body too large: its JSON holds " + std::to_string(values) +
                             " values; a request may hold at most " + std::to_string(JSON_BODY_MAX_VALUES));
  }
  const std::uint64_t bytes = size.held_bytes(JSON_VALUE_HELD_BYTES);
  if (bytes > share.ceiling()) {
    throw HttpError(413, "Request body too large: its JSON would hold " + std::to_string(bytes) +
                             " bytes, more than the engine ever holds for requests in flight");
  }
  share.grow(bytes);
}

}  // namespace

RequestValidationError::RequestValidationError(FieldErrorList errors) : errors_(std::move(errors)) {}

FieldErrorList located(std::string_view where, const ValidationError& error) {
  FieldErrorList out;
  out.append(error.errors(), where);
  return out;
}

Response validation_response(const FieldErrorList& errors) {
  // Errors made elsewhere than a reader may carry a whole input.
  ojson list = errors.to_json();
  for (auto& entry : list) entry["input"] = echo_of(entry["input"]);
  return Response::detail(422, std::move(list));
}

void RequestErrors::add(std::string_view where, const ValidationError& error) { errors_.append(error.errors(), where); }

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

void parse_json_body(Request& request, bool optional, ByteBudget::Share* tree_share) {
  request.body_json = nullptr;
  if (request.body.empty()) {
    if (optional) return;
    throw RequestValidationError({body_error("missing", ojson::array({"body"}), "Field required", nullptr)});
  }
  std::optional<std::string> content_type = request.header("content-type");
  if (content_type && !is_json_media_type(*content_type)) {
    // The body is not declared as JSON: a form post or plain text is never read as the record.
    throw RequestValidationError(
        {body_error("model_attributes_type", ojson::array({"body"}),
                    "Input should be a valid dictionary or object to extract fields from",
                    echo_of(ojson(repair_utf8(cp_prefix(request.body, FIELD_ERROR_ECHO_BUDGET + 1)))))});
  }
  auto invalid = [](std::size_t position, std::string reason) {
    return RequestValidationError(
        {body_error("json_invalid", ojson::array({"body", static_cast<std::int64_t>(position)}), "JSON decode error",
                    ojson::object(), ojson{{"error", std::move(reason)}})});
  };
  // Deep nesting and numbers beyond the double range are refused before the parser sees them, and
  // with a share, text that is not JSON is refused before anything is held for its values: a
  // client told to try again later must have sent something that could succeed then.
  ojson parsed;
  try {
    if (tree_share) {
      // The text is scanned for faults once: the parse that follows knows it has none.
      if (auto fault = json_input_fault(request.body)) throw JsonInputError(std::move(*fault));
      hold_tree(*tree_share, json_tree_size(request.body));
      parsed = ojson::parse(request.body);
    } else {
      parsed = parse_json_input(request.body);
    }
  } catch (const JsonInputError& e) {
    throw invalid(e.fault().offset, e.fault().reason);
  } catch (const nlohmann::json::parse_error& e) {
    throw invalid(e.byte > 0 ? e.byte - 1 : 0, parse_reason(e));
  } catch (const nlohmann::json::exception& e) {
    throw invalid(0, e.what());
  }
  if (!parsed.is_object()) {
    throw RequestValidationError(
        {body_error("model_attributes_type", ojson::array({"body"}),
                    "Input should be a valid dictionary or object to extract fields from", echo_of(parsed))});
  }
  request.body_json = std::move(parsed);
}

}  // namespace mnera
