// The backend-neutral filter of a vector search: conditions on a memory's vector payload that must
// all hold. Recall builds it; each vector store evaluates it in its own way.
#pragma once
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mnera {

// One condition on the payload member `key`, with one kind of test:
//   `match`        the value equals this (a boolean or a text);
//   `gte`, `lte`   the value lies within these inclusive bounds (a number for "importance",
//                  ISO 8601 text for "created_at"); either may be left out;
//   `any`          for the list-valued "tags": at least one of these texts is among the tags.
// A null json member is an absent test.
struct VectorCondition {
  std::string key;
  nlohmann::json match;
  nlohmann::json gte;
  nlohmann::json lte;
  std::optional<std::vector<std::string>> any;

  static VectorCondition equals(std::string key, nlohmann::json value) {
    VectorCondition c;
    c.key = std::move(key);
    c.match = std::move(value);
    return c;
  }
  // Inclusive bounds; a null bound is left open.
  static VectorCondition range(std::string key, nlohmann::json gte, nlohmann::json lte) {
    VectorCondition c;
    c.key = std::move(key);
    c.gte = std::move(gte);
    c.lte = std::move(lte);
    return c;
  }
  static VectorCondition any_of(std::string key, std::vector<std::string> values) {
    VectorCondition c;
    c.key = std::move(key);
    c.any = std::move(values);
    return c;
  }
};

// Conditions that must all hold, in order; nullopt means no filter at all.
using VectorFilter = std::optional<std::vector<VectorCondition>>;

}  // namespace mnera
