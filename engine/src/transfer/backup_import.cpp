#include "transfer/backup_service.h"

#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cmath>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>

#include "common/ids.h"
#include "common/json_input.h"
#include "common/nul_text.h"
#include "common/secrets.h"
#include "common/validation.h"
#include "store/memory_store.h"
#include "transfer/archive_format.h"
#include "transfer/envelope.h"
#include "vectors/memory_with_vector.h"
#include "vectors/vector_payload.h"
#include "vectors/vector_store.h"

namespace mnera {
namespace {

using ojson = nlohmann::ordered_json;

// One line of a member: its parsed value, or the parser's message.
template <class T>
using Parsed = std::variant<T, std::string>;

// Longest error text kept: a parser's message may quote a whole token of the line.
constexpr std::size_t MAX_ERROR_TEXT = 1024;

// The errors of one import: the first `max_listed` kept in order (each cut to MAX_ERROR_TEXT
// bytes), the rest only counted, so that an archive of millions of bad lines holds and answers
// a bounded list.
class ErrorList {
 public:
  explicit ErrorList(std::size_t max_listed) : max_listed_(max_listed) {}
  void add(std::string text) {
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
  void clear() {
    listed_.clear();
    unlisted_ = 0;
  }
  // How many more errors would be listed; those after them need no text.
  std::size_t room() const { return max_listed_ - std::min(max_listed_, listed_.size()); }
  // The listed errors, and one more entry that counts those left out.
  std::vector<std::string> finish() {
    if (unlisted_ > 0) listed_.push_back(std::to_string(unlisted_) + " further errors not listed");
    return std::move(listed_);
  }

 private:
  const std::size_t max_listed_;
  std::vector<std::string> listed_;
  std::uint64_t unlisted_ = 0;
};

// A JSON object line, or the reason it is none.
Parsed<ojson> parse_object(std::string_view line) {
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
Parsed<VectorEntry> parse_vector_line(std::string_view line) {
  std::vector<float> vector;
  if (auto entry = canonical_vector_line(line)) {
    for (float value : entry->second) {
      if (!std::isfinite(value)) return std::string("'vector' holds a number beyond the float range");
    }
    return std::move(*entry);
  }
  auto parsed = parse_object(line);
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

// Whether the memory's text holds the redaction marker.
bool redacted(const StoredMemoryRecord& memory) {
  return memory.content.find(REDACTION_MARKER) != std::string::npos;
}

// A redacted memory's hash, which no importer can check against its text: it stands only where a
// stored memory holds this very text under it (the same memory, archived and imported again);
// otherwise the memory takes the hash of its own text. `held` maps hashes to stored memories and
// holds the text's own hash too.
void settle_unchecked_hash(StoredMemoryRecord& memory,
                           const std::unordered_map<std::string, StoredMemoryRecord>& held) {
  if (!redacted(memory)) return;
  auto same = held.find(memory.content_hash);
  if (same != held.end() && same->second.content == memory.content) return;
  memory.content_hash = sha256_hex(memory.content);
}

Parsed<StoredMemoryRecord> parse_memory_line(std::string_view line) {
  auto parsed = parse_object(line);
  if (auto* error = std::get_if<std::string>(&parsed)) return std::move(*error);
  try {
    StoredMemoryRecord memory = StoredMemoryRecord::from_json(std::get<ojson>(parsed));
    // A hash that is not the content's would let the line take the place of another text: a
    // later remember of that text would be answered as a duplicate of this memory. A redacted
    // memory may carry the hash of its text from before redaction; settle_unchecked_hash decides.
    if (!redacted(memory) && sha256_hex(memory.content) != memory.content_hash) {
      return std::string("content_hash is not the SHA-256 of the content");
    }
    return memory;
  } catch (const ValidationError& e) {
    return std::string(e.what());
  }
}

// Rough bytes one held vector costs beside its components: the map node, its id and the vector's
// own header.
constexpr std::uint64_t HELD_VECTOR_OVERHEAD = 128;

// What an import holds once the archive is read: the three record members as text (their lines
// are parsed one batch at a time later), the vectors parsed into floats, the manifest and the
// checksum file, and the digest of every member. The vectors member is parsed while it streams
// by, so its text is never held.
struct ImportInput {
  ByteBudget::Share share;  // what is held here, taken from the process's budget
  std::optional<std::string> manifest;
  std::optional<std::string> checksums;
  MemberDigests digests;
  std::string memories, projects, audit_runs;
  std::unordered_map<std::string, std::vector<float>> vectors;
};

// Receives the archive's members for an import and refuses to hold more than `max_held` bytes.
class ImportSink : public MemberSink {
 public:
  ImportSink(ImportInput& input, ErrorList& vector_errors, std::uint64_t max_held, const StopCheck& stopping)
      : input_(input), vector_errors_(vector_errors), max_held_(max_held), stopping_(stopping) {}

  void begin_member(std::string_view name) override {
    known_ = is_format_member(name);
    name_ = std::string(name);
    text_ = nullptr;
    vectors_ = name == VECTORS_MEMBER;
    if (name == MANIFEST_MEMBER) text_ = &input_.manifest.emplace(std::move(input_.manifest).value_or(""));
    if (name == CHECKSUMS_MEMBER) text_ = &input_.checksums.emplace(std::move(input_.checksums).value_or(""));
    if (name == MEMORIES_MEMBER) text_ = &input_.memories;
    if (name == PROJECTS_MEMBER) text_ = &input_.projects;
    if (name == AUDIT_RUNS_MEMBER) text_ = &input_.audit_runs;
    if (text_) {
      // A later member of the same name replaces the earlier one.
      release(text_->size());
      text_->clear();
    }
    if (vectors_) {
      for (const auto& [id, vector] : input_.vectors) release(vector_cost(id, vector));
      input_.vectors.clear();
      vector_errors_.clear();
      line_.clear();
    }
  }

  void member_data(std::string_view bytes) override {
    if (stopping_ && stopping_()) throw TransferStopped();
    if (!known_) return;
    digest_.update(bytes);
    if (text_) {
      hold(bytes.size());
      text_->append(bytes);
    } else if (vectors_) {
      take_vector_bytes(bytes);
    }
  }

  void end_member() override {
    if (vectors_) finish_vector_line();
    if (known_) input_.digests[name_] = digest_.hex();
  }

 private:
  static std::uint64_t vector_cost(const std::string& id, const std::vector<float>& vector) {
    return id.size() + vector.size() * sizeof(float) + HELD_VECTOR_OVERHEAD;
  }
  void hold(std::uint64_t bytes) {
    held_ += bytes;
    if (held_ > max_held_) {
      throw ArchiveError("archive holds more than " + std::to_string(max_held_) + " bytes to import at once");
    }
    input_.share.grow(bytes);
  }
  void release(std::uint64_t bytes) {
    bytes = std::min(held_, bytes);
    held_ -= bytes;
    input_.share.shrink(bytes);
  }

  // Splits the vectors member into lines as it arrives; only the line being read is held as text.
  void take_vector_bytes(std::string_view bytes) {
    while (!bytes.empty()) {
      std::size_t end = bytes.find_first_of("\r\n");
      std::string_view piece = bytes.substr(0, end);
      hold(piece.size());
      line_.append(piece);
      if (end == std::string_view::npos) return;
      finish_vector_line();
      bytes.remove_prefix(end + 1);
    }
  }

  void finish_vector_line() {
    release(line_.size());
    if (!blank_line(line_)) {
      auto parsed = parse_vector_line(line_);
      if (auto* error = std::get_if<std::string>(&parsed)) {
        vector_errors_.add("vector parse error: " + *error);
      } else {
        auto& [id, vector] = std::get<VectorEntry>(parsed);
        hold(vector_cost(id, vector));
        auto [slot, fresh] = input_.vectors.try_emplace(std::move(id));
        if (!fresh) release(vector_cost(slot->first, slot->second));  // a later line for the id wins
        slot->second = std::move(vector);
      }
    }
    line_.clear();
  }

  static bool blank_line(std::string_view line) { return !MemberLineReader(line).next(); }

  ImportInput& input_;
  ErrorList& vector_errors_;
  const std::uint64_t max_held_;
  const StopCheck& stopping_;
  std::uint64_t held_ = 0;
  bool known_ = false;  // a member of the format: the others are neither held nor digested
  std::string name_;
  std::string* text_ = nullptr;
  bool vectors_ = false;
  std::string line_;
  Sha256Stream digest_;
};

// Opens and checks the archive, holding what the import needs of it: the refusals before
// anything is written.
ImportInput read_import(std::string_view source, std::optional<std::string> passphrase, const ImportLimits& limits,
                        const StopCheck& stopping, ErrorList& vector_errors) {
  ImportInput input{ByteBudget::Share(limits.budget)};
  ImportSink sink(input, vector_errors, limits.max_held_bytes, stopping);
  {
    WipeOnExit wipe_passphrase{passphrase};
    // A deciphered archive is a second copy of the upload while it is unpacked.
    ByteBudget::Share plain_share(limits.budget);
    if (is_enveloped(source)) plain_share.grow(source.size());
    std::string plain;
    stream_archive(plain_archive(source, passphrase, plain), sink, limits.max_unpacked_bytes);
  }
  if (!input.manifest) throw ArchiveError("archive missing manifest.json");
  ojson manifest_json;
  try {
    manifest_json = parse_json_input(*input.manifest);
  } catch (const ojson::parse_error& e) {
    throw ArchiveError(std::string("manifest.json is not JSON: ") + e.what());
  } catch (const JsonInputError& e) {
    throw ArchiveError(std::string("manifest.json is not JSON: ") + e.what());
  }
  Manifest::from_json(manifest_json);
  verify_checksums(input.checksums.value_or(""), input.digests, /*with_vectors=*/true);
  return input;
}

// Turns each line holding a text that `store` cannot keep (U+0000 in server mode) into that line's
// error, naming the member, so that it is reported like a line that does not parse.
template <class T>
void refuse_unstorable_texts(std::vector<Parsed<T>>& lines, const MemoryStore& store) {
  if (store.keeps_nul_text()) return;
  for (auto& parsed : lines) {
    const T* value = std::get_if<T>(&parsed);
    if (!value) continue;
    FieldErrorList errors;
    if constexpr (std::is_same_v<T, ojson>) {
      errors = nul_text_errors(*value);
    } else {
      errors = nul_text_errors(value->to_json());
    }
    if (!errors.empty()) parsed = std::string(ValidationError(std::move(errors)).what());
  }
}

// The text `id` of a project or audit-run line; a line without one ends the import.
std::string line_id(const ojson& line, std::string_view kind) {
  auto id = line.find("id");
  if (id == line.end() || !id->is_string()) throw ArchiveError(std::string(kind) + " line without a text 'id'");
  return id->get<std::string>();
}

// A line that lacks what its store write needs ends the import (an error of the import, not of
// the request).
void finish_line(ObjectReader& r) {
  try {
    r.finish();
  } catch (const ValidationError& e) {
    throw ArchiveError(e.what());
  }
}

ProjectRecord project_of(const ojson& line) {
  ObjectReader r(line, "ProjectRecord");
  ProjectRecord project;
  project.id = r.required_string("id");
  project.name = r.required_string("name");
  project.path = r.optional_string("path");
  finish_line(r);
  return project;
}

AuditRunRecord audit_run_of(const ojson& line) {
  ObjectReader r(line, "AuditRunRecord");
  AuditRunRecord run;
  run.id = r.required_string("id");
  run.scope = r.required_string("scope");
  run.project_id = r.optional_string("project_id");
  run.findings = r.required_value("findings");
  run.memories_analyzed = r.required_int("memories_analyzed");
  run.suppressed_count = r.required_int("suppressed_count");
  run.run_at = r.required_string("run_at");
  finish_line(r);
  return run;
}

// Lines parsed per batch: the records of one batch are held at once, their hashes looked up in
// one store call and their writes grouped into few commits.
constexpr std::size_t IMPORT_BATCH = 512;

// The reasons of the last few distinct lines of a batch that failed to parse: a member made of
// copies of a few bad lines (which compress to almost nothing) costs one parse per batch for each,
// not one per line.
class FailedLines {
 public:
  const std::string* find(std::string_view line) const {
    for (const auto& [text, reason] : lines_) {
      if (text == line) return &reason;
    }
    return nullptr;
  }
  void remember(std::string_view line, const std::string& reason) {
    if (line.size() > MAX_LINE_BYTES) return;
    if (lines_.size() == MAX_LINES) lines_.erase(lines_.begin());
    lines_.emplace_back(std::string(line), reason);
  }

 private:
  static constexpr std::size_t MAX_LINES = 8;
  static constexpr std::size_t MAX_LINE_BYTES = 256;
  std::vector<std::pair<std::string, std::string>> lines_;
};

// Parses the next batch of up to IMPORT_BATCH lines of `reader` on the blocking pool; empty at the
// end of the member. Only the first `room` failures keep their reason (the error list has no room
// for more); the others carry an empty one.
template <class T>
Task<std::vector<Parsed<T>>> next_batch(MemberLineReader& reader, Parsed<T> (*parse)(std::string_view),
                                        const StopCheck& stopping, std::size_t room) {
  auto job = [&reader, parse, &stopping, room] {
    if (stopping && stopping()) throw TransferStopped();
    std::vector<Parsed<T>> batch;
    batch.reserve(IMPORT_BATCH);
    FailedLines failed;
    std::size_t described = 0;
    while (batch.size() < IMPORT_BATCH) {
      auto line = reader.next();
      if (!line) break;
      const std::string* known = failed.find(*line);
      if (known) {
        batch.emplace_back(std::in_place_index<1>, described < room ? *known : std::string());
      } else {
        batch.push_back(parse(*line));
        auto* reason = std::get_if<std::string>(&batch.back());
        if (!reason) continue;
        failed.remember(*line, *reason);
        if (described >= room) reason->clear();
      }
      if (described < room) ++described;
    }
    return batch;
  };
  co_return co_await run_blocking(std::move(job));
}

// Project and audit-run lines: a line that `exists` (given its id and the line) is skipped, any
// other is counted as inserted and, in an apply run, stored by `save`. Parse failures are collected as
// "<kind> parse error: <message>".
template <class Exists, class Save>
Task<void> import_keyed_lines(const MemoryStore& store, std::string_view member, std::string_view kind, bool apply,
                              const StopCheck& stopping, ImportResult& result, ErrorList& errors,
                              std::int64_t ImportCounts::*counter, Exists exists, Save save) {
  MemberLineReader reader(member);
  for (;;) {
    auto batch = co_await next_batch<ojson>(reader, parse_object, stopping, errors.room());
    if (batch.empty()) break;
    refuse_unstorable_texts(batch, store);
    for (auto& parsed : batch) {
      if (auto* error = std::get_if<std::string>(&parsed)) {
        errors.add(std::string(kind) + " parse error: " + *error);
        continue;
      }
      const ojson& line = std::get<ojson>(parsed);
      if (co_await exists(line_id(line, kind), line)) {
        ++(result.skipped.*counter);
        continue;
      }
      if (apply) co_await save(line);
      ++(result.inserted.*counter);
    }
  }
}

// Runs the tasks at once on the calling loop and waits until all have ended; then rethrows the
// error of the first task in the list that failed.
Task<void> run_all(std::vector<Task<void>> tasks) {
  if (tasks.empty()) co_return;
  auto executor = co_await asio::this_coro::executor;
  struct Outcome {
    Outcome(asio::any_io_executor ex, std::size_t n) : errors(n), pending(n), done(ex) {}
    std::vector<std::exception_ptr> errors;
    std::size_t pending;
    asio::steady_timer done;  // cancelled when the last task ends
  };
  auto outcome = std::make_shared<Outcome>(executor, tasks.size());
  outcome->done.expires_at(asio::steady_timer::time_point::max());
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    asio::co_spawn(executor, std::move(tasks[i]), [outcome, i](std::exception_ptr error) {
      outcome->errors[i] = error;
      if (--outcome->pending == 0) outcome->done.cancel();
    });
  }
  if (outcome->pending > 0) {
    boost::system::error_code ignored;
    co_await outcome->done.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  for (auto& error : outcome->errors) {
    if (error) std::rethrow_exception(error);
  }
}

}  // namespace

// One memory line's writes in an apply run: the row of a memory the store lacks, and the archived
// vector for the memory that receives it.
struct BackupService::MemoryWrite {
  std::optional<StoredMemoryRecord> row;
  std::string receiver_id;
  std::optional<std::vector<float>> vector;
  ojson payload;
};

Task<void> BackupService::write_memory(MemoryWrite write) {
  if (write.row && write.vector) {
    // The write path's joint write: the vector first, so that a stop between the two leaves at
    // most an invisible vector, never a row that recall by meaning cannot find.
    co_await insert_memory_with_vector(store_, *vectors_, *write.row, std::move(write.vector), VectorRefused::fail);
    co_return;
  }
  if (write.row) co_await store_.insert_memory(std::move(*write.row));
  if (write.vector) {
    co_await vectors_->upsert_memory_embedding(write.receiver_id, std::move(*write.vector), std::move(write.payload));
  }
}

Task<std::optional<std::unordered_set<std::string>>> BackupService::held_ids(std::vector<std::string> ids) {
  std::unordered_set<std::string> held;
  if (ids.empty()) co_return held;
  try {
    for (auto& memory : co_await store_.get_memories_by_ids(std::move(ids))) held.insert(std::move(memory.id));
  } catch (const std::exception& e) {
    spdlog::warn("Import writes this batch's memories one at a time: their ids could not be looked up: {}", e.what());
    co_return std::nullopt;
  }
  co_return held;
}

Task<ImportResult> BackupService::import_(std::string_view source, ImportMode mode, ConflictPolicy,
                                          std::optional<std::string> passphrase) {
  ErrorList errors(limits_.max_listed_errors);
  auto job = [source, passphrase = std::move(passphrase), limits = limits_, this, &errors]() mutable {
    return read_import(source, std::move(passphrase), limits, stopping_, errors);
  };
  ImportInput input = co_await run_blocking(std::move(job));
  const bool apply = mode == ImportMode::apply;

  ImportResult result;
  result.mode = mode;

  // A project is held by its id or, under another id, by its name (which the server store keeps
  // unique): then the archive's project id stands for the held one in the lines that follow.
  std::unordered_map<std::string, std::string> held_project_ids;
  auto project_exists = [this, &held_project_ids](std::string id, const ojson& line) -> Task<bool> {
    if (co_await store_.get_project(id)) co_return true;
    auto name = line.find("name");
    if (name == line.end() || !name->is_string()) co_return false;
    auto named = co_await store_.get_project(name->get<std::string>());
    if (!named || named->name != name->get<std::string>()) co_return false;
    held_project_ids.emplace(std::move(id), named->id);
    co_return true;
  };
  auto held_project_id = [&held_project_ids](std::string& project_id) {
    if (auto held = held_project_ids.find(project_id); held != held_project_ids.end()) project_id = held->second;
  };
  auto save_project = [this](const ojson& line) { return store_.upsert_project(project_of(line)); };
  co_await import_keyed_lines(store_, input.projects, "project", apply, stopping_, result, errors,
                              &ImportCounts::projects, project_exists, save_project);

  std::vector<std::pair<std::string, std::string>> links;  // (memory id, superseded id)
  MemberLineReader reader(input.memories);
  for (;;) {
    auto batch = co_await next_batch<StoredMemoryRecord>(reader, parse_memory_line, stopping_, errors.room());
    if (batch.empty()) break;
    refuse_unstorable_texts(batch, store_);
    std::vector<std::string> hashes;
    for (auto& parsed : batch) {
      if (auto* memory = std::get_if<StoredMemoryRecord>(&parsed)) {
        hashes.push_back(memory->content_hash);
        if (redacted(*memory)) hashes.push_back(sha256_hex(memory->content));
      }
    }
    std::unordered_map<std::string, StoredMemoryRecord> held;
    if (!hashes.empty()) held = co_await store_.find_by_hashes(std::move(hashes));
    // A new row whose id a stored memory (of another hash) or an earlier line of the batch holds
    // fails its insert, and that error ends the import: such a row is written alone, after the
    // lines before it and before any line after it. Unknown ids: every new row is written alone.
    std::optional<std::unordered_set<std::string>> taken_ids;
    if (apply) {
      std::vector<std::string> new_ids;
      for (auto& parsed : batch) {
        auto* memory = std::get_if<StoredMemoryRecord>(&parsed);
        if (memory && !held.contains(memory->content_hash)) new_ids.push_back(memory->id);
      }
      taken_ids = co_await held_ids(std::move(new_ids));
    }

    // Decided in line order; the writes of the batch then go at once, so that they share commits.
    // A memory inserted by an earlier line of the batch is found by the later lines as a stored one
    // would be. Two writes for one memory never share a round: the later waits for the earlier.
    std::vector<MemoryWrite> writes;
    std::unordered_set<std::string> written_ids;
    auto flush = [&]() -> Task<void> {
      std::vector<Task<void>> tasks;
      for (auto& write : writes) tasks.push_back(write_memory(std::move(write)));
      writes.clear();
      written_ids.clear();
      co_await run_all(std::move(tasks));
    };
    for (auto& parsed : batch) {
      if (auto* error = std::get_if<std::string>(&parsed)) {
        errors.add("memory parse error: " + *error);
        continue;
      }
      StoredMemoryRecord& memory = std::get<StoredMemoryRecord>(parsed);
      held_project_id(memory.project_id);
      const std::string archived_id = memory.id;
      settle_unchecked_hash(memory, held);
      auto found = held.find(memory.content_hash);
      MemoryWrite write;
      const StoredMemoryRecord* receiver = nullptr;
      if (found != held.end()) {
        receiver = &found->second;
        ++result.skipped.memories;
        if (apply && receiver->id == memory.id && !receiver->supersedes && memory.supersedes) {
          links.emplace_back(memory.id, *memory.supersedes);
        }
      } else if (!apply) {
        ++result.inserted.memories;
        continue;
      } else {
        if (memory.supersedes) links.emplace_back(memory.id, *std::exchange(memory.supersedes, std::nullopt));
        write.row = memory;
        ++result.inserted.memories;
        std::string hash = memory.content_hash;
        receiver = &held.emplace(std::move(hash), std::move(memory)).first->second;
      }
      if (!apply) continue;
      auto vector = vectors_ ? input.vectors.find(archived_id) : input.vectors.end();
      if (vector != input.vectors.end()) {
        write.vector = vector->second;
        write.payload = memory_vector_payload(*receiver);
        ++result.inserted.vectors;
      }
      if (!write.row && !write.vector) continue;
      write.receiver_id = receiver->id;
      if (write.row && (!taken_ids || !taken_ids->insert(write.receiver_id).second)) {
        co_await flush();
        co_await write_memory(std::move(write));
        continue;
      }
      if (written_ids.contains(write.receiver_id)) co_await flush();
      written_ids.insert(write.receiver_id);
      writes.push_back(std::move(write));
    }
    co_await flush();
  }
  for (auto& [memory_id, superseded_id] : links) co_await store_.set_memory_supersedes(memory_id, superseded_id);

  auto run_exists = [this](std::string id, const ojson&) -> Task<bool> {
    co_return (co_await store_.get_audit_run(std::move(id))).has_value();
  };
  auto save_run = [this, &held_project_id](const ojson& line) {
    AuditRunRecord run = audit_run_of(line);
    if (run.project_id) held_project_id(*run.project_id);
    return store_.save_audit_run(std::move(run));
  };
  co_await import_keyed_lines(store_, input.audit_runs, "audit run", apply, stopping_, result, errors,
                              &ImportCounts::audit_runs, run_exists, save_run);
  result.errors = errors.finish();
  co_return result;
}

}  // namespace mnera
