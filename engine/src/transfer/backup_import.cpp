#include "transfer/backup_service.h"

#include <malloc.h>
#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>

#include "common/ids.h"
#include "common/nul_text.h"
#include "common/time_iso.h"
#include "common/validation.h"
#include "store/memory_store.h"
#include "transfer/archive_format.h"
#include "transfer/import_input.h"
#include "vectors/memory_with_vector.h"
#include "vectors/vector_payload.h"
#include "vectors/vector_store.h"

namespace mnera {
namespace {

using ojson = nlohmann::ordered_json;

// Turns each line holding a text that `store` cannot keep (U+0000 in server mode) into that line's
// error, naming the member, so that it is reported like a line that does not parse.
template <class T>
void refuse_unstorable_texts(std::vector<ParsedLine<T>>& lines, const MemoryStore& store) {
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
  if (!try_parse_iso(run.run_at)) throw ArchiveError("audit run line whose run_at is not a time: " + run.id);
  return run;
}

// The bytes a batch of parsed lines is counted for in the import's hold, given back when the
// batch is done with.
class HeldBatch {
 public:
  explicit HeldBatch(ImportHold& hold) : hold_(&hold) {}
  HeldBatch(HeldBatch&& other) noexcept : hold_(other.hold_), bytes_(std::exchange(other.bytes_, 0)) {}
  HeldBatch& operator=(HeldBatch&&) = delete;
  ~HeldBatch() { hold_->release(bytes_); }
  void add(std::uint64_t bytes) {
    hold_->hold(bytes);
    bytes_ += bytes;
  }
  std::uint64_t bytes() const { return bytes_; }

