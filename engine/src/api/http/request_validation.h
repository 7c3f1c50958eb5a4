// Request validation answers: failures of reading the body, the query or the path become one 422
// {"detail": [{"type", "loc", "msg", "input"(, "ctx")}, ...]} with locations prefixed "body",
// "query" or "path", the way the Python framework answers.
#pragma once
#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "api/http/http_types.h"
#include "common/byte_budget.h"
#include "common/validation.h"

namespace mnera {

// Failures whose locations are complete ("body", "query" or "path" first). Handlers may throw it;
// a plain ValidationError escaping a handler is taken as a body failure.
class RequestValidationError : public std::exception {
 public:
  explicit RequestValidationError(FieldErrorList errors);
  const FieldErrorList& errors() const { return errors_; }
  const char* what() const noexcept override { return "request validation failed"; }

 private:
  FieldErrorList errors_;
};

// The failures of `error` with `where` put in front of each location.
FieldErrorList located(std::string_view where, const ValidationError& error);

// The 422 answer listing the failures (each input cut by echo_of), and how many more there were.
Response validation_response(const FieldErrorList& errors);

// Collects the failures of several reads (path, query, body) so that one 422 lists them all:
//   RequestErrors errs;
//   auto q = errs.read("query", [&] { return ListQuery::read_query(req); });
//   auto b = errs.read("body", [&] { return ListBody::from_json(req.body_json); });
//   errs.throw_if_any();   // then *q and *b are set
class RequestErrors {
 public:
  template <class F>
  auto read(std::string_view where, F&& fn) -> std::optional<std::invoke_result_t<F&>> {
    try {
      return fn();
    } catch (const ValidationError& e) {
      add(where, e);
      return std::nullopt;
    }
  }
  void add(std::string_view where, const ValidationError& error);
  void add(FieldError error) { errors_.add(std::move(error)); }
  bool empty() const { return errors_.empty(); }
  // Throws RequestValidationError when any read failed.
  void throw_if_any() const;

 private:
  FieldErrorList errors_;
};

// The query parameters as a JSON object of texts (the last value of a repeated name; a name
// listed in `list_names` gets every value as a list), to be read with ObjectReader in
// InputMode::text.
nlohmann::ordered_json query_object(const Request& request, const std::vector<std::string_view>& list_names = {});
// The path parameters as a JSON object of texts, for ObjectReader in InputMode::text.
nlohmann::ordered_json path_object(const Request& request);

// Prepares the body of a JSON route: checks the declared media type, parses the body and requires
// an object; fills Request::body_json. Throws RequestValidationError (422) on failure. With
// `optional` an empty body is accepted and body_json stays null. With `tree_share`, the text is
// checked first (422 when it is not JSON) and the values the parse will make (json_value_count,
// JSON_VALUE_HELD_BYTES each) are held against it before the parse: HttpError 413 for more than
// JSON_BODY_MAX_VALUES values or a tree the share could never hold, BudgetExceeded (503, to be
// tried again later) for one it cannot hold now.
void parse_json_body(Request& request, bool optional, ByteBudget::Share* tree_share = nullptr);

// What one parsed JSON value is taken to hold (its node, and the container or text it owns).
inline constexpr std::size_t JSON_VALUE_HELD_BYTES = 64;

// Most values (member names included) of one JSON request body. A route reads its body's tree, and
// may copy parts of it, on the event loop; no request needs more values than this (a list member
// holds at most LIST_MAX_ITEMS items), and a tree this size is read and copied in milliseconds.
inline constexpr std::size_t JSON_BODY_MAX_VALUES = 500000;

}  // namespace mnera
