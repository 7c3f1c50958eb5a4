#include "generation.h"

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>

#include "common/text.h"
#include "embedding.h"

namespace standin {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

bool has(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

bool has_ci(std::string_view text, std::string_view needle) {
  return has(mnera::to_lower(text), mnera::to_lower(needle));
}

// The text after the last `label` (a system prompt's worked examples may hold the label too) up
// to the end of its line.
std::string line_after(std::string_view text, std::string_view label) {
  auto pos = text.rfind(label);
  if (pos == std::string_view::npos) return "";
  pos += label.size();
  auto end = text.find('\n', pos);
  return mnera::strip(text.substr(pos, end == std::string_view::npos ? text.npos : end - pos));
}

// The text after the last `label` up to `stop` (or the end).
std::string text_between(std::string_view text, std::string_view label, std::string_view stop) {
  auto pos = text.rfind(label);
  if (pos == std::string_view::npos) return "";
  pos += label.size();
  auto end = stop.empty() ? text.npos : text.find(stop, pos);
  return mnera::strip(text.substr(pos, end == std::string_view::npos ? text.npos : end - pos));
}

std::set<std::string> token_set(std::string_view text) {
  auto words = word_tokens(text);
  return {words.begin(), words.end()};
}

double jaccard(std::string_view a, std::string_view b) {
  auto ta = token_set(a), tb = token_set(b);
  if (ta.empty() && tb.empty()) return 1.0;
  std::size_t common = 0;
  for (auto& t : ta) common += tb.count(t);
  return static_cast<double>(common) / static_cast<double>(ta.size() + tb.size() - common);
}

bool negated(std::string_view text) {
  for (auto& w : word_tokens(text)) {
    if (w == "not" || w == "never" || w == "no" || w == "t" || w == "nt" || w == "without") return true;
  }
  return false;
}

std::set<std::string> numbers(std::string_view text) {
  std::set<std::string> out;
  for (auto& w : word_tokens(text)) {
    if (std::any_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; })) out.insert(w);
  }
  return out;
}

bool temporal(std::string_view text) {
  static const char* markers[] = {"now",      "switched", "migrated", "upgraded", "moved",
                                  "replaced", "instead",  "updated",  "changed"};
  for (auto& w : word_tokens(text))
    for (auto* m : markers)
      if (w == m) return true;
  return false;
}

// Existing/Proposed memory pair of the conflict resolver: {"outcome", "reason"}.
std::string conflict_answer(std::string_view prompt) {
  std::string existing = line_after(prompt, "Existing Memory:");
  std::string proposed = line_after(prompt, "Proposed Memory:");
  ordered_json out;
  auto ne = numbers(existing), np = numbers(proposed);
  if (negated(existing) != negated(proposed) && jaccard(existing, proposed) >= 0.3) {
    out = {{"outcome", "conflict"}, {"reason", "One memory negates what the other states."}};
  } else if (!ne.empty() && !np.empty() && ne != np) {
    if (temporal(proposed)) {
      out = {{"outcome", "supersedes"}, {"reason", "The proposed memory is a newer value of the same setting."}};
    } else {
      out = {{"outcome", "conflict"}, {"reason", "The memories give different values for the same subject."}};
    }
  } else {
    out = {{"outcome", "distinct"}, {"reason", "The memories cover different details and can coexist."}};
  }
  return out.dump();
}

struct Kind {
  const char* type;
  double importance;
  std::vector<const char*> cues;
};

