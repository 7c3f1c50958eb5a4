// Portable archives over HTTP: POST /api/v1/export answers the archive as a download and
// POST /api/v1/import adds an uploaded archive to the corpus. Errors of the export and the import
// are the engine's own (500). An import that stored memories publishes one memories_changed live
// event for the batch. Passphrases never reach a log: the request bodies that carry them are wiped
// once read.
#include <filesystem>

#include "api/http/client_identity.h"
#include "api/http/multipart.h"
#include "api/http/request_validation.h"
#include "api/http/router.h"
#include "api/routes/live_events.h"
#include "api/routes/routes.h"
#include "common/errors.h"
#include "common/validation.h"
#include "core/config.h"
#include "core/engine_version.h"
#include "transfer/backup_service.h"
#include "transfer/envelope.h"

namespace mnera {

namespace {

using ojson = nlohmann::ordered_json;

constexpr std::string_view ARCHIVE_MEDIA_TYPE = "application/x-mnerapack";
constexpr std::string_view ARCHIVE_DOWNLOAD = "attachment; filename=\"snap.mnerapack\"";
// An export whose request names no version records the engine's own.
constexpr std::string_view DEFAULT_MNERA_VERSION = ENGINE_VERSION;
// Largest archive upload: an archive of 100,000 memories with their vectors is about 700 MiB.
constexpr std::size_t ARCHIVE_UPLOAD_LIMIT = 1024u * 1024 * 1024;

// Wipes every copy of the request's body and gives its memory back (an archive upload may be
// hundreds of MiB; the import holds its own copy).
void wipe_request_body(Request& request) {
  wipe_secret(request.body);
  std::string().swap(request.body);
  if (request.body_json.is_object()) {
    auto passphrase = request.body_json.find("passphrase");
    if (passphrase != request.body_json.end() && passphrase->is_string()) {
      wipe_secret(passphrase->get_ref<std::string&>());
    }
  }
  request.body_json = nullptr;
}

// The answer to a transfer that the engine's stop or its budget of bytes in flight ended, or that
// needs more than that budget could ever give.
Response interrupted_transfer(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const TransferStopped&) {
    return Response::detail(503, "Server is stopping");
  } catch (const BudgetExceeded& e) {
    return Response::busy(e.what());
  } catch (const ImportTooLarge& e) {
    // It could never fit: asking the client to try again later would be asking for ever.
    return Response::detail(413, e.what());
  }
}

struct ExportRequestBody {
  ExportScope scope;
  std::optional<std::string> passphrase;
  std::string mnera_version;

