// Reading the vector of an embed answer straight from its text. An answer is 768 numbers; building
// a JSON tree for them costs more than the rest of a remember on the event loop.
#pragma once
#include <optional>
#include <string_view>
#include <vector>

namespace mnera {

// The first element of the top-level "embeddings" list of `body` (the last such member when there
// are several), read without building a JSON tree, when `body` is a JSON object of the plain kind
// model services answer: strings of printable ASCII without escapes, numbers, lists, objects and
// literals. Each number is the float that a full JSON reading gives. nullopt for anything else (a
// string with escapes or other bytes, no such list, a number beyond the float range, malformed
// text): the caller then reads the answer as JSON, which decides and explains.
std::optional<std::vector<float>> quick_first_embedding(std::string_view body);

}  // namespace mnera