 private:
  ImportHold* hold_;
  std::uint64_t bytes_ = 0;
};

// Lines parsed together: their records are held at once, their hashes looked up in one store
// call and their writes grouped into few commits.
template <class T>
struct Batch {
  std::vector<ParsedLine<T>> lines;
  HeldBatch held;
};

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

// Parses the next batch of `reader` on the blocking pool: up to IMPORT_BATCH_LINES lines, ending
// early once they are counted for IMPORT_BATCH_BYTES; empty at the end of the member. A line
// beyond the limits is refused unparsed. Only the first `room` failures keep their reason (the
// error list has no room for more); the others carry an empty one.
// A line at least this long leaves enough freed pages behind to hand back (see next_batch).
constexpr std::uint64_t TRIMMED_LINE_BYTES = 1u << 20;

template <class T>
Task<Batch<T>> next_batch(SpoolLineReader& reader, ParsedLine<T> (*parse)(std::string_view), ImportHold& hold,
                          const ImportLimits& limits, const StopCheck& stopping, std::size_t room) {
  auto job = [&reader, parse, &hold, &limits, &stopping, room] {
    if (stopping && stopping()) throw TransferStopped();
    // The copies of a batch of long lines are made on one thread of the pool and given back on
    // another: the allocator keeps their pages in the arena of the thread that made them, and the
    // next batch, parsed on another thread, takes new ones. Those pages are handed back first.
    if (reader.length() >= TRIMMED_LINE_BYTES) ::malloc_trim(0);
    Batch<T> batch{{}, HeldBatch(hold)};
    batch.lines.reserve(IMPORT_BATCH_LINES);
    FailedLines failed;
    std::size_t described = 0;
    while (batch.lines.size() < IMPORT_BATCH_LINES && batch.held.bytes() < IMPORT_BATCH_BYTES) {
      auto line = reader.next();
      if (!line) break;
      const std::string* known = failed.find(*line);
      if (known) {
        batch.lines.emplace_back(std::in_place_index<1>, described < room ? *known : std::string());
      } else {
        std::size_t values = 0;
        if (auto refusal = refused_line(*line, reader.length(), limits, values)) {
          batch.lines.emplace_back(std::in_place_index<1>, std::move(*refusal));
        } else {
          batch.held.add(record_line_cost(line->size(), values));
          batch.lines.push_back(parse(*line));
        }
        auto* reason = std::get_if<std::string>(&batch.lines.back());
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
// other is checked by `check` (which throws ArchiveError for a line its write could not take),
// counted as inserted and, in an apply run, stored by `save`; a dry run counts as the apply
// would, a later line of an id it would have stored as skipped. Parse failures are collected as
// "<kind> parse error: <message>".
template <class Exists, class Check, class Save>
Task<void> import_keyed_lines(const MemoryStore& store, SpooledMember& member, std::string_view kind, bool apply,
                              ImportHold& hold, const ImportLimits& limits, const StopCheck& stopping,
                              ImportResult& result, ImportErrorList& errors, std::int64_t ImportCounts::*counter,
                              Exists exists, Check check, Save save) {
  SpoolLineReader reader(member, limits.max_line_bytes);
  for (;;) {
    auto batch = co_await next_batch<ojson>(reader, parse_object_line, hold, limits, stopping, errors.room());
    if (batch.lines.empty()) break;
    refuse_unstorable_texts(batch.lines, store);
    for (auto& parsed : batch.lines) {
      if (auto* error = std::get_if<std::string>(&parsed)) {
        errors.add(std::string(kind) + " parse error: " + *error);
        continue;
      }
      const ojson& line = std::get<ojson>(parsed);
      if (co_await exists(line_id(line, kind), line)) {
        ++(result.skipped.*counter);
        continue;
      }
      auto record = check(line);
      if (apply) co_await save(std::move(record));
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
    ++memories_stored_;
    co_return;
  }
  if (write.row) {
    co_await store_.insert_memory(std::move(*write.row));
    ++memories_stored_;
  }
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

namespace {

// A memory a dry run would have inserted in an earlier batch, as the later lines need it: found
// by its hash like a stored one, its content kept only where a redacted line compares it.
StoredMemoryRecord slim_memory(StoredMemoryRecord& memory) {
  if (is_redacted(memory)) return memory;
  // The content is left out of the copy, never copied and then cleared (which keeps its room).
  std::string content = std::exchange(memory.content, std::string());
  StoredMemoryRecord slim = memory;
  memory.content = std::move(content);
  return slim;
}

std::uint64_t held_bytes_of(const StoredMemoryRecord& memory) {
  std::uint64_t bytes = 256 + memory.id.size() + memory.content.size() + memory.content_hash.size() +
                        memory.source_agent.size() + memory.project_id.size();
  for (const auto& tag : memory.tags) bytes += tag.size() + 32;
  return bytes;
}

}  // namespace

Task<ImportResult> BackupService::import_(std::string_view source, ImportMode mode, ConflictPolicy,
                                          std::optional<std::string> passphrase) {
  ImportErrorList errors(limits_.max_listed_errors);
  auto plan_job = [source, passphrase = std::move(passphrase), this]() mutable {
    return plan_import(source, std::move(passphrase), limits_, stopping_, spool_folder_);
  };
  ImportPlan plan = co_await run_blocking(std::move(plan_job));
  // The upload is held beside what the import takes while it runs.
  ByteBudget::Share reserved =
      co_await take_import_share(limits_.budget, limits_.queue, plan.member_bytes + plan.batch_bytes,
                                 source.size() + plan.plain.size(), stopping_, limits_.client);
  auto read_job = [&plan, &reserved, this, &errors] {
    return read_import(plan, std::move(reserved), limits_, stopping_, errors);
  };
  ImportInput input = co_await run_blocking(std::move(read_job));
  plan.vectors.reset();  // the spooled vectors are read: closed, their pages need never reach the disk
  const bool apply = mode == ImportMode::apply;

  ImportResult result;
  result.mode = mode;

  // A project is held by its id or, under another id, by its name (which the server store keeps
  // unique): then the archive's project id stands for the held one in the lines that follow. A
  // dry run finds the projects it would have stored as the apply finds them stored.
  std::unordered_map<std::string, std::string> held_project_ids;
  std::unordered_map<std::string, std::string> claimed_projects;  // name -> id, of lines counted inserted
  std::unordered_set<std::string> claimed_project_ids;
  auto project_exists = [this, &held_project_ids, &claimed_projects, &claimed_project_ids](
                            std::string id, const ojson& line) -> Task<bool> {
    if (claimed_project_ids.contains(id) || claimed_projects.contains(id)) co_return true;
    if (co_await store_.get_project(id)) co_return true;
    auto name = line.find("name");
    if (name == line.end() || !name->is_string()) co_return false;
    const std::string& text = name->get_ref<const std::string&>();
    if (auto claimed = claimed_projects.find(text); claimed != claimed_projects.end()) {
      held_project_ids.emplace(std::move(id), claimed->second);
      co_return true;
    }
    auto named = co_await store_.get_project(text);
    if (!named || named->name != text) co_return false;
    held_project_ids.emplace(std::move(id), named->id);
    co_return true;
  };
  auto held_project_id = [&held_project_ids](std::string& project_id) {
    if (auto held = held_project_ids.find(project_id); held != held_project_ids.end()) project_id = held->second;
  };
  auto check_project = [&claimed_projects, &claimed_project_ids](const ojson& line) {
    ProjectRecord project = project_of(line);
    claimed_project_ids.insert(project.id);
    claimed_projects.emplace(project.name, project.id);
    return project;
  };
  auto save_project = [this](ProjectRecord project) { return store_.upsert_project(std::move(project)); };
  co_await import_keyed_lines(store_, input.projects, "project", apply, input.hold, limits_, stopping_, result, errors,
                              &ImportCounts::projects, project_exists, check_project, save_project);

  std::vector<std::pair<std::string, std::string>> links;  // (memory id, superseded id)
  // A dry run's memories of earlier batches, which an apply would have stored: by hash, and their ids.
  std::unordered_map<std::string, StoredMemoryRecord> pending;
  std::unordered_set<std::string> pending_ids;
  HeldBatch pending_held(input.hold);
  SpoolLineReader reader(input.memories, limits_.max_line_bytes);
  for (;;) {
    auto batch = co_await next_batch<StoredMemoryRecord>(reader, parse_memory_line, input.hold, limits_, stopping_,
                                                         errors.room());
    if (batch.lines.empty()) break;
    refuse_unstorable_texts(batch.lines, store_);
    std::vector<std::string> hashes;
    for (auto& parsed : batch.lines) {
      if (auto* memory = std::get_if<StoredMemoryRecord>(&parsed)) {
        hashes.push_back(memory->content_hash);
        if (is_redacted(*memory)) hashes.push_back(sha256_hex(memory->content));
      }
    }
    std::unordered_map<std::string, StoredMemoryRecord> held;
    for (const auto& hash : hashes) {
      if (auto earlier = pending.find(hash); earlier != pending.end()) held.emplace(hash, earlier->second);
    }
    if (!hashes.empty()) held.merge(co_await store_.find_by_hashes(std::move(hashes)));
    // A new row whose id a stored memory (of another hash) or an earlier line holds cannot be
    // inserted, and ends the import after the lines before it: both modes look the ids up first.
    // Unknown ids (the store could not tell): an apply writes every new row alone, and the store
    // refuses a taken one.
    std::optional<std::unordered_set<std::string>> taken_ids;
    {
      std::vector<std::string> new_ids;
      for (auto& parsed : batch.lines) {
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
    for (auto& parsed : batch.lines) {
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
      } else {
        const bool taken = taken_ids && !taken_ids->insert(memory.id).second;
        if (taken || pending_ids.contains(memory.id)) {
          if (apply) co_await flush();
          throw ArchiveError("memory id " + memory.id + " is held by a memory of another content");
        }
        if (memory.supersedes) links.emplace_back(memory.id, *std::exchange(memory.supersedes, std::nullopt));
        if (apply) {
          write.row = memory;
        } else {
          StoredMemoryRecord slim = slim_memory(memory);
          pending_held.add(held_bytes_of(slim));
          pending_ids.insert(slim.id);
          pending.emplace(slim.content_hash, std::move(slim));
        }
        ++result.inserted.memories;
        std::string hash = memory.content_hash;
        receiver = &held.emplace(std::move(hash), std::move(memory)).first->second;
      }
      auto vector = vectors_ ? input.vectors.find(archived_id) : input.vectors.end();
      if (vector != input.vectors.end()) ++result.inserted.vectors;
      if (!apply) continue;
      if (vector != input.vectors.end()) {
        write.vector = vector->second;
        write.payload = memory_vector_payload(*receiver);
      }
      if (!write.row && !write.vector) continue;
      write.receiver_id = receiver->id;
      if (write.row && !taken_ids) {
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
  if (!apply) links.clear();
  for (auto& [memory_id, superseded_id] : links) co_await store_.set_memory_supersedes(memory_id, superseded_id);

  std::unordered_set<std::string> claimed_runs;
  auto run_exists = [this, &claimed_runs](std::string id, const ojson&) -> Task<bool> {
    if (claimed_runs.contains(id)) co_return true;
    co_return (co_await store_.get_audit_run(std::move(id))).has_value();
  };
  auto check_run = [&held_project_id, &claimed_runs](const ojson& line) {
    AuditRunRecord run = audit_run_of(line);
    if (run.project_id) held_project_id(*run.project_id);
    claimed_runs.insert(run.id);
    return run;
  };
  auto save_run = [this](AuditRunRecord run) { return store_.save_audit_run(std::move(run)); };
  co_await import_keyed_lines(store_, input.audit_runs, "audit run", apply, input.hold, limits_, stopping_, result,
                              errors, &ImportCounts::audit_runs, run_exists, check_run, save_run);
  result.errors = errors.finish();
  co_return result;
}

}  // namespace mnera
