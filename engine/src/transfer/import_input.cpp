#include "transfer/import_input.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <utility>

#include "common/ids.h"
#include "common/json_input.h"
#include "common/secrets.h"
#include "common/time_iso.h"
#include "common/validation.h"
#include "transfer/envelope.h"
#include "vectors/vector_store.h"

namespace mnera {
namespace {

using ojson = nlohmann::ordered_json;

// Longest error text kept: a parser's message may quote a whole token of the line.
constexpr std::size_t MAX_ERROR_TEXT = 1024;

using VectorEntry = std::pair<std::string, std::vector<float>>;

// The component of a vector that the JSON parser would give for a number token: only tokens of
// JSON's number grammar, only values within the double range, and integers of at most 15 digits
// (the parser keeps longer ones as 64-bit integers, rounded differently); nullopt otherwise.
std::optional<double> plain_number(std::string_view token) {
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t start = i;
    while (i < token.size() && token[i] >= '0' && token[i] <= '9') ++i;
    return i - start;
  };
  if (i < token.size() && token[i] == '-') ++i;
  std::size_t whole = digits();
  if (whole == 0 || (whole > 1 && token[i - whole] == '0')) return std::nullopt;
  bool integer = true;
  if (i < token.size() && token[i] == '.') {
    ++i;
    if (digits() == 0) return std::nullopt;
    integer = false;
  }
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) ++i;
    if (digits() == 0) return std::nullopt;
    integer = false;
  }
  if (i != token.size() || (integer && whole > 15)) return std::nullopt;
  if (integer) {  // the parser's integer, then its conversion ("-0" is 0)
    long long whole_value = 0;
    auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), whole_value);
    if (error != std::errc() || end != token.data() + token.size()) return std::nullopt;
    return static_cast<double>(whole_value);
  }
  double value = 0;
  auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
  if (error != std::errc() || end != token.data() + token.size()) return std::nullopt;
  return value;
}

