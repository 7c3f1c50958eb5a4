// The two model operations that services take as plain functions, so that the runtime binds them
// to the one TollvexClient and tests can script them. Failures of the local-model service come as
// TollvexClientError.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/async.h"

namespace mnera {

// One embedding: text -> vector of 768 numbers (TollvexClient::embed).
using EmbedTextFn = std::function<Task<std::vector<float>>(std::string text)>;

// One text generation: (model id, prompt, system prompt, output format) -> text
// (TollvexClient::generate).
using GenerateTextFn =
    std::function<Task<std::string>(std::string model, std::string prompt, std::optional<std::string> system_prompt,
                                    std::optional<std::string> output_format)>;

}  // namespace mnera
