#include "core/models.h"

#include <algorithm>
#include <cstdio>

#include "common/ids.h"
#include "common/time_iso.h"
#include "common/validation.h"

namespace mnera {

using ojson = nlohmann::ordered_json;

namespace {

// Reads a whole object as record T, throwing ValidationError listing every failing member.
template <class T, class J>
T read_whole(const J& j, std::string_view class_name) {
  ObjectReader reader(j, class_name);
  T value = T::read(reader);
  reader.finish();
  return value;
}

ojson optional_text(const std::optional<std::string>& value) { return value ? ojson(*value) : ojson(nullptr); }

}  // namespace

// ---- Value sets and helpers ----

bool in_value_set(std::span<const std::string_view> values, std::string_view value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}
bool is_memory_type(std::string_view value) { return in_value_set(MEMORY_TYPES, value); }
bool is_event_type(std::string_view value) { return in_value_set(EVENT_TYPES, value); }
bool is_artifact_availability(std::string_view value) { return in_value_set(ARTIFACT_AVAILABILITIES, value); }
bool is_artifact_expand_selector(std::string_view value) { return in_value_set(ARTIFACT_EXPAND_SELECTORS, value); }
bool is_audit_scope(std::string_view value) { return in_value_set(AUDIT_SCOPES, value); }
bool is_audit_category(std::string_view value) { return in_value_set(AUDIT_CATEGORIES, value); }
bool is_audit_severity(std::string_view value) { return in_value_set(AUDIT_SEVERITIES, value); }
bool is_execution_routing_decision(std::string_view value) { return in_value_set(EXECUTION_ROUTING_DECISIONS, value); }
bool is_execution_verification_mode(std::string_view value) {
  return in_value_set(EXECUTION_VERIFICATION_MODES, value);
}
bool is_execution_materialization_status(std::string_view value) {
  return in_value_set(EXECUTION_MATERIALIZATION_STATUSES, value);
}

std::string content_hash(std::string_view text) { return sha256_hex(text); }

double clamp_importance(double importance) {
  if (importance < 0.0) return 0.0;
  if (importance > 1.0) return 1.0;
  return importance;
}

std::string coerce_uuid_to_string(const UuidValue& value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < value.bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[value.bytes[i] >> 4];
    out += kHex[value.bytes[i] & 0x0f];
  }
  return out;
}

std::string coerce_datetime_to_iso(const DateTimeValue& value) {
  std::string out = format_stored(value.wall);  // "YYYY-MM-DDTHH:MM:SS.ffffff"
  if (out.size() >= 7 && out.compare(out.size() - 7, 7, ".000000") == 0) out.resize(out.size() - 7);
  if (value.utc_offset) {
    const auto total = value.utc_offset->count();
    const auto magnitude = total < 0 ? -total : total;
    char buf[8];
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", total < 0 ? '-' : '+', static_cast<int>(magnitude / 60),
                  static_cast<int>(magnitude % 60));
    out += buf;
  }
  return out;
}

// ---- StoredMemoryRecord / ScoredMemoryRecord ----

StoredMemoryRecord StoredMemoryRecord::read(ObjectReader& r) {
  StoredMemoryRecord m;
  m.id = r.required_string("id");
  m.content = r.required_string("content");
  m.content_hash = r.required_string("content_hash");
  m.memory_type = r.required_enum("memory_type", MEMORY_TYPES);
  m.importance = r.required_float("importance");
  m.source_agent = r.required_string("source_agent");
  m.source_session = r.optional_string("source_session");
  m.project_id = r.required_string("project_id");
  m.embedding_id = r.optional_string("embedding_id");
  m.supersedes = r.optional_string("supersedes");
  m.tags = r.string_list("tags");
  m.created_at = r.required_string("created_at");
  m.updated_at = r.required_string("updated_at");
  m.last_accessed_at = r.optional_string("last_accessed_at");
  m.access_count = r.int_or("access_count", 0);
  m.is_archived = r.bool_or("is_archived", false);
  return m;
}

StoredMemoryRecord StoredMemoryRecord::from_json(const nlohmann::json& j) {
  return read_whole<StoredMemoryRecord>(j, "StoredMemoryRecord");
}
StoredMemoryRecord StoredMemoryRecord::from_json(const ojson& j) {
  return read_whole<StoredMemoryRecord>(j, "StoredMemoryRecord");
}

ojson StoredMemoryRecord::to_json() const {
  ojson out = ojson::object();
  out["id"] = id;
  out["content"] = content;
  out["content_hash"] = content_hash;
  out["memory_type"] = memory_type;
  out["importance"] = importance;
  out["source_agent"] = source_agent;
  out["source_session"] = optional_text(source_session);
  out["project_id"] = project_id;
  out["embedding_id"] = optional_text(embedding_id);
  out["supersedes"] = optional_text(supersedes);
  out["tags"] = tags;
  out["created_at"] = created_at;
  out["updated_at"] = updated_at;
  out["last_accessed_at"] = optional_text(last_accessed_at);
  out["access_count"] = access_count;
  out["is_archived"] = is_archived;
  return out;
}

