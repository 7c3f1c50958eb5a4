// Secret redaction over any text, valid UTF-8 or not: an answer for every input within the
// fuzzer's time and memory limits, the text left as it was when nothing was redacted, and work
// linear in the text: the scans' count of characters read and each pattern's count of steps stay
// under the bounds the tests hold them to.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/regex.h"
#include "common/secret_rules.h"
#include "common/secret_scans.h"
#include "common/secrets.h"
#include "support/fuzz_support.h"

namespace {

// Every rule's pattern, compiled to count its steps.
const std::vector<std::pair<std::string, mnera::Regex>>& counting_patterns() {
  static const std::vector<std::pair<std::string, mnera::Regex>> patterns = [] {
    std::vector<std::pair<std::string, mnera::Regex>> list;
    for (auto rules : {mnera::standard_secret_patterns(), mnera::project_secret_rules()}) {
      for (const mnera::SecretRule& rule : rules) {
        if (rule.regex) list.emplace_back(std::string(rule.name), mnera::Regex(rule.pattern, false, true));
      }
    }
    return list;
  }();
  return patterns;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = mnera::fuzz::text_of(data, size);
  mnera::reset_scan_work();
  auto [text, count] = mnera::redact_sensitive_content_with_count(input);
  if (count == 0 && text != input) mnera::fuzz::finding("text changed without a redaction");
  if (mnera::scan_work() > mnera::SCAN_WORK_PER_BYTE * size + mnera::SCAN_WORK_ALLOWANCE) {
    mnera::fuzz::finding("the scans read " + std::to_string(mnera::scan_work()) + " characters for a text of " +
                         std::to_string(size) + " bytes");
  }
  for (const auto& [name, regex] : counting_patterns()) {
    mnera::Regex::reset_step_count();
    (void)regex.find_all(input);
    if (mnera::Regex::step_count() >
        mnera::SECRET_PATTERN_STEPS_PER_BYTE * size + mnera::SECRET_PATTERN_STEPS_ALLOWANCE) {
      mnera::fuzz::finding("the pattern " + name + " took " + std::to_string(mnera::Regex::step_count()) +
                           " steps for a text of " + std::to_string(size) + " bytes");
    }
  }
  return 0;
}
