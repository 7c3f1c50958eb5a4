// One text generation with a hard time limit: when the limit runs out first, the request in
// flight is cancelled (its connection closed) and the call fails like any other model failure.
#pragma once
#include <chrono>
#include <optional>
#include <string>

#include "common/async.h"
#include "model/model_calls.h"

namespace mnera {

// `generate(model, prompt, system_prompt, output_format)`, cut off after `limit`; a time-out
// throws TollvexClientError "Model call timed out after {seconds}s".
Task<std::string> generate_within(GenerateTextFn generate, std::chrono::milliseconds limit, std::string model,
                                  std::string prompt, std::optional<std::string> system_prompt = std::nullopt,
                                  std::optional<std::string> output_format = std::nullopt);

// Seconds (a fraction allowed) as the limit above, at least one millisecond.
std::chrono::milliseconds seconds_limit(double seconds);

}  // namespace mnera
