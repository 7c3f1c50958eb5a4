#include "common/validation.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "common/json_text.h"
#include "common/text.h"

namespace mnera {

using ojson = nlohmann::ordered_json;

namespace {

// "1" for a whole bound, "0.5"/"1.0" for a float bound (Python's repr of the constraint).
std::string bound_text(const Bound& b) {
  if (b.whole) return std::to_string(static_cast<std::int64_t>(b.value));
  return float_text(b.value);
}

ojson bound_json(const Bound& b) {
  if (b.whole) return static_cast<std::int64_t>(b.value);
  return b.value;
}

std::string plural(std::size_t n, std::string_view word) {
  std::string out = std::to_string(n) + " " + std::string(word);
  if (n != 1) out += "s";
  return out;
}

std::string loc_text(const ojson& loc) {
  std::string out;
  for (const auto& part : loc) {
    if (!out.empty()) out += ".";
    out += part.is_string() ? part.get<std::string>() : part.dump();
  }
  return out;
}

}  // namespace

ojson FieldError::to_json() const {
  ojson out = ojson::object();
  out["type"] = type;
  out["loc"] = loc;
  out["msg"] = msg;
  out["input"] = input;
  if (!ctx.is_null()) out["ctx"] = ctx;
  return out;
}

namespace {

// `value` cut to the remaining budget (see echo_of).
ojson bounded_echo(const ojson& value, std::size_t& budget) {
  if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    if (s.size() <= budget) {  // at most as many code points as bytes
      budget -= cp_len(s);
      return value;
    }
    std::string cut = cp_prefix(s, budget);
    if (cut.size() == s.size()) {
      budget -= cp_len(s);
      return value;
    }
    budget = 0;
    return cut + "\u2026";
  }
  if (value.is_array() || value.is_object()) {
    ojson out = value.is_array() ? ojson::array() : ojson::object();
    if (budget > 0) --budget;
    for (auto it = value.begin(); it != value.end() && budget > 0; ++it) {
      if (value.is_array()) {
        out.push_back(bounded_echo(*it, budget));
      } else {
        std::size_t key_cost = std::min(budget, cp_len(it.key()));
        budget -= key_cost;
        out[it.key()] = bounded_echo(*it, budget);
      }
    }
    return out;
  }
  if (budget > 0) --budget;
  return value;
}

}  // namespace

ojson echo_of(const ojson& input) {
  std::size_t budget = FIELD_ERROR_ECHO_BUDGET;
  return bounded_echo(input, budget);
}

FieldErrorList::FieldErrorList(std::vector<FieldError> errors) {
  for (FieldError& e : errors) add(std::move(e));
}

void FieldErrorList::add(FieldError error) {
  if (full()) {
    ++unlisted_;
    return;
  }
  listed_.push_back(std::move(error));
}

void FieldErrorList::append(const FieldErrorList& other, std::string_view where) {
  for (const FieldError& e : other.listed_) {
    if (full()) {
      ++unlisted_;
      continue;
    }
    FieldError copy = e;
    if (!where.empty()) {
      ojson loc = ojson::array({std::string(where)});
      if (e.loc.is_array()) {
        for (const auto& part : e.loc) loc.push_back(part);
      }
      copy.loc = std::move(loc);
    }
    listed_.push_back(std::move(copy));
  }
  unlisted_ += other.unlisted_;
}

ojson FieldErrorList::to_json() const {
  ojson out = ojson::array();
  for (const auto& e : listed_) out.push_back(e.to_json());
  if (unlisted_ > 0) {
    FieldError more{"too_many_errors", ojson::array(),
                    std::to_string(unlisted_) + " more error" + (unlisted_ == 1 ? "" : "s") + " not listed", nullptr,
                    ojson{{"listed", listed_.size()}, {"unlisted", unlisted_}}};
    out.push_back(more.to_json());
  }
  return out;
}

ValidationError::ValidationError(FieldErrorList errors) : errors_(std::move(errors)) {
  const std::size_t n = errors_.total();
  what_ = std::to_string(n) + " validation error" + (n == 1 ? "" : "s");
  for (const auto& e : errors_) {
    what_ += "\n" + loc_text(e.loc) + ": " + e.msg + " [type=" + e.type + "]";
  }
  if (errors_.unlisted() > 0) what_ += "\n(" + std::to_string(errors_.unlisted()) + " more not listed)";
}

