// The request that uploads an archive file to the import route, the way the web UI sends it: a
// multipart form with the file, and the passphrase when the file is enciphered.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "api/http/http_types.h"

namespace mnera::fuzz {

// Nullopt when `archive` holds the form's boundary (the form could not carry it whole).
std::optional<Request> archive_upload(std::string_view archive, bool dry_run,
                                      const std::optional<std::string>& passphrase);

}  // namespace mnera::fuzz
