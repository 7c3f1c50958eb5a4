#include "support/archive_upload.h"

namespace mnera::fuzz {

namespace {

constexpr std::string_view BOUNDARY = "mnera-fuzz-7f3a9c2e51d04b86";

void add_part(std::string& body, std::string_view disposition, std::string_view bytes) {
  body.append("--").append(BOUNDARY).append("\r\nContent-Disposition: form-data; ").append(disposition);
  body.append("\r\n\r\n").append(bytes).append("\r\n");
}

}  // namespace

std::optional<Request> archive_upload(std::string_view archive, bool dry_run,
                                      const std::optional<std::string>& passphrase) {
  if (archive.find(BOUNDARY) != std::string_view::npos) return std::nullopt;
  Request request;
  request.method = "POST";
  request.set_target(dry_run ? "/api/v1/import?dry_run=true" : "/api/v1/import");
  request.headers.set("host", "127.0.0.1");
  request.headers.set("content-type", "multipart/form-data; boundary=" + std::string(BOUNDARY));
  add_part(request.body, "name=\"file\"; filename=\"corpus.mnerapack\"", archive);
  if (passphrase) add_part(request.body, "name=\"passphrase\"", *passphrase);
  request.body.append("--").append(BOUNDARY).append("--\r\n");
  return request;
}

}  // namespace mnera::fuzz
