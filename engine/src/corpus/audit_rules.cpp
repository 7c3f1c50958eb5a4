#include "corpus/audit_rules.h"

#include <algorithm>
#include <cstdio>

#include "common/json_input.h"
#include "common/regex.h"
#include "common/text.h"

namespace mnera {

using ojson = nlohmann::ordered_json;

const std::set<std::string, std::less<>> AUDIT_STOPWORDS{
    "all",  "and",  "any",  "are",  "can",   "for",   "had",   "has",    "its",    "not",     "the",  "use",
    "was",  "you",  "from", "have", "into",  "must",  "only",  "that",   "then",   "this",    "uses", "were",
    "when", "will", "with", "your", "agent", "mnera", "using", "memory", "should", "memories"};

namespace {

const Regex& stale_keyword_re() {
  static const Regex re(
      R"(\b(?:in progress|in-progress|TODO|PR #\d+|this week|last week|next session|currently|right now|)"
      R"(just added|just fixed|working on|will be|to be done|pending|blocked by|blocked on|follow-up|)"
      R"(follow up|deferred|awaiting|today|tomorrow|yesterday|as of \d{4}-\d{2}-\d{2})\b)",
      /*caseless=*/true);
  return re;
}

const Regex& token_re() {
  static const Regex re(R"([a-z0-9][a-z0-9_+\-]{2,})", /*caseless=*/true);
  return re;
}

// A choice statement: the chosen term (group 1), then on the same line its rejected one (group 2).
const Regex& choice_re() {
  static const Regex re(
      R"(\b(?:use|prefer|choose|selected|switched to)\s+([a-z0-9_.:/+\-]+)[^\n]*?\b(?:not|instead of|over)\s+([a-z0-9_.:/+\-]+))");
  return re;
}

const Regex& bullet_re() {
  static const Regex re(R"((?m)^\s*[-*]\s)");
  return re;
}

const Regex& section_label_re() {
  static const Regex re(
      R"(\b(?:preference|rule|setup|caveat|follow-up|follow up|note|why|command|decision|todo|to-do):)");
  return re;
}

std::vector<std::pair<std::string, std::string>> choice_pairs(std::string_view text) {
  const std::string lowered = to_lower(text);
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& m : choice_re().find_all(lowered)) {
    pairs.emplace_back(std::string(m.group(lowered, 1)), std::string(m.group(lowered, 2)));
  }
  return pairs;
}

bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return text.starts_with(p); });
}

std::optional<ojson> try_parse(std::string_view text) {
  ojson value = parse_json_input_or_discarded(text);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// A text made of ASCII digits only, surrounding white space allowed; its value.
std::optional<long long> digit_text(const std::string& text) {
  const std::string s = strip(text);
  if (s.empty() || s.size() > 18) return std::nullopt;
  if (!std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  return std::stoll(s);
}

}  // namespace

std::optional<std::string> first_stale_keyword(std::string_view content) {
  auto m = stale_keyword_re().find(content);
  if (!m) return std::nullopt;
  return std::string(m->group(content));
}

TokenSet content_tokens(std::string_view text) {
  TokenSet tokens;
  for (const auto& m : token_re().find_all(text)) {
    std::string token = to_lower(m.group(text));
    if (!AUDIT_STOPWORDS.contains(token)) tokens.insert(std::move(token));
  }
  return tokens;
}

double overlap_coefficient(const TokenSet& a, const TokenSet& b) {
  if (a.empty() || b.empty()) return 0.0;
  const TokenSet& small = a.size() <= b.size() ? a : b;
  const TokenSet& large = a.size() <= b.size() ? b : a;
  std::size_t shared = 0;
  for (const auto& t : small) shared += large.contains(t) ? 1 : 0;
  return static_cast<double>(shared) / static_cast<double>(small.size());
}

bool looks_conflicting(std::string_view a, std::string_view b) {
  const auto first = choice_pairs(a);
  if (first.empty()) return false;
  const auto second = choice_pairs(b);
  for (const auto& [chosen, rejected] : first) {
    for (const auto& [other_chosen, other_rejected] : second) {
      if (chosen == other_rejected && rejected == other_chosen) return true;
    }
  }
  return false;
}

std::vector<std::string> hygiene_reasons(const StoredMemoryRecord& memory, const CorpusAuditProfile& profile) {
  const std::string text = strip(memory.content);
  const std::string lowered = to_lower(text);
  std::vector<std::string> reasons;
  if (static_cast<std::int64_t>(cp_len(text)) > profile.long_entry_threshold) {
    reasons.emplace_back("entry is unusually long for this corpus");
  }
  const auto bullets = static_cast<std::int64_t>(bullet_re().find_all(text).size());
  if (bullets >= profile.mixed_bullet_threshold) {
    reasons.push_back("contains " + std::to_string(bullets) + " bullet points");
  }
  if (section_label_re().find_all(lowered).size() >= 4) reasons.emplace_back("mixes several instruction sections");
  if (lowered.starts_with("preference:") && memory.memory_type != "preference") {
    reasons.emplace_back("looks like a preference but is typed differently");
  }
  if (starts_with_any(lowered, {"global to-do:", "todo:", "to-do:"}) && memory.memory_type != "fact" &&
      memory.memory_type != "context") {
    reasons.emplace_back("looks like a task/backlog item but is typed as durable guidance");
  }
  return reasons;
}

std::optional<ojson> parse_model_json(std::string_view answer) {
  std::string text = strip(answer);
  if (text.starts_with("```")) {
    static const Regex opening(R"(^```[a-z]*\n?)");
    static const Regex closing(R"(\n?```$)");
    text = closing.replace_all(opening.replace_all(text, ""), "");
    text = strip(text);
  }
  if (auto whole = try_parse(text)) return whole;
  const auto start = text.find_first_of("{[");
  if (start == std::string::npos) return std::nullopt;
  const char closer = text[start] == '{' ? '}' : ']';
  const auto end = text.rfind(closer);
  if (end == std::string::npos || end < start) return std::nullopt;
  return try_parse(std::string_view(text).substr(start, end - start + 1));
}

std::vector<std::string> normalize_memory_ids(const ojson& value, const std::vector<std::string>& listed_ids) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  auto position_of = [](const ojson& item) -> std::optional<long long> {
    if (item.is_number_integer()) return item.get<long long>();
    if (item.is_string()) return digit_text(item.get<std::string>());
    return std::nullopt;
  };
  bool zero_based = false;
  for (const auto& item : value) zero_based = zero_based || position_of(item) == 0;
  auto keep = [&](const std::string& id) {
    if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
  };
  for (const auto& item : value) {
    if (auto position = position_of(item)) {
      const long long index = zero_based ? *position : *position - 1;
      if (index >= 0 && index < static_cast<long long>(listed_ids.size())) keep(listed_ids[index]);
    } else if (item.is_string()) {
      const auto id = item.get<std::string>();
      if (std::find(listed_ids.begin(), listed_ids.end(), id) != listed_ids.end()) keep(id);
    }
  }
  return out;
}

std::string two_decimals(double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", value);
  return buf;
}

std::string suppression_key(const AuditFinding& finding) {
  return to_lower(finding.category + ":" + cp_prefix(finding.finding, 60));
}

bool is_suppressed(const AuditFinding& finding, const std::vector<std::string>& lowered_suppressions) {
  const std::string key = suppression_key(finding);
  return std::any_of(lowered_suppressions.begin(), lowered_suppressions.end(),
                     [&](const std::string& text) { return text.find(key) != std::string::npos; });
}

}  // namespace mnera
