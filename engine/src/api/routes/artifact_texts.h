// How artifact texts are kept and reported: line ends made canonical, availability by expiry.
#pragma once
#include <string>
#include <string_view>

#include "common/time_iso.h"

namespace mnera {

// Every CR LF pair, then every remaining CR, becomes LF.
std::string canonicalize_artifact_content(std::string_view text);
// "expired" when `expires_at` (ISO text) is at or before `now`, else "available".
std::string artifact_availability(std::string_view expires_at, Instant now = now_utc());

}  // namespace mnera