ojson ValidationError::to_json() const { return errors_.to_json(); }

std::optional<std::int64_t> parse_int_text(std::string_view text) {
  std::string_view s = trim_ascii(text);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return value;
}

std::optional<double> parse_float_text(std::string_view text) {
  std::string_view s = trim_ascii(text);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return negative ? -value : value;
}

std::optional<bool> parse_bool_text(std::string_view text) {
  std::string lowered(trim_ascii(text));
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view t : {"true", "1", "yes", "on", "t", "y"}) {
    if (lowered == t) return true;
  }
  for (std::string_view f : {"false", "0", "no", "off", "f", "n"}) {
    if (lowered == f) return false;
  }
  return std::nullopt;
}

std::string expected_values_text(std::span<const std::string_view> values) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += (i + 1 == values.size()) ? " or " : ", ";
    out += "'" + std::string(values[i]) + "'";
  }
  return out;
}

// ---- ObjectReader ----

ObjectReader::ObjectReader(const ojson& input, std::string_view class_name, InputMode mode)
    : input_(&input), mode_(mode), errors_(std::make_shared<FieldErrorList>()) {
  check_root(class_name);
}

ObjectReader::ObjectReader(ojson&& input, std::string_view class_name, InputMode mode)
    : owned_(std::make_shared<const ojson>(std::move(input))),
      input_(owned_.get()),
      mode_(mode),
      errors_(std::make_shared<FieldErrorList>()) {
  check_root(class_name);
}

ObjectReader::ObjectReader(const nlohmann::json& input, std::string_view class_name, InputMode mode)
    : owned_(std::make_shared<const ojson>(input)),
      input_(owned_.get()),
      mode_(mode),
      errors_(std::make_shared<FieldErrorList>()) {
  check_root(class_name);
}

void ObjectReader::check_root(std::string_view class_name) {
  if (input_->is_object()) return;
  if (class_name.empty()) {
    fail_at(ojson::array(), "dict_type", "Input should be a valid dictionary", *input_);
  } else {
    fail_at(ojson::array(), "model_type",
            "Input should be a valid dictionary or instance of " + std::string(class_name), *input_,
            ojson{{"class_name", class_name}});
  }
}

ObjectReader::ObjectReader(const ojson& input, ObjectReader& parent, ojson loc_suffix)
    : input_(&input), mode_(parent.mode_), loc_(parent.loc_), errors_(parent.errors_) {
  for (auto& part : loc_suffix) loc_.push_back(std::move(part));
}

const ojson* ObjectReader::get(std::string_view key) const {
  if (!input_->is_object()) return nullptr;
  const auto it = input_->find(key);
  if (it == input_->end() || it->is_null()) return nullptr;
  return &*it;
}

const ojson* ObjectReader::present(std::string_view key) const {
  if (!input_->is_object()) return nullptr;
  const auto it = input_->find(key);
  return it == input_->end() ? nullptr : &*it;
}

bool ObjectReader::contains(std::string_view key) const { return input_->is_object() && input_->contains(key); }

ojson ObjectReader::loc_of(std::string_view key) const {
  ojson loc = loc_;
  loc.push_back(key);
  return loc;
}

void ObjectReader::fail(std::string_view key, std::string type, std::string msg, const ojson& input, ojson ctx) {
  if (errors_->full()) {
    errors_->count_unlisted();
    return;
  }
  errors_->add(FieldError{std::move(type), loc_of(key), std::move(msg), echo_of(input), std::move(ctx)});
}

void ObjectReader::fail_at(ojson sub_loc, std::string type, std::string msg, const ojson& input, ojson ctx) {
  if (errors_->full()) {
    errors_->count_unlisted();
    return;
  }
  ojson loc = loc_;
  for (auto& part : sub_loc) loc.push_back(std::move(part));
  errors_->add(FieldError{std::move(type), std::move(loc), std::move(msg), echo_of(input), std::move(ctx)});
}

void ObjectReader::missing(std::string_view key) { fail(key, "missing", "Field required", *input_); }