// A vector line exactly as the exporter writes it ({"memory_id": "<id>", "vector": [n, n, ...]}
// with an id free of escapes), read without the JSON parser: the same entry the parser would
// give. Nullopt for anything else, which goes to the parser.
std::optional<VectorEntry> canonical_vector_line(std::string_view line) {
  constexpr std::string_view head = "{\"memory_id\": \"";
  constexpr std::string_view middle = "\", \"vector\": [";
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  if (!line.starts_with(head) || !line.ends_with("]}")) return std::nullopt;
  line.remove_prefix(head.size());
  line.remove_suffix(2);
  std::size_t quote = line.find('"');
  if (quote == std::string_view::npos) return std::nullopt;
  std::string_view id = line.substr(0, quote);
  for (char c : id) {
    if (c == '\\' || static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
  }
  line.remove_prefix(quote);
  if (!line.starts_with(middle)) return std::nullopt;
  line.remove_prefix(middle.size());
  VectorEntry entry{std::string(id), {}};
  entry.second.reserve(EMBED_DIMS);
  while (!line.empty()) {
    std::size_t comma = line.find(", ");
    std::string_view token = line.substr(0, comma);
    auto value = plain_number(token);
    if (!value) return std::nullopt;
    entry.second.push_back(static_cast<float>(*value));
    if (comma == std::string_view::npos) break;
    line.remove_prefix(comma + 2);
    if (line.empty()) return std::nullopt;
  }
  return entry;
}

// A vector line's id and components, or the reason it has none.
ParsedLine<VectorEntry> parse_vector_line(std::string_view line) {
  std::vector<float> vector;
  if (auto entry = canonical_vector_line(line)) {
    for (float value : entry->second) {
      if (!std::isfinite(value)) return std::string("'vector' holds a number beyond the float range");
    }
    return std::move(*entry);
  }
  auto parsed = parse_object_line(line);
  if (auto* error = std::get_if<std::string>(&parsed)) return std::move(*error);
  const ojson& object = std::get<ojson>(parsed);
  auto id = object.find("memory_id");
  auto list = object.find("vector");
  if (id == object.end() || !id->is_string()) return std::string("'memory_id' must be a text");
  if (list == object.end() || !list->is_array()) return std::string("'vector' must be a list of numbers");
  vector.reserve(list->size());
  for (const auto& component : *list) {
    if (!component.is_number()) return std::string("'vector' must be a list of numbers");
    auto value = static_cast<float>(component.get<double>());
    // 1e39 is a double but no float: stored, it would be infinity, and no search or export can use it.
    if (!std::isfinite(value)) return std::string("'vector' holds a number beyond the float range");
    vector.push_back(value);
  }
  return std::make_pair(id->get<std::string>(), std::move(vector));
}

// Rough bytes one held vector costs beside its components: the map node, its id and the vector's
// own header.
constexpr std::uint64_t HELD_VECTOR_OVERHEAD = 128;
// Bytes of a vector's memory id as an exporter writes it (a UUID), for the measure before reading.
constexpr std::uint64_t VECTOR_ID_BYTES = 64;
// Bytes a parsed JSON value costs while its tree is held.
constexpr std::uint64_t JSON_VALUE_BYTES = 64;
// Copies of a record line held while its batch is parsed and written, beside the line itself: the
// parser's two buffers of the text being read, each up to twice its length as they grow, the
// parse tree's text, the record, and its copy among the batch's writes (the store's copy of a row
// takes the room of the first two once the parse is done).
constexpr std::uint64_t RECORD_LINE_COPIES = 6;
// Bytes a reader of a spooled member reads from its file at once.
constexpr std::size_t SPOOL_BLOCK_BYTES = 1u << 20;

std::uint64_t vector_cost(std::size_t id_bytes, std::size_t components) {
  return id_bytes + components * sizeof(float) + HELD_VECTOR_OVERHEAD;
}

// Spools the record members as the survey reads them, so that the import reads their lines back
// without decompressing the archive a second time and without holding a member whole. Parses the
// vectors member in the same reading and spools each entry (its id's length and bytes, its
// component count and components) to a file, for the import to read back. Only the vector line
// being read is held, and no more of it than a vector line may be. A later member of a name
// replaces the earlier one. Once the vector entries would cost more than `max_held` bytes to hold,
// no more are spooled (the import is refused).
class SurveySink : public MemberSink {
 public:
  SurveySink(ImportPlan& plan, std::uint64_t max_held)
      : plan_(plan), spool_(*plan.vectors), errors_(*plan.vector_errors), max_held_(max_held) {}

  void begin_member(std::string_view name) override {
    record_ = nullptr;
    if (name == MEMORIES_MEMBER) record_ = plan_.memories.spool.get();
    if (name == PROJECTS_MEMBER) record_ = plan_.projects.spool.get();
    if (name == AUDIT_RUNS_MEMBER) record_ = plan_.audit_runs.spool.get();
    if (record_) record_->clear();
    vectors_ = name == VECTORS_MEMBER;
    if (vectors_) {
      spool_.clear();
      errors_.clear();
      cost_ = 0;
      line_.clear();
      line_bytes_ = 0;
    }
  }

  void member_data(std::string_view bytes) override {
    if (record_) record_->append(bytes);
    if (vectors_) take_vector_bytes(bytes);
  }

  void end_member() override {
    if (vectors_) finish_vector_line();
    vectors_ = false;
    record_ = nullptr;
  }

  bool overflowed() const { return cost_ > max_held_; }

 private:
  // Splits the member into lines as it arrives.
  void take_vector_bytes(std::string_view bytes) {
    LineBreakFinder breaks(bytes);
    for (std::size_t at = 0; at < bytes.size();) {
      std::size_t end = breaks.next(at);
      std::string_view piece = bytes.substr(at, end == std::string_view::npos ? end : end - at);
      line_bytes_ += piece.size();
      if (line_.size() + piece.size() <= MAX_VECTOR_LINE_BYTES) line_.append(piece);
      if (end == std::string_view::npos) return;
      finish_vector_line();
      at = end + 1;
    }
  }

  void finish_vector_line() {
    if (line_bytes_ > MAX_VECTOR_LINE_BYTES) {
      errors_.add("vector parse error: line of " + std::to_string(line_bytes_) + " bytes is longer than the " +
                  std::to_string(MAX_VECTOR_LINE_BYTES) + " bytes a vector line may hold");
    } else if (!overflowed() && MemberLineReader(line_).next()) {
      auto parsed = parse_vector_line(line_);
      if (auto* error = std::get_if<std::string>(&parsed)) {
        errors_.add("vector parse error: " + *error);
      } else {
        const auto& [id, vector] = std::get<VectorEntry>(parsed);
        cost_ += vector_cost(id.size(), vector.size());
        if (!overflowed()) {
          const auto id_bytes = static_cast<std::uint32_t>(id.size());
          const auto components = static_cast<std::uint32_t>(vector.size());
          spool_.append(std::string_view(reinterpret_cast<const char*>(&id_bytes), sizeof id_bytes));
          spool_.append(id);
          spool_.append(std::string_view(reinterpret_cast<const char*>(&components), sizeof components));
          spool_.append(std::string_view(reinterpret_cast<const char*>(vector.data()), vector.size() * sizeof(float)));
        }
      }
    }
    line_.clear();
    line_bytes_ = 0;
  }

  ImportPlan& plan_;
  MemberSpool& spool_;
  ImportErrorList& errors_;
  const std::uint64_t max_held_;
  MemberSpool* record_ = nullptr;  // the spool of the record member being read
  bool vectors_ = false;
  std::uint64_t cost_ = 0;  // of holding the entries spooled so far
  std::string line_;
  std::uint64_t line_bytes_ = 0;  // of the vector line being read, held or not
};

// Reads back the vectors the survey spooled into an import's input, refusing to hold more than
// `max_held` bytes.
class VectorReader {
 public:
  VectorReader(ImportInput& input, std::uint64_t max_held, const StopCheck& stopping)
      : input_(input), max_held_(max_held), stopping_(stopping) {}

  // Reads back the entries the survey spooled, each counted before it is held; a later entry for
  // an id wins.
  void take_vectors(MemberSpool& spool) {
    std::string pending;
    std::size_t at = 0;
    spool.read_back([&](std::string_view chunk) {
      if (stopping_ && stopping_()) throw TransferStopped();
      pending.erase(0, at);
      at = 0;
      pending.append(chunk);
      for (;;) {
        std::uint32_t id_bytes = 0, components = 0;
        if (pending.size() - at < sizeof id_bytes) break;
        std::memcpy(&id_bytes, pending.data() + at, sizeof id_bytes);
        const std::size_t head = sizeof id_bytes + id_bytes + sizeof components;
        if (pending.size() - at < head) break;
        std::memcpy(&components, pending.data() + at + head - sizeof components, sizeof components);
        const std::size_t entry = head + std::size_t{components} * sizeof(float);
        if (pending.size() - at < entry) break;
        hold(vector_cost(id_bytes, components));
        std::string id(pending.data() + at + sizeof id_bytes, id_bytes);
        std::vector<float> vector(components);
        std::memcpy(vector.data(), pending.data() + at + head, std::size_t{components} * sizeof(float));
        auto [slot, fresh] = input_.vectors.try_emplace(std::move(id));
        if (!fresh) release(vector_cost(slot->first.size(), slot->second.size()));  // a later line for the id wins
        slot->second = std::move(vector);
        at += entry;
      }
    });
  }

 private:
  void hold(std::uint64_t bytes) {
    held_ += bytes;
    if (held_ > max_held_) {
      throw ArchiveError("archive holds more than " + std::to_string(max_held_) + " bytes to import at once");
    }
    input_.hold.hold(bytes);
  }
  void release(std::uint64_t bytes) {
    bytes = std::min(held_, bytes);
    held_ -= bytes;
    input_.hold.release(bytes);
  }

  ImportInput& input_;
  const std::uint64_t max_held_;
  const StopCheck& stopping_;
  std::uint64_t held_ = 0;
};

const MemberMeasure& measure_of(const ArchiveSummary& summary, std::string_view member) {
  static const MemberMeasure absent;
  auto found = summary.measures.find(member);
  return found == summary.measures.end() ? absent : found->second;
}

}  // namespace