ScoredMemoryRecord ScoredMemoryRecord::read(ObjectReader& r) {
  ScoredMemoryRecord m;
  static_cast<StoredMemoryRecord&>(m) = StoredMemoryRecord::read(r);
  m.similarity = r.required_float("similarity");
  m.score = r.required_float("score");
  return m;
}

ScoredMemoryRecord ScoredMemoryRecord::from_json(const nlohmann::json& j) {
  return read_whole<ScoredMemoryRecord>(j, "ScoredMemoryRecord");
}
ScoredMemoryRecord ScoredMemoryRecord::from_json(const ojson& j) {
  return read_whole<ScoredMemoryRecord>(j, "ScoredMemoryRecord");
}

ojson ScoredMemoryRecord::to_json() const {
  ojson out = StoredMemoryRecord::to_json();
  out["similarity"] = similarity;
  out["score"] = score;
  return out;
}

// ---- DateRangeModel / MemoryFilterModel ----

DateRangeModel DateRangeModel::read(ObjectReader& r) {
  DateRangeModel d;
  d.from_date = r.required_string("from");
  d.to_date = r.required_string("to");
  // Both ends are compared as times later on: a text that is no ISO time fails here.
  for (const char* key : {"from", "to"}) {
    const nlohmann::ordered_json* v = r.get(key);
    if (v == nullptr || !v->is_string() || try_parse_iso(v->get_ref<const std::string&>())) continue;
    r.fail(key, "datetime_from_date_parsing", "Input should be a valid datetime or date in ISO 8601 form", *v);
  }
  return d;
}

DateRangeModel DateRangeModel::from_json(const nlohmann::json& j) {
  return read_whole<DateRangeModel>(j, "DateRangeModel");
}
DateRangeModel DateRangeModel::from_json(const ojson& j) { return read_whole<DateRangeModel>(j, "DateRangeModel"); }

ojson DateRangeModel::to_json() const {
  ojson out = ojson::object();
  out["from"] = from_date;
  out["to"] = to_date;
  return out;
}

MemoryFilterModel MemoryFilterModel::read(ObjectReader& r) {
  MemoryFilterModel f;
  f.memory_type = r.optional_enum("memory_type", MEMORY_TYPES);
  f.source_agent = r.optional_string("source_agent");
  f.project_id = r.optional_string("project_id");
  f.date_range = r.optional_object("date_range", "DateRangeModel", DateRangeModel::read);
  f.min_importance = r.optional_float("min_importance");
  f.tags = r.string_list("tags");
  f.include_archived = r.bool_or("include_archived", false);
  return f;
}

MemoryFilterModel MemoryFilterModel::from_json(const nlohmann::json& j) {
  return read_whole<MemoryFilterModel>(j, "MemoryFilterModel");
}
MemoryFilterModel MemoryFilterModel::from_json(const ojson& j) {
  return read_whole<MemoryFilterModel>(j, "MemoryFilterModel");
}

ojson MemoryFilterModel::to_json() const {
  ojson out = ojson::object();
  out["memory_type"] = optional_text(memory_type);
  out["source_agent"] = optional_text(source_agent);
  out["project_id"] = optional_text(project_id);
  out["date_range"] = date_range ? date_range->to_json() : ojson(nullptr);
  out["min_importance"] = min_importance ? ojson(*min_importance) : ojson(nullptr);
  out["tags"] = tags;
  out["include_archived"] = include_archived;
  return out;
}

// ---- MneraEventModel / IngestResult ----

MneraEventModel MneraEventModel::read(ObjectReader& r) {
  MneraEventModel e;
  e.id = r.required_string("id");
  e.source = r.required_string("source");
  e.event_type = r.required_enum("event_type", EVENT_TYPES);
  e.content = r.required_string("content");
  e.content_hash = r.required_string("content_hash");
  e.token_count = r.required_int("token_count");
  e.timestamp = r.required_string("timestamp");
  e.metadata = r.object_or_empty("metadata");
  return e;
}

MneraEventModel MneraEventModel::from_json(const nlohmann::json& j) {
  return read_whole<MneraEventModel>(j, "MneraEventModel");
}
MneraEventModel MneraEventModel::from_json(const ojson& j) { return read_whole<MneraEventModel>(j, "MneraEventModel"); }

ojson MneraEventModel::to_json() const {
  ojson out = ojson::object();
  out["id"] = id;
  out["source"] = source;
  out["event_type"] = event_type;
  out["content"] = content;
  out["content_hash"] = content_hash;
  out["token_count"] = token_count;
  out["timestamp"] = timestamp;
  out["metadata"] = metadata.is_object() ? metadata : ojson::object();
  return out;
}

