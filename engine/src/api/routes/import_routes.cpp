// Agent instruction files over HTTP: POST /api/v1/import/foreign (one uploaded file parsed and
// its new drafts stored), GET /api/v1/onboarding/scan (instruction files found on this machine)
// and POST /api/v1/onboarding/import (the drafts the user accepted, stored). File work runs on
// the blocking pool. The imports publish one memories_changed live event for what they stored, also
// when a later draft fails.
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <spdlog/spdlog.h>

#include "api/http/multipart.h"
#include "api/http/request_validation.h"
#include "api/routes/live_events.h"
#include "api/routes/routes.h"
#include "common/errors.h"
#include "model/tollvex_client.h"
#include "store/memory_store.h"
#include "transfer/draft_writer.h"
#include "transfer/importers.h"
#include "transfer/instruction_reader.h"
#include "transfer/onboarding.h"

namespace mnera {

namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// The name an upload is parsed under when the client gave none that can be used.
constexpr std::string_view DEFAULT_UPLOAD_NAME = "CLAUDE.md";
// Largest foreign-import body: the largest instruction file the importers read, and room for the
// form around it (part heads, the format and project fields). A larger upload is refused before
// it is read rather than read whole to fail later.
constexpr std::size_t FOREIGN_UPLOAD_LIMIT = INSTRUCTION_FILE_MAX_BYTES + 64 * 1024;

DraftWriter draft_writer_of(const ImportRouteDeps& deps) {
  auto client = deps.model_client;
  DraftWriter::Collaborators c;
  c.memory_store = deps.memory_store;
  c.vector_store = deps.vector_store;
  c.embed_text = [client](std::string text) { return client->embed(std::move(text)); };
  c.generate_id = deps.generate_id;
  return DraftWriter(std::move(c));
}

ojson drafts_json(const std::vector<MemoryDraft>& drafts) {
  ojson list = ojson::array();
  for (const auto& draft : drafts) list.push_back(draft.to_json());
  return list;
}

// The query flag `dry_run` (default false), its failure recorded in `errors`.
bool read_dry_run(const Request& request, RequestErrors& errors) {
  auto flag = errors.read("query", [&] {
    ObjectReader reader(query_object(request), "", InputMode::text);
    bool value = reader.bool_or("dry_run", false);
    reader.finish();
    return value;
  });
  return flag.value_or(false);
}

// The parts of a multipart/form-data body; none for a body of another media type (its required
// fields are then reported missing). A malformed form is a 400.
std::vector<MultipartPart> form_parts(const Request& request) {
  auto type = request.header("content-type");
  if (!type) return {};
  try {
    multipart_boundary(*type);
  } catch (const MultipartError&) {
    return {};
  }
  try {
    return parse_multipart(*type, request.body);
  } catch (const MultipartLimitError& e) {
    throw HttpError(413, std::string("Request body too large: ") + e.what());
  } catch (const MultipartError& e) {
    spdlog::info("Refusing a malformed upload: {}", e.what());
    throw HttpError(400, "There was an error parsing the body");
  }
}

// The last component of the client's file name ("/" and "\" both separate); DEFAULT_UPLOAD_NAME
// when that is empty, "." or "..", or no name was given.
std::string upload_name(const std::optional<std::string>& filename) {
  if (!filename) return std::string(DEFAULT_UPLOAD_NAME);
  std::size_t cut = filename->find_last_of("/\\");
  std::string name = cut == std::string::npos ? *filename : filename->substr(cut + 1);
  if (name.empty() || name == "." || name == "..") return std::string(DEFAULT_UPLOAD_NAME);
  if (name.find('\0') != std::string::npos) throw HttpError(400, "invalid file name");
  return name;
}

// A fresh private folder under the system temp folder, removed with its content at destruction.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "mnera-import-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
      throw std::system_error(errno, std::generic_category(), "cannot create a temporary folder");
    }
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
    if (ec) spdlog::warn("Temporary folder {} was not removed: {}", path_.string(), ec.message());
  }
  TempFolder(const TempFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct ParsedUpload {
  std::string source_format;
  std::vector<MemoryDraft> drafts;
};

// Runs `job`; drafts beyond their budget are the client's fault, a 400 that says so.
template <class Job>
auto within_draft_budget(Job&& job) {
  try {
    return job();
  } catch (const DraftLimitError& e) {
    throw HttpError(400, e.what());
  }
}

// Parses the upload with the importer of `format` ("auto": the importer of the upload's `name`);
// 400 "unknown format: ..." when there is none, 400 naming the reason when the upload cannot be
// read as an instruction file. The bytes are written into a temporary folder
// under the importer's own file name, so the client's name, whatever its length, never reaches
// the file system. Blocking.
ParsedUpload parse_upload(std::string_view bytes, const std::string& name, const std::string& format) {
  const Importer* importer = format == "auto" ? detect_importer(fs::path(name)) : importer_for_format(format);
  if (!importer) throw HttpError(400, "unknown format: " + format);
  TempFolder folder;
  fs::path file = folder.path() / importer->file_name();
  {
    std::ofstream out(file, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) throw std::runtime_error("cannot write the upload to a temporary file");
  }
  try {
    return within_draft_budget([&] {
      return ParsedUpload{std::string(importer->source_format()), importer->parse(file)};
    });
  } catch (const InstructionFileError& e) {
    // An upload that cannot be read as an instruction file (not UTF-8, say) is the client's
    // fault; the message names the file by the importer's name, not by its temporary path.
    std::string reason = e.what();
    const std::string temporary = file.string() + ": ";
    if (reason.starts_with(temporary))
      reason = std::string(importer->file_name()) + ": " + reason.substr(temporary.size());
    throw HttpError(400, reason);
  }
}

// ---- POST /api/v1/import/foreign ----

Task<Response> import_foreign(const ImportRouteDeps& deps, Request& request) {
  RequestErrors errors;
  bool dry_run = read_dry_run(request, errors);
  auto read_parts = [&request] { return form_parts(request); };
  std::vector<MultipartPart> parts = co_await run_blocking(std::move(read_parts));
  const MultipartPart* file = find_part(parts, "file");
  if (!file) errors.add(FieldError{"missing", ojson::array({"body", "file"}), "Field required", nullptr});
  errors.throw_if_any();

  const MultipartPart* format_part = find_part(parts, "format");
  const MultipartPart* project_part = find_part(parts, "project");
  std::string format = format_part ? std::string(format_part->data) : "auto";
  std::optional<std::string> project;
  if (project_part) project = std::string(project_part->data);
  std::string name = upload_name(file->filename);

  // The bytes stay in the request's body, which outlives the job.
  auto job = [bytes = file->data, name, format] { return parse_upload(bytes, name, format); };
  ParsedUpload parsed = co_await run_blocking(std::move(job));

  ProjectRef resolved = co_await required_service(deps.memory_store).resolve_project_id(std::move(project));
  std::int64_t inserted = 0;
  if (!dry_run) {
    DraftWriter writer = draft_writer_of(deps);
    const auto told = [&] {
      publish_memories_imported(deps.broadcaster, "instruction_file", inserted,
                                static_cast<std::int64_t>(parsed.drafts.size()) - inserted);
    };
    try {
      for (const MemoryDraft& draft : parsed.drafts) {
        if (co_await writer.store(draft, resolved.id)) ++inserted;
      }
    } catch (...) {
      told();
      throw;
    }
    told();
  }

  ojson answer = ojson::object();
  answer["source_format"] = parsed.source_format;
  answer["drafts"] = drafts_json(parsed.drafts);
  answer["inserted"] = inserted;
  answer["dry_run"] = dry_run;
  co_return Response::json(answer);
}

// ---- GET /api/v1/onboarding/scan ----

Task<Response> onboarding_scan(const ImportRouteDeps& deps, Request& request) {
  std::vector<std::string> roots;
  const char* profile = std::getenv("WINDOWS_USERPROFILE");
  for (const std::string& path : request.query_params("path")) {
    roots.push_back(translate_scan_path(path, profile ? profile : ""));
  }
  if (roots.empty()) roots = default_onboard_roots();

  // A scan of large folders can run for minutes: it ends early when the engine stops.
  auto job = [roots = std::move(roots), stopping = deps.stopping] {
    return within_draft_budget([&] { return onboard_scan(roots, true, [&stopping] { return stopping->load(); }); });
  };
  std::vector<OnboardFinding> findings;
  try {
    findings = co_await run_blocking(std::move(job));
  } catch (const OnboardScanStopped&) {
    throw HttpError(503, "Server is stopping");
  }
  ojson list = ojson::array();
  for (const auto& finding : findings) list.push_back(finding.to_json());
  ojson answer = ojson::object();
  answer["findings"] = std::move(list);
  co_return Response::json(answer);
}

// ---- POST /api/v1/onboarding/import ----

struct OnboardingImportBody {
  std::vector<MemoryDraft> drafts;
  std::optional<std::string> project;

  // Every draft is checked before any is stored: a draft that is not a valid memory draft is the
  // client's error (422, located at its index), and nothing of the request is stored.
  static OnboardingImportBody read(const ojson& body) {
    ObjectReader reader(body, "OnboardingImportBody");
    OnboardingImportBody b;
    if (!reader.contains("drafts")) {
      reader.fail("drafts", "missing", "Field required", body);
    } else {
      b.drafts = reader.object_list("drafts", "MemoryDraft", [](ObjectReader& r) { return MemoryDraft::read(r); });
    }
    b.project = reader.optional_string("project");
    reader.finish();
    return b;
  }
};

Task<Response> onboarding_import(const ImportRouteDeps& deps, Request& request) {
  OnboardingImportBody body = OnboardingImportBody::read(request.body_json);
  ProjectRef resolved = co_await required_service(deps.memory_store).resolve_project_id(std::move(body.project));

  DraftWriter writer = draft_writer_of(deps);
  std::int64_t inserted = 0;
  std::int64_t skipped = 0;
  const auto told = [&] { publish_memories_imported(deps.broadcaster, "onboarding", inserted, skipped); };
  try {
    for (MemoryDraft& draft : body.drafts) {
      add_onboarded_tag(draft);
      if (co_await writer.store(std::move(draft), resolved.id)) {
        ++inserted;
      } else {
        ++skipped;
      }
    }
  } catch (...) {
    told();
    throw;
  }
  told();
  ojson answer = ojson::object();
  answer["inserted"] = inserted;
  answer["skipped"] = skipped;
  co_return Response::json(answer);
}

}  // namespace

void register_import_routes(Router& router, const ImportRouteDeps& deps) {
  router.post("/api/v1/import/foreign", [deps](Request& r) { return import_foreign(deps, r); },
              {BodyKind::Raw, FOREIGN_UPLOAD_LIMIT});
  router.get("/api/v1/onboarding/scan", [deps](Request& r) { return onboarding_scan(deps, r); });
  router.post("/api/v1/onboarding/import", [deps](Request& r) { return onboarding_import(deps, r); });
}

}  // namespace mnera
