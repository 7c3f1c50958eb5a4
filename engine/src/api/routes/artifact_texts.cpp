#include "api/routes/artifact_texts.h"

#include "common/text.h"

namespace mnera {

std::string canonicalize_artifact_content(std::string_view text) { return normalize_line_ends(text); }

std::string artifact_availability(std::string_view expires_at, Instant now) {
  return parse_iso(expires_at) <= now ? "expired" : "available";
}

}  // namespace mnera