void ObjectReader::finish() {
  if (!errors_->empty()) throw ValidationError(*errors_);
}

std::unique_ptr<ObjectReader> ObjectReader::child(const ojson& value, ojson loc_suffix, std::string_view class_name) {
  auto reader = std::unique_ptr<ObjectReader>(new ObjectReader(value, *this, std::move(loc_suffix)));
  reader->check_root(class_name);
  if (!value.is_object()) return nullptr;
  return reader;
}

// ---- Scalars ----

namespace {

// The first bound that `value` breaks, as (type, msg, ctx); nullopt when all hold.
struct BoundFailure {
  std::string type;
  std::string msg;
  ojson ctx;
};

std::optional<BoundFailure> check_bounds(double value, const NumberRule& rule) {
  if (rule.gt && !(value > rule.gt->value)) {
    return BoundFailure{"greater_than", "Input should be greater than " + bound_text(*rule.gt),
                        ojson{{"gt", bound_json(*rule.gt)}}};
  }
  if (rule.ge && !(value >= rule.ge->value)) {
    return BoundFailure{"greater_than_equal", "Input should be greater than or equal to " + bound_text(*rule.ge),
                        ojson{{"ge", bound_json(*rule.ge)}}};
  }
  if (rule.lt && !(value < rule.lt->value)) {
    return BoundFailure{"less_than", "Input should be less than " + bound_text(*rule.lt),
                        ojson{{"lt", bound_json(*rule.lt)}}};
  }
  if (rule.le && !(value <= rule.le->value)) {
    return BoundFailure{"less_than_equal", "Input should be less than or equal to " + bound_text(*rule.le),
                        ojson{{"le", bound_json(*rule.le)}}};
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> ObjectReader::read_string(std::string_view key, const ojson& v, const StringRule& rule) {
  if (!v.is_string()) {
    fail(key, "string_type", "Input should be a valid string", v);
    return std::nullopt;
  }
  std::string s = v.get<std::string>();
  if (rule.min_length || rule.max_length) {
    const std::size_t n = cp_len(s);
    if (rule.min_length && n < *rule.min_length) {
      fail(key, "string_too_short", "String should have at least " + plural(*rule.min_length, "character"), v,
           ojson{{"min_length", *rule.min_length}});
      return std::nullopt;
    }
    if (rule.max_length && n > *rule.max_length) {
      fail(key, "string_too_long", "String should have at most " + plural(*rule.max_length, "character"), v,
           ojson{{"max_length", *rule.max_length}});
      return std::nullopt;
    }
  }
  return s;
}

std::optional<std::int64_t> ObjectReader::read_int(std::string_view key, const ojson& v, const NumberRule& rule) {
  std::optional<std::int64_t> value;
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    value = v.get<std::int64_t>();
  } else if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      value = static_cast<std::int64_t>(u);
    } else {
      fail(key, "int_parsing_size", "Unable to parse input string as an integer, exceeded maximum size", v);
      return std::nullopt;
    }
  } else if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d)) {
      fail(key, "finite_number", "Input should be a finite number", v);
      return std::nullopt;
    }
    if (d != std::trunc(d)) {
      fail(key, "int_from_float", "Input should be a valid integer, got a number with a fractional part", v);
      return std::nullopt;
    }
    if (d < -9.2233720368547758e18 || d >= 9.2233720368547758e18) {
      fail(key, "int_parsing_size", "Unable to parse input string as an integer, exceeded maximum size", v);
      return std::nullopt;
    }
    value = static_cast<std::int64_t>(d);
  } else if (v.is_boolean()) {
    value = v.get<bool>() ? 1 : 0;
  } else if (v.is_string() && mode_ == InputMode::text) {
    value = parse_int_text(v.get_ref<const std::string&>());
    if (!value) {
      fail(key, "int_parsing", "Input should be a valid integer, unable to parse string as an integer", v);
      return std::nullopt;
    }
  } else {
    fail(key, "int_type", "Input should be a valid integer", v);
    return std::nullopt;
  }
  if (auto bad = check_bounds(static_cast<double>(*value), rule)) {
    fail(key, std::move(bad->type), std::move(bad->msg), v, std::move(bad->ctx));
    return std::nullopt;
  }
  return value;
}

