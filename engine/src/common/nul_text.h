// Text holding the NUL character (U+0000): a store that passes its texts as C strings (Postgres)
// would cut them at that character without a word, so such text is refused before it is stored.
#pragma once
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "common/validation.h"

namespace mnera {

// A store refused a text because it holds U+0000.
class NulTextError : public std::invalid_argument {
 public:
  NulTextError();
};

// The message of a refused text, without location.
inline constexpr std::string_view NUL_TEXT_MESSAGE =
    "text holding the NUL character (U+0000) cannot be stored in server mode";

bool holds_nul(std::string_view text);

// One "value_error" per text of `value` (strings and object member names, at any depth) that
// holds U+0000, located relative to `value` under `prefix` (the first ones listed, the rest
// counted); empty when there is none.
FieldErrorList nul_text_errors(const nlohmann::ordered_json& value,
                               const nlohmann::ordered_json& prefix = nlohmann::ordered_json::array());

// The error of one text at `loc`.
FieldError nul_text_error(nlohmann::ordered_json loc, std::string_view text);

}  // namespace mnera
