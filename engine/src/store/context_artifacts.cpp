#include "store/context_artifacts.h"

#include <algorithm>

#include "common/json_values.h"
#include "common/text.h"

namespace mnera {

namespace {

using ojson = nlohmann::ordered_json;

// The text split at every "\n"; an empty text is one empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

std::size_t count_of(std::int64_t n) { return n > 0 ? static_cast<std::size_t>(n) : 0; }

// The lines kept by `max_lines`, and whether it dropped any.
struct Clamped {
  std::vector<std::string_view> lines;
  bool cut = false;
};

Clamped clamp_lines(std::vector<std::string_view> selected, std::int64_t max_lines) {
  Clamped out;
  out.cut = selected.size() > count_of(max_lines);
  if (out.cut) selected.resize(count_of(max_lines));
  out.lines = std::move(selected);
  return out;
}

// The steps every selector shares: join, byte cap (never splitting a character), token cap.
ArtifactSlice bound_lines(const std::vector<std::string_view>& lines, const SliceLimits& limits) {
  ArtifactSlice slice;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) slice.content += '\n';
    slice.content.append(lines[i]);
  }
  if (slice.content.size() > count_of(limits.max_bytes)) {
    slice.content = utf8_byte_prefix(slice.content, count_of(limits.max_bytes));
    slice.truncated = true;
  }
  slice.token_count = slice.content.empty() ? 0 : std::max<std::int64_t>(1, token_estimate(slice.content));
  if (slice.token_count > limits.max_tokens) {
    slice.content = cp_prefix(slice.content, count_of(limits.max_tokens) * 4);
    slice.token_count = limits.max_tokens;
    slice.truncated = true;
  }
  slice.returned_line_count =
      slice.content.empty()
          ? 0
          : static_cast<std::int64_t>(std::count(slice.content.begin(), slice.content.end(), '\n')) + 1;
  slice.byte_count = static_cast<std::int64_t>(slice.content.size());
  return slice;
}

// A selector answer that starts at line 1 and ends after its clamped lines.
ArtifactSlice from_first_line(const Clamped& clamped, const SliceLimits& limits, bool truncated) {
  ArtifactSlice slice = bound_lines(clamped.lines, limits);
  slice.truncated = slice.truncated || truncated || clamped.cut;
  slice.start_line = slice.content.empty() ? 0 : 1;
  slice.end_line = static_cast<std::int64_t>(clamped.lines.size());
  return slice;
}

}  // namespace

ojson ArtifactCreateResponse::to_json() const {
  ojson j = ojson::object();
  j["schema_version"] = schema_version;
  j["artifact_id"] = artifact_id;
  j["artifact_uri"] = artifact_uri;
  j["project_id"] = project_id;
  j["content_digest"] = content_digest;
  j["media_type"] = media_type;
  j["byte_count"] = byte_count;
  j["line_count"] = line_count;
  j["token_count"] = token_count;
  j["created_at"] = created_at;
  j["expires_at"] = expires_at;
  j["redaction_policy_version"] = redaction_policy_version;
  j["redaction_count"] = redaction_count;
  j["availability"] = availability;
  return j;
}

bool ArtifactSource::any() const {
  auto given = [](const std::optional<std::string>& v) { return v && !v->empty(); };
  return given(receipt_id) || given(run_id) || given(task_id) || attempt_number.has_value();
}

ArtifactQuotaExceededError::ArtifactQuotaExceededError(std::string scope, std::int64_t limit,
                                                       std::int64_t current_count)
    : std::runtime_error(scope + " artifact quota exceeded"),
      scope_(std::move(scope)),
      limit_(limit),
      current_count_(current_count) {}

ojson ArtifactQuotaExceededError::as_detail() const {
  ojson d = ojson::object();
  d["code"] = "artifact_" + scope_ + "_quota_exceeded";
  d["scope"] = scope_;
  d["limit"] = limit_;
  d["current_count"] = current_count_;
  return d;
}

ojson ArtifactExpansion::to_json() const {
  ojson j = ojson::object();
  j["artifact"] = artifact.to_json();
  j["content"] = slice.content;
  j["start_line"] = slice.start_line;
  j["end_line"] = slice.end_line;
  j["returned_line_count"] = slice.returned_line_count;
  j["byte_count"] = slice.byte_count;
  j["token_count"] = slice.token_count;
  j["truncated"] = slice.truncated;
  return j;
}

ArtifactSlice slice_artifact_lines(std::string_view text, std::int64_t start_line, std::int64_t end_line,
                                   SliceLimits limits) {
  auto lines = split_lines(text);
  std::size_t from = std::min(count_of(start_line - 1), lines.size());
  std::size_t to = std::clamp(count_of(end_line), from, lines.size());
  Clamped clamped = clamp_lines(std::vector<std::string_view>(lines.begin() + static_cast<std::ptrdiff_t>(from),
                                                              lines.begin() + static_cast<std::ptrdiff_t>(to)),
                                limits.max_lines);
  ArtifactSlice slice = bound_lines(clamped.lines, limits);
  slice.truncated = slice.truncated || clamped.cut;
  slice.start_line = start_line;
  slice.end_line = std::min(end_line, start_line - 1 + static_cast<std::int64_t>(clamped.lines.size()));
  return slice;
}

ArtifactSlice slice_artifact_head_tail(std::string_view text, std::int64_t head_lines, std::int64_t tail_lines,
                                       SliceLimits limits) {
  auto lines = split_lines(text);
  std::size_t head = count_of(head_lines);
  std::size_t tail = count_of(tail_lines);
  bool shortened = lines.size() > head + tail;
  std::vector<std::string_view> selected;
  if (shortened) {
    selected.assign(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(head));
    selected.insert(selected.end(), lines.end() - static_cast<std::ptrdiff_t>(tail), lines.end());
  } else {
    selected = std::move(lines);
  }
  return from_first_line(clamp_lines(std::move(selected), limits.max_lines), limits, shortened);
}

ArtifactSlice slice_artifact_search(std::string_view text, std::string_view query, SliceLimits limits) {
  std::string needle = to_lower(query);
  std::vector<std::string_view> matched;
  for (std::string_view line : split_lines(text)) {
    if (to_lower(line).find(needle) != std::string::npos) matched.push_back(line);
  }
  return from_first_line(clamp_lines(std::move(matched), limits.max_lines), limits, false);
}

ojson ExpiredArtifact::to_json() const {
  ojson j = ojson::object();
  j["artifact_id"] = artifact_id;
  j["project_id"] = project_id;
  return j;
}

ojson ArtifactSourceModel::to_json() const {
  ojson j = ojson::object();
  j["artifact_id"] = artifact_id;
  j["project_id"] = project_id;
  j["source_receipt_id"] = json_or_null(source_receipt_id);
  j["source_run_id"] = json_or_null(source_run_id);
  j["source_task_id"] = json_or_null(source_task_id);
  j["source_attempt_number"] = json_or_null(source_attempt_number);
  j["recorded_at"] = recorded_at;
  return j;
}

ojson ExpansionStatsResponse::to_json() const {
  ojson j = ojson::object();
  j["expansion_count"] = expansion_count;
  j["total_latency_ms"] = total_latency_ms;
  j["average_latency_ms"] = average_latency_ms;
  j["total_returned_tokens"] = total_returned_tokens;
  j["average_returned_tokens"] = average_returned_tokens;
  j["updated_at"] = json_or_null(updated_at);
  return j;
}

}  // namespace mnera