IngestResult IngestResult::read(ObjectReader& r) {
  IngestResult i;
  i.memory_id = r.required_string("memory_id");
  i.duplicate = r.required_bool("duplicate");
  i.secrets_stripped = r.required_bool("secrets_stripped");
  return i;
}

IngestResult IngestResult::from_json(const nlohmann::json& j) { return read_whole<IngestResult>(j, "IngestResult"); }
IngestResult IngestResult::from_json(const ojson& j) { return read_whole<IngestResult>(j, "IngestResult"); }

ojson IngestResult::to_json() const {
  ojson out = ojson::object();
  out["memory_id"] = memory_id;
  out["duplicate"] = duplicate;
  out["secrets_stripped"] = secrets_stripped;
  return out;
}

// ---- Extraction ----

ExtractedMemoryCandidate ExtractedMemoryCandidate::read(ObjectReader& r) {
  ExtractedMemoryCandidate c;
  c.content = r.required_string("content");
  c.memory_type = r.required_enum("memory_type", MEMORY_TYPES);
  c.importance = clamp_importance(r.float_or("importance", 0.5));
  c.tags = r.string_list("tags");
  return c;
}

ExtractedMemoryCandidate ExtractedMemoryCandidate::from_json(const nlohmann::json& j) {
  return read_whole<ExtractedMemoryCandidate>(j, "ExtractedMemoryCandidate");
}
ExtractedMemoryCandidate ExtractedMemoryCandidate::from_json(const ojson& j) {
  return read_whole<ExtractedMemoryCandidate>(j, "ExtractedMemoryCandidate");
}

ojson ExtractedMemoryCandidate::to_json() const {
  ojson out = ojson::object();
  out["content"] = content;
  out["memory_type"] = memory_type;
  out["importance"] = importance;
  out["tags"] = tags;
  return out;
}

ExtractionResponse ExtractionResponse::read(ObjectReader& r) {
  ExtractionResponse x;
  x.memories = r.object_list("memories", "ExtractedMemoryCandidate", ExtractedMemoryCandidate::read);
  return x;
}

ExtractionResponse ExtractionResponse::from_json(const nlohmann::json& j) {
  return read_whole<ExtractionResponse>(j, "ExtractionResponse");
}
ExtractionResponse ExtractionResponse::from_json(const ojson& j) {
  return read_whole<ExtractionResponse>(j, "ExtractionResponse");
}

ojson ExtractionResponse::to_json() const {
  ojson list = ojson::array();
  for (const auto& m : memories) list.push_back(m.to_json());
  ojson out = ojson::object();
  out["memories"] = std::move(list);
  return out;
}

// ---- MemoryDraft ----

void fill_content_hash(MemoryDraft& draft) {
  if (draft.content_hash.empty()) draft.content_hash = content_hash(draft.content);
}

MemoryDraft MemoryDraft::make(std::string content, std::string memory_type, std::string source_agent, double importance,
                              std::vector<std::string> tags, std::optional<std::string> project_id,
                              std::string content_hash) {
  if (!is_memory_type(memory_type)) {
    const std::string expected = expected_values_text(MEMORY_TYPES);
    throw ValidationError({FieldError{"enum", ojson::array({"memory_type"}), "Input should be " + expected, memory_type,
                                      ojson{{"expected", expected}}}});
  }
  MemoryDraft d;
  d.content = std::move(content);
  d.memory_type = std::move(memory_type);
  d.source_agent = std::move(source_agent);
  d.importance = clamp_importance(importance);
  d.tags = std::move(tags);
  d.project_id = std::move(project_id);
  d.content_hash = std::move(content_hash);
  fill_content_hash(d);
  return d;
}

MemoryDraft MemoryDraft::with_project_id(std::optional<std::string> project) const {
  MemoryDraft copy = *this;
  copy.project_id = std::move(project);
  return copy;
}

MemoryDraft MemoryDraft::read(ObjectReader& r) {
  MemoryDraft d;
  d.content = r.required_string("content");
  d.memory_type = r.required_enum("memory_type", MEMORY_TYPES);
  d.source_agent = r.required_string("source_agent");
  d.importance = clamp_importance(r.float_or("importance", 0.6));
  d.tags = r.string_list("tags");
  d.project_id = r.optional_string("project_id");
  d.content_hash = r.string_or("content_hash", "");
  fill_content_hash(d);
  return d;
}

MemoryDraft MemoryDraft::from_json(const nlohmann::json& j) { return read_whole<MemoryDraft>(j, "MemoryDraft"); }
MemoryDraft MemoryDraft::from_json(const ojson& j) { return read_whole<MemoryDraft>(j, "MemoryDraft"); }

ojson MemoryDraft::to_json() const {
  ojson out = ojson::object();
  out["content"] = content;
  out["memory_type"] = memory_type;
  out["source_agent"] = source_agent;
  out["importance"] = importance;
  out["tags"] = tags;
  out["project_id"] = optional_text(project_id);
  out["content_hash"] = content_hash;
  return out;
}

}  // namespace mnera