std::optional<double> ObjectReader::read_float(std::string_view key, const ojson& v, const NumberRule& rule) {
  std::optional<double> value;
  if (v.is_number()) {
    value = v.get<double>();
  } else if (v.is_boolean()) {
    value = v.get<bool>() ? 1.0 : 0.0;
  } else if (v.is_string() && mode_ == InputMode::text) {
    value = parse_float_text(v.get_ref<const std::string&>());
    if (!value) {
      fail(key, "float_parsing", "Input should be a valid number, unable to parse string as a number", v);
      return std::nullopt;
    }
  } else {
    fail(key, "float_type", "Input should be a valid number", v);
    return std::nullopt;
  }
  if ((rule.ge || rule.le || rule.gt || rule.lt) && !std::isfinite(*value)) {
    fail(key, "finite_number", "Input should be a finite number", v);
    return std::nullopt;
  }
  if (auto bad = check_bounds(*value, rule)) {
    fail(key, std::move(bad->type), std::move(bad->msg), v, std::move(bad->ctx));
    return std::nullopt;
  }
  return value;
}

std::optional<bool> ObjectReader::read_bool(std::string_view key, const ojson& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) {
    const double d = v.get<double>();
    if (d == 0.0 || d == 1.0) return d == 1.0;
  } else if (v.is_string()) {
    if (auto b = parse_bool_text(v.get_ref<const std::string&>())) return b;
  } else {
    fail(key, "bool_type", "Input should be a valid boolean", v);
    return std::nullopt;
  }
  fail(key, "bool_parsing", "Input should be a valid boolean, unable to interpret input", v);
  return std::nullopt;
}

std::optional<std::string> ObjectReader::read_enum(std::string_view key, const ojson& v,
                                                   std::span<const std::string_view> values) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    for (std::string_view allowed : values) {
      if (s == allowed) return s;
    }
  }
  const std::string expected = expected_values_text(values);
  fail(key, "enum", "Input should be " + expected, v, ojson{{"expected", expected}});
  return std::nullopt;
}

bool ObjectReader::check_list(std::string_view key, const ojson& v, const ListRule& rule) {
  if (!v.is_array()) {
    fail(key, "list_type", "Input should be a valid list", v);
    return false;
  }
  const std::size_t n = v.size();
  if (rule.min_length && n < *rule.min_length) {
    fail(
        key, "too_short",
        "List should have at least " + plural(*rule.min_length, "item") + " after validation, not " + std::to_string(n),
        v, ojson{{"field_type", "List"}, {"min_length", *rule.min_length}, {"actual_length", n}});
    return false;
  }
  const std::size_t max_length = rule.max_length.value_or(LIST_MAX_ITEMS);
  if (n > max_length) {
    fail(key, "too_long",
         "List should have at most " + plural(max_length, "item") + " after validation, not " + std::to_string(n), v,
         ojson{{"field_type", "List"}, {"max_length", max_length}, {"actual_length", n}});
    return false;
  }
  return true;
}

std::optional<std::vector<std::string>> ObjectReader::read_string_list(std::string_view key, const ojson& v,
                                                                       const ListRule& rule) {
  if (mode_ == InputMode::text && v.is_string()) {
    return read_string_list(key, ojson::array({v}), rule);
  }
  if (!check_list(key, v, rule)) return std::nullopt;
  std::vector<std::string> out;
  bool ok = true;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i].is_string()) {
      out.push_back(v[i].get<std::string>());
    } else {
      fail_at(ojson::array({key, i}), "string_type", "Input should be a valid string", v[i]);
      ok = false;
    }
  }
  if (!ok) return std::nullopt;
  return out;
}

// ---- Public readers ----

std::string ObjectReader::required_string(std::string_view key, StringRule rule) {
  if (!contains(key)) {
    missing(key);
    return {};
  }
  return read_string(key, *input_->find(key), rule).value_or(std::string{});
}

std::optional<std::string> ObjectReader::optional_string(std::string_view key, StringRule rule) {
  const ojson* v = get(key);
  if (v == nullptr) return std::nullopt;
  return read_string(key, *v, rule);
}

