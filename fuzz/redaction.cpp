// Secret redaction over any text, valid UTF-8 or not: an answer for every input within the
// fuzzer's time and memory limits, and the text left as it was when nothing was redacted.
#include <cstddef>
#include <cstdint>

#include "common/secrets.h"
#include "support/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [text, count] = mnera::redact_sensitive_content_with_count(mnera::fuzz::text_of(data, size));
  if (count == 0 && text != mnera::fuzz::text_of(data, size)) mnera::fuzz::finding("text changed without a redaction");
  return 0;
}