// Conversation extraction: every sentence with a cue becomes a candidate.
std::string extraction_answer(std::string_view prompt) {
  static const std::vector<Kind> kinds = {
      {"error", 1.0, {"leak", "leaked", "credential", "secret"}},
      {"error", 0.7, {"error", "bug", "fixed", "failed", "failure", "crash", "broke", "regression"}},
      {"decision",
       0.8,
       {"decided", "decide", "decision", "chose", "choose", "going with", "will use", "we use", "switch to", "adopt"}},
      {"preference", 0.6, {"prefer", "prefers", "preferred", "rather"}},
      {"pattern", 0.6, {"always", "never", "whenever", "pattern", "lesson", "make sure"}},
  };
  auto pos = prompt.rfind("Conversation:");
  std::string conversation(prompt.substr(pos + std::string_view("Conversation:").size()));
  // The strict-JSON sentence appended by the client is no part of the conversation.
  auto tail = conversation.find("Respond with strict JSON only");
  if (tail != std::string::npos) conversation.resize(tail);

  std::vector<std::string> sentences;
  for (auto& line : mnera::splitlines(conversation)) {
    std::string rest = line;
    // Drop a speaker prefix such as "user:" or "assistant:".
    auto colon = rest.find(':');
    if (colon != std::string::npos && colon < 20 && rest.substr(0, colon).find(' ') == std::string::npos) {
      rest = rest.substr(colon + 1);
    }
    std::size_t start = 0;
    for (std::size_t i = 0; i <= rest.size(); ++i) {
      bool end = i == rest.size() ||
                 ((rest[i] == '.' || rest[i] == '!' || rest[i] == '?') && (i + 1 == rest.size() || rest[i + 1] == ' '));
      if (end) {
        std::string s = mnera::strip(rest.substr(start, i - start + (i < rest.size() ? 1 : 0)));
        if (!s.empty()) sentences.push_back(s);
        start = i + 1;
      }
    }
  }

  ordered_json memories = ordered_json::array();
  std::set<std::string> seen;
  for (auto& s : sentences) {
    if (mnera::cp_len(s) < 12 || !seen.insert(mnera::to_lower(s)).second) continue;
    std::string lower = " " + mnera::to_lower(s) + " ";
    for (auto& kind : kinds) {
      bool hit = std::any_of(kind.cues.begin(), kind.cues.end(), [&](const char* cue) {
        return has(lower, std::string(" ") + cue + " ") || has(lower, std::string(" ") + cue + ",") ||
               has(lower, std::string(" ") + cue + ".");
      });
      if (!hit) continue;
      memories.push_back({{"content", mnera::cp_prefix(s, 500)},
                          {"memory_type", kind.type},
                          {"importance", kind.importance},
                          {"tags", ordered_json::array({kind.type})}});
      break;
    }
  }
  return ordered_json{{"memories", memories}}.dump();
}

// Audit pair classification of "Memory A" and "Memory B".
std::string audit_pair_answer(std::string_view prompt) {
  std::string a = text_between(prompt, "Memory A:", "Memory B");
  std::string b = text_between(prompt, "Memory B:", "\n\n");
  double sim = cosine(embed_text(a), embed_text(b));
  ordered_json out;
  if (negated(a) != negated(b) && jaccard(a, b) >= 0.3) {
    out = {{"category", "conflict"},
           {"confidence", 0.8},
           {"finding", "The two memories contradict each other."},
           {"suggested_fix", "Keep the correct memory and archive the other."}};
  } else if (sim >= 0.9) {
    out = {{"category", "redundancy"},
           {"confidence", 0.85},
           {"finding", "One memory restates the other."},
           {"suggested_fix", "Merge them into one memory."}};
  } else {
    out = {{"category", "related"},
           {"confidence", 0.6},
           {"finding", "The memories share a topic but hold distinct details."},
           {"suggested_fix", "Keep both memories."}};
  }
  return out.dump();
}

// Merge: the distinct lines of "Memory 1:", "Memory 2:", ... blocks, in order.
std::string merge_answer(std::string_view prompt) {
  std::vector<std::string> kept;
  std::set<std::string> seen;
  for (int i = 1;; ++i) {
    std::string label = "Memory " + std::to_string(i) + ":";
    if (!has(prompt, label)) break;
    std::string block = text_between(prompt, label, "\n---");
    for (auto& line : mnera::splitlines(block)) {
      std::string s = mnera::strip(line);
      if (!s.empty() && seen.insert(mnera::to_lower(s)).second) kept.push_back(s);
    }
  }
  std::string out;
  for (auto& s : kept) out += (out.empty() ? "" : " ") + s;
  return out.empty() ? "No facts to merge." : out;
}

// Reasoning contradictions over lines of {"id": ..., "content": ...} objects.
std::string contradictions_answer(const std::vector<std::pair<std::string, std::string>>& items) {
  ordered_json out = ordered_json::array();
  for (std::size_t i = 0; i < items.size(); ++i) {
    for (std::size_t j = i + 1; j < items.size(); ++j) {
      auto& [ida, a] = items[i];
      auto& [idb, b] = items[j];
      bool clash = (negated(a) != negated(b) && jaccard(a, b) >= 0.3) ||
                   (jaccard(a, b) >= 0.5 && !numbers(a).empty() && !numbers(b).empty() && numbers(a) != numbers(b));
      if (clash) {
        out.push_back({{"memory_ids", {ida, idb}},
                       {"conflict", "The two memories make claims that cannot both hold."},
                       {"confidence", 0.8}});
      }
    }
  }
  return out.dump();
}

std::vector<std::pair<std::string, std::string>> id_content_lines(std::string_view prompt) {
  std::vector<std::pair<std::string, std::string>> items;
  for (auto& line : mnera::splitlines(prompt)) {
    std::string s = mnera::strip(line);
    if (s.empty() || s.front() != '{') continue;
    auto value = json::parse(s, nullptr, false);
    if (value.is_object() && value.contains("id") && value.contains("content") && value["content"].is_string()) {
      items.emplace_back(value["id"].is_string() ? value["id"].get<std::string>() : value["id"].dump(),
                         value["content"].get<std::string>());
    }
  }
  return items;
}

