#include <brotli/decode.h>

#include <algorithm>

#include "window/web_asset_table.h"
#include "window/web_assets.h"

namespace mnera::shell {

std::optional<WebAsset> find_web_asset(std::string_view path) {
  const auto table = embedded_assets();
  auto it = std::lower_bound(table.begin(), table.end(), path,
                             [](const EmbeddedAsset& asset, std::string_view wanted) { return asset.path < wanted; });
  if (it == table.end() || it->path != path) return std::nullopt;
  std::string bytes(it->size, '\0');
  std::size_t size = bytes.size();
  const auto result =
      BrotliDecoderDecompress(it->compressed.size(), reinterpret_cast<const uint8_t*>(it->compressed.data()), &size,
                              reinterpret_cast<uint8_t*>(bytes.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != it->size) return std::nullopt;
  return WebAsset{std::string(it->media_type), std::move(bytes)};
}

}  // namespace mnera::shell
