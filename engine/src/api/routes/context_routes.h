// The texts that the context routes build from recalled memories and prompt drafts.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/models.h"

namespace mnera {

// The Markdown context block of a project: the header "## Mnera context: <project>" and one line
// "- [<type>] <content> (<first three tags>)" per memory in rank order, within budget x 4
// characters; a line that does not fit is cut to end in "…" when 4 or more characters remain.
// Empty when no memory line fits.
std::string build_context_block(std::string_view project, std::int64_t budget,
                                const std::vector<ScoredMemoryRecord>& memories);

// The rewrite suggestion of a composer draft: {"summaryPrompt", "taskPrompt": null,
// "contextRefs", "estimatedTokenSavings"}.
nlohmann::ordered_json build_prompt_rewrite(std::string_view text, std::string_view project_id,
                                            const std::vector<std::string>& selected_context_refs);

}  // namespace mnera