// Listed memories "- [type] ..." (patterns and synthesis prompts).
std::vector<std::pair<std::string, std::string>> typed_lines(std::string_view prompt) {
  std::vector<std::pair<std::string, std::string>> items;
  for (auto& line : mnera::splitlines(prompt)) {
    std::string s = mnera::strip(line);
    if (s.rfind("- [", 0) != 0) continue;
    auto close = s.find(']');
    if (close == std::string::npos) continue;
    std::string rest = mnera::strip(s.substr(close + 1));
    auto bar = rest.find(" | ");
    if (bar != std::string::npos) rest = rest.substr(bar + 3);
    items.emplace_back(s.substr(3, close - 3), rest);
  }
  return items;
}

std::string patterns_answer(std::string_view prompt) {
  std::map<std::string, int> counts;
  for (auto& [type, content] : typed_lines(prompt)) counts[type]++;
  ordered_json patterns = ordered_json::array();
  for (auto& [type, n] : counts) {
    patterns.push_back("Recurring " + type + " records (" + std::to_string(n) + ")");
  }
  std::string summary = counts.empty() ? "No execution records to compare."
                                       : "The records fall into " + std::to_string(counts.size()) + " recurring kinds.";
  return ordered_json{{"patterns", patterns}, {"summary", summary}}.dump();
}

// Gaps and improvements: every listed entry ("id=<id> ...") shorter than 80 characters.
std::string gaps_answer(std::string_view prompt) {
  ordered_json out = ordered_json::array();
  for (auto& line : mnera::splitlines(prompt)) {
    auto pos = line.find("id=");
    if (pos == std::string::npos) continue;
    auto end = line.find_first_of(" \t", pos);
    std::string id = line.substr(pos + 3, end == std::string::npos ? std::string::npos : end - pos - 3);
    if (id.empty() || mnera::cp_len(line) >= 80) continue;
    out.push_back({{"category", "improvement"},
                   {"severity", "low"},
                   {"confidence", 0.7},
                   {"memory_ids", {id}},
                   {"finding", "The entry is brief and lacks its reason or its use."},
                   {"suggested_fix", "Add why the rule holds and when it applies."}});
  }
  return out.dump();
}

std::string plain_answer(std::string_view prompt) {
  auto items = typed_lines(prompt);
  if (!items.empty()) return "Main lesson: " + mnera::cp_prefix(items.front().second, 300);
  for (auto& line : mnera::splitlines(prompt)) {
    std::string s = mnera::strip(line);
    if (!s.empty()) return "Noted: " + mnera::cp_prefix(s, 200);
  }
  return "Noted.";
}

}  // namespace

std::vector<GenerationRule> parse_rules(const nlohmann::json& rules) {
  if (!rules.is_array()) throw std::invalid_argument("rules must be a JSON list");
  std::vector<GenerationRule> out;
  for (auto& rule : rules) {
    if (!rule.is_object() || !rule.contains("contains") || !rule["contains"].is_string() || !rule.contains("answer")) {
      throw std::invalid_argument("each rule needs \"contains\" (text) and \"answer\"");
    }
    GenerationRule r;
    r.contains = rule["contains"].get<std::string>();
    r.answer = rule["answer"].is_string() ? rule["answer"].get<std::string>() : rule["answer"].dump();
    if (rule.contains("model") && rule["model"].is_string()) r.model = rule["model"].get<std::string>();
    out.push_back(std::move(r));
  }
  return out;
}

void Generator::add_rules(std::vector<GenerationRule> rules) {
  added_rules_.insert(added_rules_.begin(), rules.begin(), rules.end());
}

std::string Generator::answer(std::string_view model, std::string_view prompt) const {
  for (auto* list : {&added_rules_, &script_rules_}) {
    for (auto& rule : *list) {
      if (rule.model && *rule.model != model) continue;
      if (has(prompt, rule.contains)) return rule.answer;
    }
  }
  return builtin_answer(prompt);
}

std::string builtin_answer(std::string_view prompt) {
  const bool wants_json = has(prompt, "Respond with strict JSON only");
  if (has(prompt, "Existing Memory:") && has(prompt, "Proposed Memory:")) return conflict_answer(prompt);
  if (has(prompt, "Conversation:")) return extraction_answer(prompt);
  if (has(prompt, "Memory A") && has(prompt, "Memory B")) return audit_pair_answer(prompt);
  if (has(prompt, "Memory 1:") && !wants_json) return merge_answer(prompt);
  if (wants_json) {
    auto items = id_content_lines(prompt);
    if (!items.empty()) return contradictions_answer(items);
    if (has_ci(prompt, "gap") && has_ci(prompt, "improvement")) return gaps_answer(prompt);
    if (has_ci(prompt, "patterns") && has_ci(prompt, "summary")) return patterns_answer(prompt);
    if (has_ci(prompt, "array")) return "[]";
    return "{}";
  }
  return plain_answer(prompt);
}

}  // namespace standin