ImportErrorList::ImportErrorList(std::size_t max_listed) : max_listed_(max_listed) {}

void ImportErrorList::add(std::string text) {
  if (listed_.size() >= max_listed_) {
    ++unlisted_;
    return;
  }
  if (text.size() > MAX_ERROR_TEXT) {
    std::size_t cut = MAX_ERROR_TEXT;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // whole characters
    text.resize(cut);
    text += "...";
  }
  listed_.push_back(std::move(text));
}

void ImportErrorList::take(ImportErrorList&& other) {
  for (std::string& text : other.listed_) add(std::move(text));
  unlisted_ += other.unlisted_;
  other.clear();
}

void ImportErrorList::clear() {
  listed_.clear();
  unlisted_ = 0;
}

std::size_t ImportErrorList::room() const { return max_listed_ - std::min(max_listed_, listed_.size()); }

std::vector<std::string> ImportErrorList::finish() {
  if (unlisted_ > 0) listed_.push_back(std::to_string(unlisted_) + " further errors not listed");
  return std::move(listed_);
}

ParsedLine<ojson> parse_object_line(std::string_view line) {
  try {
    ojson value = parse_json_input(line);
    if (!value.is_object()) return std::string("line is not a JSON object");
    return value;
  } catch (const ojson::parse_error& e) {
    return std::string(e.what());
  } catch (const JsonInputError& e) {
    return std::string(e.what());
  }
}

