#include "store/artifact_store.h"

#include <utility>

namespace mnera {
namespace {

// The expansion of `body` by `slice(text)`; nothing when there is no body.
template <class Slicer>
std::optional<ArtifactExpansion> expansion_of(std::optional<ArtifactBody> body, const Slicer& slice) {
  if (!body) return std::nullopt;
  ArtifactExpansion out;
  out.slice = slice(std::string_view(body->text));
  out.artifact = std::move(body->artifact);
  return out;
}

}  // namespace

Task<std::optional<ArtifactExpansion>> ArtifactStore::expand_artifact_lines(std::string project_id,
                                                                            std::string artifact_id,
                                                                            std::int64_t start_line,
                                                                            std::int64_t end_line, SliceLimits limits) {
  auto body = co_await read_artifact_body(std::move(project_id), std::move(artifact_id));
  co_return expansion_of(
      std::move(body), [&](std::string_view text) { return slice_artifact_lines(text, start_line, end_line, limits); });
}

Task<std::optional<ArtifactExpansion>> ArtifactStore::expand_artifact_head_tail(std::string project_id,
                                                                                std::string artifact_id,
                                                                                std::int64_t head_lines,
                                                                                std::int64_t tail_lines,
                                                                                SliceLimits limits) {
  auto body = co_await read_artifact_body(std::move(project_id), std::move(artifact_id));
  co_return expansion_of(std::move(body), [&](std::string_view text) {
    return slice_artifact_head_tail(text, head_lines, tail_lines, limits);
  });
}

Task<std::optional<ArtifactExpansion>> ArtifactStore::expand_artifact_search(std::string project_id,
                                                                             std::string artifact_id, std::string query,
                                                                             SliceLimits limits) {
  auto body = co_await read_artifact_body(std::move(project_id), std::move(artifact_id));
  co_return expansion_of(std::move(body),
                         [&](std::string_view text) { return slice_artifact_search(text, query, limits); });
}

}  // namespace mnera
