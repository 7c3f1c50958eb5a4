// The memory-write event that the write routes (remember, observe, remember-execution) hand to the
// ingest consumer.
#pragma once
#include <nlohmann/json.hpp>
#include <string>

#include "core/models.h"

namespace mnera {

struct RuntimeServices;

// A "memory_write" event with a new id, the route time and the word count of `content` as its
// token count; `content_hash` and `metadata` are the caller's.
MneraEventModel memory_write_event(const RuntimeServices& runtime, std::string source, std::string content,
                                   std::string content_hash, nlohmann::ordered_json metadata);

}  // namespace mnera
