// multipart/form-data uploads: the content type's boundary and the body's parts, as the upload
// routes read them. The input is the content type, PART_SEPARATOR, then the body.
#include <cstddef>
#include <cstdint>

#include "api/http/multipart.h"
#include "support/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parts = mnera::fuzz::split_parts(mnera::fuzz::text_of(data, size), 2);
  try {
    auto form = mnera::parse_multipart(parts[0], parts[1]);
    mnera::find_part(form, "file");
  } catch (const mnera::MultipartError&) {
  }
  return 0;
}