bool is_redacted(const StoredMemoryRecord& memory) {
  return memory.content.find(REDACTION_MARKER) != std::string::npos;
}

void settle_unchecked_hash(StoredMemoryRecord& memory,
                           const std::unordered_map<std::string, StoredMemoryRecord>& held) {
  if (!is_redacted(memory)) return;
  auto same = held.find(memory.content_hash);
  if (same != held.end() && same->second.content == memory.content) return;
  memory.content_hash = sha256_hex(memory.content);
}

ParsedLine<StoredMemoryRecord> parse_memory_line(std::string_view line) {
  auto parsed = parse_object_line(line);
  if (auto* error = std::get_if<std::string>(&parsed)) return std::move(*error);
  try {
    ObjectReader reader(std::get<ojson>(parsed), "StoredMemoryRecord");
    StoredMemoryRecord memory = StoredMemoryRecord::read(reader);
    // The stores keep these as times: a text that is none would fail its write, after the lines
    // before it in its batch were written.
    for (const char* key : {"created_at", "updated_at", "last_accessed_at"}) {
      const ojson* value = reader.get(key);
      if (value == nullptr || !value->is_string() || try_parse_iso(value->get_ref<const std::string&>())) continue;
      reader.fail(key, "datetime_from_date_parsing", "Input should be a valid datetime or date in ISO 8601 form",
                  *value);
    }
    reader.finish();
    // A hash that is not the content's would let the line take the place of another text: a
    // later remember of that text would be answered as a duplicate of this memory. A redacted
    // memory may carry the hash of its text from before redaction; settle_unchecked_hash decides.
    if (!is_redacted(memory) && sha256_hex(memory.content) != memory.content_hash) {
      return std::string("content_hash is not the SHA-256 of the content");
    }
    return memory;
  } catch (const ValidationError& e) {
    return std::string(e.what());
  }
}

void ImportHold::hold(std::uint64_t bytes) {
  held_ += bytes;
  if (held_ > share_.bytes()) share_.grow(held_ - share_.bytes());
}

void ImportHold::release(std::uint64_t bytes) { held_ -= std::min(held_, bytes); }

std::optional<std::string> refused_line(std::string_view line, std::uint64_t length, const ImportLimits& limits,
                                        std::size_t& values) {
  values = 0;
  if (length > limits.max_line_bytes || line.size() > limits.max_line_bytes) {
    return "line of " + std::to_string(std::max<std::uint64_t>(length, line.size())) + " bytes is longer than the " +
           std::to_string(limits.max_line_bytes) + " bytes a record line may hold";
  }
  try {
    values = json_value_count(line);
  } catch (const std::exception&) {
    return std::nullopt;  // not JSON: the line's parse reports it with the parser's reason
  }
  if (values > limits.max_line_values) {
    return "line would make " + std::to_string(values) + " JSON values, more than the " +
           std::to_string(limits.max_line_values) + " a record line may hold";
  }
  return std::nullopt;
}

