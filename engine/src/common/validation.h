// Reading outside JSON objects into records: every failing member is collected with its location,
// message and error type (the same types and messages as pydantic v2), then reported at once.
#pragma once
#include <cstddef>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace mnera {

// One failing member. `loc` is relative to the object read, e.g. ["memory_type"] or
// ["date_range", "from"] or ["memories", 0, "content"]; `ctx` is null when the type has none.
struct FieldError {
  std::string type;
  nlohmann::ordered_json loc = nlohmann::ordered_json::array();
  std::string msg;
  nlohmann::ordered_json input;
  nlohmann::ordered_json ctx;

  // {"type", "loc", "msg", "input"[, "ctx"]} in pydantic's member order (ctx only when not null).
  nlohmann::ordered_json to_json() const;
};

// Most failures one list holds; later ones are only counted, so that a list of a million bad
// items costs no more than a list of a few.
inline constexpr std::size_t MAX_LISTED_FIELD_ERRORS = 20;
// How much of an offending input one failure echoes: texts and member names count their code
// points, other values one each.
inline constexpr std::size_t FIELD_ERROR_ECHO_BUDGET = 1000;

// `input` cut to FIELD_ERROR_ECHO_BUDGET: texts lose their tail (marked "…"), lists and objects
// their later members. Costs no more than the budget, whatever the input's size.
nlohmann::ordered_json echo_of(const nlohmann::ordered_json& input);

// The failures of one or more reads: the first MAX_LISTED_FIELD_ERRORS in order, the rest only
// counted. Iterates over the listed ones.
class FieldErrorList {
 public:
  FieldErrorList() = default;
  // The errors of `errors` in order, as add() takes them.
  FieldErrorList(std::vector<FieldError> errors);  // NOLINT(google-explicit-constructor)
  FieldErrorList(std::initializer_list<FieldError> errors) : FieldErrorList(std::vector<FieldError>(errors)) {}

  // True when a further error would only be counted.
  bool full() const { return listed_.size() >= MAX_LISTED_FIELD_ERRORS; }
  // Lists `error` or, when full, counts it.
  void add(FieldError error);
  // Counts one error that is not listed.
  void count_unlisted(std::size_t n = 1) { unlisted_ += n; }
  // Every error of `other` after those of this list, with `where` put in front of each location.
  void append(const FieldErrorList& other, std::string_view where = {});

  const std::vector<FieldError>& listed() const { return listed_; }
  std::size_t unlisted() const { return unlisted_; }
  std::size_t total() const { return listed_.size() + unlisted_; }
  bool empty() const { return total() == 0; }
  std::size_t size() const { return listed_.size(); }
  const FieldError& operator[](std::size_t i) const { return listed_[i]; }
  const FieldError& at(std::size_t i) const { return listed_.at(i); }
  const FieldError& front() const { return listed_.front(); }
  auto begin() const { return listed_.begin(); }
  auto end() const { return listed_.end(); }

  // The listed errors as a JSON array of FieldError::to_json(), followed, when errors were left
  // out, by one "too_many_errors" entry that says how many.
  nlohmann::ordered_json to_json() const;

 private:
  std::vector<FieldError> listed_;
  std::size_t unlisted_ = 0;
};

// Every failing member of one read; no partial record is produced.
class ValidationError : public std::exception {
 public:
  explicit ValidationError(FieldErrorList errors);
  const FieldErrorList& errors() const { return errors_; }
  // "N validation error(s)" followed by one "loc: msg" line per listed error.
  const char* what() const noexcept override { return what_.c_str(); }
  // The error list as FieldErrorList::to_json() writes it.
  nlohmann::ordered_json to_json() const;

 private:
  FieldErrorList errors_;
  std::string what_;
};

// How member values are read. `json`: values come from a JSON body (pydantic's lax JSON mode:
// an integer or boolean is accepted for a float, a float without fraction or a boolean for an
// integer, 0/1 and the boolean spellings below for a boolean; texts are never read as numbers).
// `text`: values arrive as texts (query parameters, environment) and "5" reads as 5, "2.5" as
// 2.5; in both modes "true"/"1"/"yes"/"on"/"t"/"y" read as true and "false"/"0"/"no"/"off"/"f"/"n"
// as false (case-insensitive). In text mode a single text given for a list is a one-item list.
enum class InputMode { json, text };

// A numeric bound that remembers whether it was written as a whole number (messages and ctx
// show 1 for an integer bound and 1.0 for a float bound, as pydantic does).
struct Bound {
  double value;
  bool whole;
  Bound(int v) : value(v), whole(true) {}
  Bound(long v) : value(static_cast<double>(v)), whole(true) {}
  Bound(long long v) : value(static_cast<double>(v)), whole(true) {}
  Bound(unsigned v) : value(v), whole(true) {}
  Bound(unsigned long v) : value(static_cast<double>(v)), whole(true) {}
  Bound(double v) : value(v), whole(false) {}
};

