// Resource references of the REST answers ("mnera://memory/<id>", "mnera://artifact/<id>",
// "mnera://project/<id>") and the structured details of their errors.
#pragma once
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace mnera {

inline constexpr std::string_view MEMORY_URI_PREFIX = "mnera://memory/";
inline constexpr std::string_view ARTIFACT_URI_PREFIX = "mnera://artifact/";
inline constexpr std::string_view PROJECT_URI_PREFIX = "mnera://project/";

std::string memory_uri(std::string_view memory_id);
std::string artifact_uri(std::string_view artifact_id);
std::string project_uri(std::string_view project_id);

// The id of a "mnera://memory/<id>" reference (white space around the id trimmed; the id is not
// validated further). Throws HttpError 400 with invalid_uri_detail("memory", uri) when the prefix
// is missing or nothing follows it.
std::string memory_id_from_uri(std::string_view uri);
std::string artifact_id_from_uri(std::string_view uri);

// Structured details of reference errors; `resource` is "memory" or "artifact".
// {"code": "<resource>_uri_invalid", "resource", "<resource>_uri": uri}        (400)
nlohmann::ordered_json invalid_uri_detail(std::string_view resource, std::string_view uri);
// {"code": "<resource>_forbidden", "resource", "<resource>_id": id}             (403)
nlohmann::ordered_json forbidden_detail(std::string_view resource, std::string_view id);
// {"code": "<resource>_missing", "resource", "<resource>_id": id}               (404)
nlohmann::ordered_json missing_detail(std::string_view resource, std::string_view id);

}  // namespace mnera
