#include "api/routes/resource_refs.h"

#include "common/errors.h"
#include "common/text.h"

namespace mnera {

namespace {

using ojson = nlohmann::ordered_json;

ojson resource_detail(std::string code, std::string_view resource, std::string key, std::string_view value) {
  ojson d = ojson::object();
  d["code"] = std::move(code);
  d["resource"] = std::string(resource);
  d[std::move(key)] = std::string(value);
  return d;
}

std::string id_from_uri(std::string_view uri, std::string_view prefix, std::string_view resource) {
  if (uri.starts_with(prefix)) {
    std::string id = strip(uri.substr(prefix.size()));
    if (!id.empty()) return id;
  }
  throw HttpError(400, invalid_uri_detail(resource, uri));
}

}  // namespace

std::string memory_uri(std::string_view memory_id) { return std::string(MEMORY_URI_PREFIX) + std::string(memory_id); }
std::string artifact_uri(std::string_view artifact_id) {
  return std::string(ARTIFACT_URI_PREFIX) + std::string(artifact_id);
}
std::string project_uri(std::string_view project_id) {
  return std::string(PROJECT_URI_PREFIX) + std::string(project_id);
}

std::string memory_id_from_uri(std::string_view uri) { return id_from_uri(uri, MEMORY_URI_PREFIX, "memory"); }
std::string artifact_id_from_uri(std::string_view uri) { return id_from_uri(uri, ARTIFACT_URI_PREFIX, "artifact"); }

ojson invalid_uri_detail(std::string_view resource, std::string_view uri) {
  return resource_detail(std::string(resource) + "_uri_invalid", resource, std::string(resource) + "_uri", uri);
}
ojson forbidden_detail(std::string_view resource, std::string_view id) {
  return resource_detail(std::string(resource) + "_forbidden", resource, std::string(resource) + "_id", id);
}
ojson missing_detail(std::string_view resource, std::string_view id) {
  return resource_detail(std::string(resource) + "_missing", resource, std::string(resource) + "_id", id);
}

}  // namespace mnera