std::uint64_t record_line_cost(std::size_t line_bytes, std::size_t values) {
  return (RECORD_LINE_COPIES + 1) * line_bytes + JSON_VALUE_BYTES * values;
}

ImportPlan plan_import(std::string_view source, std::optional<std::string> passphrase, const ImportLimits& limits,
                       const StopCheck& stopping, const std::filesystem::path& spool_folder) {
  ImportPlan plan;
  plan.plain_share = ByteBudget::Share(limits.budget);
  {
    WipeOnExit wipe_passphrase{passphrase};
    plan.enveloped = is_enveloped(source);
    // A deciphered archive is a second copy of the upload until its members are read.
    if (plan.enveloped) {
      plan.plain_share.grow(source.size());
      plan.plain = decrypt_envelope(source, passphrase);
    }
  }
  auto each_block = [&stopping] {
    if (stopping && stopping()) throw TransferStopped();
  };
  const std::filesystem::path folder = spool_folder.empty() ? std::filesystem::temp_directory_path() : spool_folder;
  plan.vectors = std::make_unique<MemberSpool>(folder, "import-vectors", false);
  for (SpooledMember* member : {&plan.memories, &plan.projects, &plan.audit_runs}) {
    member->spool = std::make_unique<MemberSpool>(folder, "import-records", false);
  }
  plan.vector_errors = std::make_unique<ImportErrorList>(limits.max_listed_errors);
  SurveySink sink(plan, limits.max_held_bytes);
  ArchiveSummary summary = summarize_plain_archive(plan.archive(source), limits.max_unpacked_bytes, each_block, &sink);
  // Every member is spooled or parsed: the deciphered copy is no longer needed.
  std::string().swap(plan.plain);
  plan.plain_share = ByteBudget::Share();
  if (!summary.manifest) throw ArchiveError("archive missing manifest.json");
  ojson manifest_json;
  try {
    manifest_json = parse_json_input(*summary.manifest);
  } catch (const ojson::parse_error& e) {
    throw ArchiveError(std::string("manifest.json is not JSON: ") + e.what());
  } catch (const JsonInputError& e) {
    throw ArchiveError(std::string("manifest.json is not JSON: ") + e.what());
  }
  Manifest::from_json(manifest_json);
  verify_checksums(summary.checksums.value_or(""), summary.digests, /*with_vectors=*/true);

  std::uint64_t longest_record_line = 0;
  std::uint64_t record_bytes = 0;
  std::uint64_t reader_bytes = 0;  // one member's lines are read at a time
  const std::pair<std::string_view, SpooledMember*> records[] = {
      {MEMORIES_MEMBER, &plan.memories}, {PROJECTS_MEMBER, &plan.projects}, {AUDIT_RUNS_MEMBER, &plan.audit_runs}};
  for (const auto& [name, member] : records) {
    const MemberMeasure& m = measure_of(summary, name);
    member->longest_line = std::min<std::uint64_t>(m.longest_line, limits.max_line_bytes + 1);
    record_bytes += m.bytes;
    longest_record_line = std::max(longest_record_line, std::min<std::uint64_t>(m.longest_line, limits.max_line_bytes));
    reader_bytes = std::max(reader_bytes, SpoolLineReader::held_bytes(*member, limits.max_line_bytes));
  }
  plan.member_bytes += reader_bytes;
  const MemberMeasure& vectors = measure_of(summary, VECTORS_MEMBER);
  plan.member_bytes += sizeof(float) * (vectors.commas + vectors.lines) +
                       (HELD_VECTOR_OVERHEAD + VECTOR_ID_BYTES) * vectors.lines +
                       std::min<std::uint64_t>(vectors.longest_line, MAX_VECTOR_LINE_BYTES);
  if (plan.member_bytes > limits.max_held_bytes || sink.overflowed()) {
    throw ArchiveError("archive holds more than " + std::to_string(limits.max_held_bytes) + " bytes to import at once");
  }
  // A batch ends once it has cost IMPORT_BATCH_BYTES, so it holds at most that and one more line;
  // a line as an exporter writes it makes about a value per 64 bytes or fewer.
  plan.batch_bytes = std::min(IMPORT_BATCH_BYTES + record_line_cost(longest_record_line, longest_record_line / 64),
                              record_line_cost(record_bytes, record_bytes / 32));
  return plan;
}