// Bounds of a number member: ge/le inclusive, gt/lt exclusive.
struct NumberRule {
  std::optional<Bound> ge{};
  std::optional<Bound> le{};
  std::optional<Bound> gt{};
  std::optional<Bound> lt{};
};

// Length bounds of a text member, in code points.
struct StringRule {
  std::optional<std::size_t> min_length{};
  std::optional<std::size_t> max_length{};
};

// Most items of any list member that a reader takes from outside input. Every item is read, and
// often copied and written again, on the engine's event loop: a list far longer than any request
// needs is refused before its first item is read.
inline constexpr std::size_t LIST_MAX_ITEMS = 10000;

// Length bounds of a list member, in items; without max_length, LIST_MAX_ITEMS.
struct ListRule {
  std::optional<std::size_t> min_length{};
  std::optional<std::size_t> max_length{};
};

// Reads the members of one JSON object and collects every failure. Readers named `required_*`
// record "missing" when the member is absent (null is a type error, as in pydantic); `optional_*`
// (members typed "... or null") give nullopt when the member is absent or null; `*_or`, the list
// readers and object_or_empty give their default only when the member is absent: their types do
// not admit null, so null is a type error. Members the record
// does not read are ignored. A failed member yields a default value; call finish() before using
// the record. Nested readers share the error list of their parent and prefix its location.
class ObjectReader {
 public:
  // Reads `input`; when it is not an object one error is recorded at the root: "model_type"
  // naming `class_name` ("Input should be a valid dictionary or instance of X"), or "dict_type"
  // when class_name is empty.
  // The reader refers to an lvalue input (which must outlive it) and keeps its own copy of a
  // temporary or of a converted nlohmann::json.
  explicit ObjectReader(const nlohmann::ordered_json& input, std::string_view class_name = {},
                        InputMode mode = InputMode::json);
  explicit ObjectReader(nlohmann::ordered_json&& input, std::string_view class_name = {},
                        InputMode mode = InputMode::json);
  explicit ObjectReader(const nlohmann::json& input, std::string_view class_name = {},
                        InputMode mode = InputMode::json);
  ObjectReader(const ObjectReader&) = delete;
  ObjectReader& operator=(const ObjectReader&) = delete;

  bool is_object() const { return input_->is_object(); }
  InputMode mode() const { return mode_; }
  const nlohmann::ordered_json& input() const { return *input_; }
  // The member's value, or nullptr when it is absent or null.
  const nlohmann::ordered_json* get(std::string_view key) const;
  // True when the member is present (even when null).
  bool contains(std::string_view key) const;
  // The member's value, null included, or nullptr when it is absent.
  const nlohmann::ordered_json* present(std::string_view key) const;

  std::string required_string(std::string_view key, StringRule rule = {});
  std::optional<std::string> optional_string(std::string_view key, StringRule rule = {});
  std::string string_or(std::string_view key, std::string fallback, StringRule rule = {});

  std::int64_t required_int(std::string_view key, NumberRule rule = {});
  std::optional<std::int64_t> optional_int(std::string_view key, NumberRule rule = {});
  std::int64_t int_or(std::string_view key, std::int64_t fallback, NumberRule rule = {});

  double required_float(std::string_view key, NumberRule rule = {});
  std::optional<double> optional_float(std::string_view key, NumberRule rule = {});
  double float_or(std::string_view key, double fallback, NumberRule rule = {});

  bool required_bool(std::string_view key);
  std::optional<bool> optional_bool(std::string_view key);
  bool bool_or(std::string_view key, bool fallback);

  // A text that must be one of `values` ("enum": "Input should be 'a', 'b' or 'c'").
  std::string required_enum(std::string_view key, std::span<const std::string_view> values);
  std::optional<std::string> optional_enum(std::string_view key, std::span<const std::string_view> values);
  std::string enum_or(std::string_view key, std::string fallback, std::span<const std::string_view> values);

  // A list of texts; absent gives an empty list (a fresh one every time).
  std::vector<std::string> string_list(std::string_view key, ListRule rule = {});
  std::vector<std::string> required_string_list(std::string_view key, ListRule rule = {});
  std::optional<std::vector<std::string>> optional_string_list(std::string_view key, ListRule rule = {});

  // A JSON object member kept as it is ("dict_type" when not an object); absent gives {}.
  nlohmann::ordered_json object_or_empty(std::string_view key);
  // Any JSON value, required to be present (null allowed).
  nlohmann::ordered_json required_value(std::string_view key);

  // A nested record read by `read(ObjectReader&) -> T`; "model_type" naming class_name when the
  // member is not an object.
  template <class F>
  auto required_object(std::string_view key, std::string_view class_name, F&& read)
      -> std::invoke_result_t<F&, ObjectReader&>;
  template <class F>
  auto optional_object(std::string_view key, std::string_view class_name, F&& read)
      -> std::optional<std::invoke_result_t<F&, ObjectReader&>>;
  // A list of nested records; absent gives an empty list.
  template <class F>
  auto object_list(std::string_view key, std::string_view class_name, F&& read, ListRule rule = {})
      -> std::vector<std::invoke_result_t<F&, ObjectReader&>>;

