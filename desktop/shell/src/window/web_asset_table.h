// The embedded asset table as the build generates it from the UI bundle: one entry per file,
// keyed by absolute request path, holding the Brotli-compressed bytes (window 2^22) and the media
// type of the file's extension. Sorted by path.
#pragma once
#include <cstddef>
#include <span>
#include <string_view>

namespace mnera::shell {

struct EmbeddedAsset {
  std::string_view path;        // "/index.html", "/assets/index-1a2b3c4d.js", ...
  std::string_view media_type;  // "text/html", "text/javascript", ...
  std::string_view compressed;  // Brotli stream of the file
  std::size_t size;             // the file's size before compression
};

// Every file of the UI bundle, sorted by path (generated at build time).
std::span<const EmbeddedAsset> embedded_assets();

}  // namespace mnera::shell
