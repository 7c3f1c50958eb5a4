// Fixed bounds of recall, search and memory-resolve answers shared by request records and routes.
// The lower bound of every bounded request value is 1.
// (Named response_limits.h: a limits.h on the include path would hide the C library header.)
#pragma once

namespace mnera {

inline constexpr int RECALL_LIMIT_DEFAULT = 10;                 // default recall `limit`
inline constexpr int RECALL_LIMIT_MAX = 50;                     // largest accepted recall `limit`
inline constexpr int SEARCH_PAGE_SIZE_DEFAULT = 20;             // default search `page_size`
inline constexpr int SEARCH_PAGE_SIZE_MAX = 50;                 // largest accepted search `page_size`
inline constexpr int GLOBAL_SCOPE_LIMIT_MAX = 20;               // cap when a request names no project
inline constexpr int RESPONSE_CHAR_BUDGET = 12000;              // content characters per answer
inline constexpr int MEMORY_RESOLVE_MAX_BYTES_DEFAULT = 4000;   // default resolve `max_bytes`
inline constexpr int MEMORY_RESOLVE_MAX_BYTES_CAP = 4000;       // largest accepted `max_bytes`
inline constexpr int MEMORY_RESOLVE_MAX_TOKENS_DEFAULT = 1000;  // default resolve `max_tokens`
inline constexpr int MEMORY_RESOLVE_MAX_TOKENS_CAP = 1000;      // largest accepted `max_tokens`
inline constexpr int MEMORY_REPRESENTATION_TTL_HOURS = 24;      // lifetime of a resolved representation

}  // namespace mnera