  static ExportRequestBody read(const ojson& body) {
    const ojson empty = ojson::object();  // no body: every member takes its default
    ObjectReader r(body.is_null() ? empty : body, "ExportRequestBody");
    ExportRequestBody b;
    b.scope.memories = r.bool_or("memories", true);
    b.scope.projects = r.bool_or("projects", true);
    b.scope.audit_runs = r.bool_or("audit_runs", true);
    b.scope.since = r.optional_string("since");
    b.scope.until = r.optional_string("until");
    b.scope.project_filter = r.optional_string_list("project_filter");
    b.passphrase = r.optional_string("passphrase");
    b.mnera_version = r.string_or("mnera_version", std::string(DEFAULT_MNERA_VERSION));
    r.finish();
    return b;
  }
};

// Where exports and imports keep what they spool: the data folder, else the temporary one.
std::filesystem::path spool_folder(const TransferRouteDeps& deps) {
  std::filesystem::path folder = required_service(deps.settings).data_dir_path();
  std::error_code missing;
  if (!std::filesystem::is_directory(folder, missing)) folder = std::filesystem::temp_directory_path();
  return folder;
}

Task<Response> export_archive(const TransferRouteDeps& deps, Request& request) {
  RequestErrors errors;
  auto body = errors.read("body", [&] { return ExportRequestBody::read(request.body_json); });
  wipe_request_body(request);
  errors.throw_if_any();

  // The archive is written to an unlinked file in the data folder and answered from there, so an
  // export of any size holds about one record in memory.
  const std::filesystem::path folder = spool_folder(deps);
  BackupService service(required_service(deps.memory_store), deps.vector_store.get(), ImportLimits{}, folder);
  service.stop_when([stopping = deps.stopping] { return stopping->load(); });
  auto file = std::make_shared<BodyFile>(open_unlinked_file(folder, "export"));
  ArchiveOutput output = [fd = file->fd()](std::string_view bytes) { write_all(fd, bytes); };
  std::optional<EncryptionConfig> encryption;
  std::exception_ptr interrupted;
  try {
    co_await service.export_(std::move(output), std::move(body->scope), std::move(body->mnera_version),
                             std::move(encryption), "unknown", "rest", std::move(body->passphrase));
  } catch (const TransferStopped&) {
    interrupted = std::current_exception();
  }
  if (interrupted) co_return interrupted_transfer(interrupted);
  Response response = Response::file(std::move(file), ARCHIVE_MEDIA_TYPE);
  response.headers.set("content-disposition", std::string(ARCHIVE_DOWNLOAD));
  co_return response;
}

// The form of an import: the archive bytes and the passphrase field.
struct ImportForm {
  std::string file;
  std::optional<std::string> passphrase;
};

// Reads the form out of the request's body, which becomes the archive's bytes in place (the rest
// of the body wiped): an upload of hundreds of MiB is never copied. Blocking.
ImportForm read_import_form(Request& request) {
  std::vector<MultipartPart> parts;
  try {
    parts = parse_multipart(request.header("content-type").value_or(""), request.body);
  } catch (const MultipartError& e) {
    wipe_request_body(request);
    if (dynamic_cast<const MultipartLimitError*>(&e)) {
      throw HttpError(413, std::string("Request body too large: ") + e.what());
    }
    throw HttpError(400, std::string("There was an error parsing the body: ") + e.what());
  }
  ImportForm form;
  const MultipartPart* file = nullptr;
  for (const auto& part : parts) {
    if (part.name == "file" && !file) {
      file = &part;
    } else if (part.name == "passphrase" && !form.passphrase) {
      form.passphrase = std::string(part.data);
    }
  }
  if (!file) {
    wipe_request_body(request);
    if (form.passphrase) wipe_secret(*form.passphrase);
    RequestErrors errors;
    errors.add(FieldError{"missing", ojson::array({"body", "file"}), "Field required", nullptr, nullptr});
    errors.throw_if_any();
  }
  const std::size_t start = static_cast<std::size_t>(file->data.data() - request.body.data());
  const std::size_t size = file->data.size();
  std::string& body = request.body;
  wipe_bytes(body.data(), start);
  wipe_bytes(body.data() + start + size, body.size() - start - size);
  body.resize(start + size);
  body.erase(0, start);
  form.file = std::move(body);
  wipe_request_body(request);
  return form;
}

Task<Response> import_archive(const TransferRouteDeps& deps, const std::shared_ptr<ImportQueue>& queue,
                              Request& request) {
  RequestErrors errors;
  auto dry_run = errors.read("query", [&] {
    ObjectReader reader(query_object(request), "", InputMode::text);
    bool flag = reader.bool_or("dry_run", false);
    reader.finish();
    return flag;
  });
  errors.throw_if_any();
  auto read_form = [&request] { return read_import_form(request); };
  ImportForm form = co_await run_blocking(std::move(read_form));

  ImportLimits limits;
  limits.budget = deps.byte_budget;
  limits.queue = queue;
  limits.client = client_of(request);
  // The archive's record members are spooled to files while their lines are read.
  BackupService service(required_service(deps.memory_store), deps.vector_store.get(), limits, spool_folder(deps));
  service.stop_when([stopping = deps.stopping] { return stopping->load(); });
  ImportMode mode = *dry_run ? ImportMode::dry_run : ImportMode::apply;
  std::exception_ptr interrupted;
  try {
    ImportResult result =
        co_await service.import_(form.file, mode, ConflictPolicy::skip_by_hash, std::move(form.passphrase));
    if (mode == ImportMode::apply) {
      publish_memories_imported(deps.broadcaster, "archive", result.inserted.memories, result.skipped.memories);
    }
    co_return Response::json(result.to_json());
  } catch (const TransferStopped&) {
    interrupted = std::current_exception();
  } catch (const BudgetExceeded&) {
    interrupted = std::current_exception();
  } catch (const ImportTooLarge&) {
    interrupted = std::current_exception();
  } catch (const StoreUnavailable& e) {
    // The rows written before the failure are kept: say how many, so the client knows what a
    // repeat of the import (which skips them) has left to do.
    if (mode == ImportMode::dry_run) throw;
    const std::string stored = std::to_string(service.memories_stored()) +
                               " memories of the archive were stored before the failure; importing it again skips them";
    if (dynamic_cast<const StoreOutcomeUnknown*>(&e)) throw StoreOutcomeUnknown(std::string(e.what()) + ". " + stored);
    throw StoreUnavailable(std::string(e.what()) + ". " + stored);
  }
  co_return interrupted_transfer(interrupted);
}

}  // namespace

void register_transfer_routes(Router& router, const TransferRouteDeps& deps) {
  router.post(
      "/api/v1/export", [deps](Request& request) { return export_archive(deps, request); },
      RouteOptions{BodyKind::OptionalJson});
  // Imports take their turn at the budget of bytes in flight here, one queue for the process.
  std::shared_ptr<ImportQueue> queue;
  if (deps.byte_budget) queue = std::make_shared<ImportQueue>(deps.byte_budget);
  router.post(
      "/api/v1/import", [deps, queue](Request& request) { return import_archive(deps, queue, request); },
      RouteOptions{BodyKind::Raw, ARCHIVE_UPLOAD_LIMIT});
}

}  // namespace mnera