ImportInput read_import(ImportPlan& plan, ByteBudget::Share reserved, const ImportLimits& limits,
                        const StopCheck& stopping, ImportErrorList& vector_errors) {
  ImportInput input{ImportHold(std::move(reserved))};
  // The readers of the record members, one at a time.
  std::uint64_t reader_bytes = 0;
  for (const SpooledMember* member : {&plan.memories, &plan.projects, &plan.audit_runs}) {
    reader_bytes = std::max(reader_bytes, SpoolLineReader::held_bytes(*member, limits.max_line_bytes));
  }
  input.hold.hold(reader_bytes);
  input.memories = std::move(plan.memories);
  input.projects = std::move(plan.projects);
  input.audit_runs = std::move(plan.audit_runs);
  if (plan.vector_errors) vector_errors.take(std::move(*plan.vector_errors));
  VectorReader reader(input, limits.max_held_bytes, stopping);
  if (plan.vectors) reader.take_vectors(*plan.vectors);
  return input;
}

SpoolLineReader::SpoolLineReader(SpooledMember& member, std::size_t max_line)
    : spool_(member.spool.get()), max_line_(max_line) {
  line_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(member.longest_line, max_line_ + 1)));
}

std::uint64_t SpoolLineReader::held_bytes(const SpooledMember& member, std::size_t max_line) {
  if (!member.spool || member.spool->size() == 0) return 0;
  return SPOOL_BLOCK_BYTES + std::min<std::uint64_t>(member.longest_line, max_line + std::uint64_t{1});
}

bool SpoolLineReader::refill() {
  if (!spool_) return false;
  block_.resize(SPOOL_BLOCK_BYTES);
  const std::size_t read = spool_->read_at(file_at_, block_.data(), block_.size());
  block_.resize(read);
  block_at_ = 0;
  file_at_ += read;
  return read > 0;
}

std::optional<std::string_view> SpoolLineReader::next() {
  for (;;) {
    line_.clear();
    length_ = 0;
    bool ended = false;  // by a line break, not the end of the member
    while (!ended) {
      if (block_at_ == block_.size() && !refill()) break;
      std::string_view rest(block_.data() + block_at_, block_.size() - block_at_);
      if (skip_newline_) {
        skip_newline_ = false;
        if (rest.front() == '\n') {
          ++block_at_;
          continue;
        }
      }
      // The first "\n", then the first "\r" before it: a line ends at either.
      const void* newline = std::memchr(rest.data(), '\n', rest.size());
      std::size_t end =
          newline ? static_cast<std::size_t>(static_cast<const char*>(newline) - rest.data()) : rest.size();
      if (const void* cr = std::memchr(rest.data(), '\r', end)) {
        end = static_cast<std::size_t>(static_cast<const char*>(cr) - rest.data());
      }
      const std::string_view piece = rest.substr(0, end);
      length_ += piece.size();
      if (line_.size() <= max_line_) line_.append(piece.substr(0, max_line_ + 1 - line_.size()));
      if (end == rest.size()) {
        block_at_ = block_.size();
        continue;
      }
      block_at_ += end + 1;
      skip_newline_ = rest[end] == '\r';
      ended = true;
    }
    // A line cut short is answered whatever its first bytes are: its length refuses it.
    if (length_ > line_.size() || MemberLineReader(line_).next()) return std::string_view(line_);
    if (!ended) return std::nullopt;
  }
}

}  // namespace mnera