  // Records a failure of member `key` (loc = this reader's location + key); the error keeps
  // echo_of(input), and once the list is full the failure is only counted.
  void fail(std::string_view key, std::string type, std::string msg, const nlohmann::ordered_json& input,
            nlohmann::ordered_json ctx = nullptr);
  // Records a failure at an explicit location below this reader (loc = this location + sub_loc).
  void fail_at(nlohmann::ordered_json sub_loc, std::string type, std::string msg, const nlohmann::ordered_json& input,
               nlohmann::ordered_json ctx = nullptr);

  // Number of failures recorded so far, listed or not (shared with nested readers).
  std::size_t error_count() const { return errors_->total(); }
  bool ok() const { return errors_->empty(); }
  // The listed failures.
  const FieldErrorList& errors() const { return *errors_; }
  // Throws ValidationError when any failure was recorded.
  void finish();

 private:
  ObjectReader(const nlohmann::ordered_json& input, ObjectReader& parent, nlohmann::ordered_json loc_suffix);
  nlohmann::ordered_json loc_of(std::string_view key) const;
  // Records the "not an object" error of this reader's input at its own location.
  void check_root(std::string_view class_name);
  // Validates `value` as a nested object; returns a child reader or nullptr after an error.
  std::unique_ptr<ObjectReader> child(const nlohmann::ordered_json& value, nlohmann::ordered_json loc_suffix,
                                      std::string_view class_name);
  std::optional<std::string> read_string(std::string_view key, const nlohmann::ordered_json& v, const StringRule& rule);
  std::optional<std::int64_t> read_int(std::string_view key, const nlohmann::ordered_json& v, const NumberRule& rule);
  std::optional<double> read_float(std::string_view key, const nlohmann::ordered_json& v, const NumberRule& rule);
  std::optional<bool> read_bool(std::string_view key, const nlohmann::ordered_json& v);
  std::optional<std::string> read_enum(std::string_view key, const nlohmann::ordered_json& v,
                                       std::span<const std::string_view> values);
  std::optional<std::vector<std::string>> read_string_list(std::string_view key, const nlohmann::ordered_json& v,
                                                           const ListRule& rule);
  bool check_list(std::string_view key, const nlohmann::ordered_json& v, const ListRule& rule);
  void missing(std::string_view key);

  std::shared_ptr<const nlohmann::ordered_json> owned_;  // set when converted from nlohmann::json
  const nlohmann::ordered_json* input_;
  InputMode mode_;
  nlohmann::ordered_json loc_ = nlohmann::ordered_json::array();
  std::shared_ptr<FieldErrorList> errors_;
};

// Text-mode parsers shared with other readers of texts (settings, query strings); nullopt when
// the text is not a number/boolean of the accepted spellings.
std::optional<std::int64_t> parse_int_text(std::string_view text);
std::optional<double> parse_float_text(std::string_view text);
std::optional<bool> parse_bool_text(std::string_view text);

// "'a', 'b' or 'c'": the expected-values list of an "enum" message.
std::string expected_values_text(std::span<const std::string_view> values);

template <class F>
auto ObjectReader::required_object(std::string_view key, std::string_view class_name, F&& read)
    -> std::invoke_result_t<F&, ObjectReader&> {
  using T = std::invoke_result_t<F&, ObjectReader&>;
  if (!contains(key)) {
    missing(key);
    return T{};
  }
  auto reader = child(input_->find(key).value(), nlohmann::ordered_json::array({key}), class_name);
  if (!reader) return T{};
  return read(*reader);
}

template <class F>
auto ObjectReader::optional_object(std::string_view key, std::string_view class_name, F&& read)
    -> std::optional<std::invoke_result_t<F&, ObjectReader&>> {
  const nlohmann::ordered_json* v = get(key);
  if (v == nullptr) return std::nullopt;
  auto reader = child(*v, nlohmann::ordered_json::array({key}), class_name);
  if (!reader) return std::nullopt;
  return read(*reader);
}

template <class F>
auto ObjectReader::object_list(std::string_view key, std::string_view class_name, F&& read, ListRule rule)
    -> std::vector<std::invoke_result_t<F&, ObjectReader&>> {
  std::vector<std::invoke_result_t<F&, ObjectReader&>> out;
  const nlohmann::ordered_json* v = present(key);
  if (v == nullptr || !check_list(key, *v, rule)) return out;
  for (std::size_t i = 0; i < v->size(); ++i) {
    auto reader = child((*v)[i], nlohmann::ordered_json::array({key, i}), class_name);
    if (reader) out.push_back(read(*reader));
  }
  return out;
}

}  // namespace mnera