std::string ObjectReader::string_or(std::string_view key, std::string fallback, StringRule rule) {
  const ojson* v = present(key);
  if (v == nullptr) return fallback;
  return read_string(key, *v, rule).value_or(std::move(fallback));
}

std::int64_t ObjectReader::required_int(std::string_view key, NumberRule rule) {
  if (!contains(key)) {
    missing(key);
    return 0;
  }
  return read_int(key, *input_->find(key), rule).value_or(0);
}

std::optional<std::int64_t> ObjectReader::optional_int(std::string_view key, NumberRule rule) {
  const ojson* v = get(key);
  if (v == nullptr) return std::nullopt;
  return read_int(key, *v, rule);
}

std::int64_t ObjectReader::int_or(std::string_view key, std::int64_t fallback, NumberRule rule) {
  const ojson* v = present(key);
  if (v == nullptr) return fallback;
  return read_int(key, *v, rule).value_or(fallback);
}

double ObjectReader::required_float(std::string_view key, NumberRule rule) {
  if (!contains(key)) {
    missing(key);
    return 0.0;
  }
  return read_float(key, *input_->find(key), rule).value_or(0.0);
}

std::optional<double> ObjectReader::optional_float(std::string_view key, NumberRule rule) {
  const ojson* v = get(key);
  if (v == nullptr) return std::nullopt;
  return read_float(key, *v, rule);
}

double ObjectReader::float_or(std::string_view key, double fallback, NumberRule rule) {
  const ojson* v = present(key);
  if (v == nullptr) return fallback;
  return read_float(key, *v, rule).value_or(fallback);
}

bool ObjectReader::required_bool(std::string_view key) {
  if (!contains(key)) {
    missing(key);
    return false;
  }
  return read_bool(key, *input_->find(key)).value_or(false);
}

std::optional<bool> ObjectReader::optional_bool(std::string_view key) {
  const ojson* v = get(key);
  if (v == nullptr) return std::nullopt;
  return read_bool(key, *v);
}

bool ObjectReader::bool_or(std::string_view key, bool fallback) {
  const ojson* v = present(key);
  if (v == nullptr) return fallback;
  return read_bool(key, *v).value_or(fallback);
}

std::string ObjectReader::required_enum(std::string_view key, std::span<const std::string_view> values) {
  if (!contains(key)) {
    missing(key);
    return {};
  }
  return read_enum(key, *input_->find(key), values).value_or(std::string{});
}

std::optional<std::string> ObjectReader::optional_enum(std::string_view key, std::span<const std::string_view> values) {
  const ojson* v = get(key);
  if (v == nullptr) return std::nullopt;
  return read_enum(key, *v, values);
}

std::string ObjectReader::enum_or(std::string_view key, std::string fallback,
                                  std::span<const std::string_view> values) {
  const ojson* v = present(key);
  if (v == nullptr) return fallback;
  return read_enum(key, *v, values).value_or(std::move(fallback));
}

std::vector<std::string> ObjectReader::string_list(std::string_view key, ListRule rule) {
  const ojson* v = present(key);
  if (v == nullptr) return {};
  return read_string_list(key, *v, rule).value_or(std::vector<std::string>{});
}

std::vector<std::string> ObjectReader::required_string_list(std::string_view key, ListRule rule) {
  if (!contains(key)) {
    missing(key);
    return {};
  }
  return read_string_list(key, *input_->find(key), rule).value_or(std::vector<std::string>{});
}

std::optional<std::vector<std::string>> ObjectReader::optional_string_list(std::string_view key, ListRule rule) {
  const ojson* v = get(key);
  if (v == nullptr) return std::nullopt;
  return read_string_list(key, *v, rule);
}

ojson ObjectReader::object_or_empty(std::string_view key) {
  const ojson* v = present(key);
  if (v == nullptr) return ojson::object();
  if (!v->is_object()) {
    fail(key, "dict_type", "Input should be a valid dictionary", *v);
    return ojson::object();
  }
  return *v;
}

ojson ObjectReader::required_value(std::string_view key) {
  if (!contains(key)) {
    missing(key);
    return nullptr;
  }
  return *input_->find(key);
}

}  // namespace mnera
