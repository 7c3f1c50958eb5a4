#include "cli/commands.h"

#include <fstream>
#include <iterator>
#include <sstream>

#include "cli/output.h"
#include "common/json_input.h"
#include "common/json_text.h"
#include "common/text.h"
#include "transfer/archive_format.h"

namespace mnera::cli {

using ojson = nlohmann::ordered_json;

namespace {

// An exported archive up to this size is read back for the number of memories it holds.
constexpr std::size_t kArchiveCheckedBytes = 4u << 20;

// The number of memories an exported archive holds; nullopt when it cannot be read.
std::optional<std::size_t> archived_memory_count(std::string_view archive, const std::string& passphrase) {
  try {
    std::optional<std::string> key;
    if (!passphrase.empty()) key = passphrase;
    // The manifest counts what the archive holds; the members themselves need not be unpacked.
    ArchiveSummary summary = summarize_archive(archive, key);
    if (!summary.manifest) return std::nullopt;
    auto manifest = parse_json_input<nlohmann::json>(*summary.manifest);
    const auto& count = manifest.at("counts").at("memories");
    return count.get<std::size_t>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string body_text(const ojson& body) {
  JsonTextOptions options;
  options.compact = true;
  options.ensure_ascii = false;
  return json_text(body, options);
}

ojson call_post(CommandContext& c, const std::string& path, const ojson& body) {
  std::string url = c.url + path;
  return checked_json(c.http.post(url, body_text(body)), "POST " + url);
}

ojson call_get(CommandContext& c, const std::string& path) {
  std::string url = c.url + path;
  return checked_json(c.http.get(url), "GET " + url);
}

ojson filter_json(const FilterFlags& f) {
  ojson filter = ojson::object();
  if (!f.project.empty()) filter["project_id"] = f.project;
  if (f.memory_type) filter["memory_type"] = *f.memory_type;
  if (!f.tags.empty()) filter["tags"] = f.tags;
  if (f.min_importance) filter["min_importance"] = *f.min_importance;
  if (f.include_archived) filter["include_archived"] = true;
  return filter;
}

std::string read_content(CommandContext& c, const RememberArgs& a) {
  int sources = (a.content ? 1 : 0) + (a.from_stdin ? 1 : 0) + (a.file ? 1 : 0);
  if (sources != 1) {
    throw CliExit(2, "provide exactly one memory content source: argument, --stdin, or --file");
  }
  if (a.content) return *a.content;
  if (a.from_stdin) return std::string(std::istreambuf_iterator<char>(c.in), {});
  std::string text = read_file_bytes(*a.file);
  if (!is_valid_utf8(text)) throw CliExit(1, *a.file + ": not valid UTF-8 text");
  return text;
}

}  // namespace

std::string file_name_of(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string read_file_bytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw CliExit(1, "cannot read " + path);
  std::ostringstream data;
  data << file.rdbuf();
  if (file.bad()) throw CliExit(1, "cannot read " + path);
  return data.str();
}

ojson checked_json(const HttpAnswer& answer, const std::string& what) {
  // The engine's answer is outside input like any other: its nesting is bounded before parsing.
  ojson body(ojson::value_t::discarded);
  std::string refusal;
  try {
    body = parse_json_input(answer.body);
  } catch (const JsonInputError& e) {
    refusal = e.what();
  } catch (const ojson::parse_error&) {
  }
  if (answer.status >= 400) {
    std::string message = what + " answered " + std::to_string(answer.status);
    if (!body.is_discarded() && body.is_object() && body.contains("detail")) {
      message += ": " + plain(body["detail"]);
    } else if (!answer.body.empty()) {
      message += ": " + utf8_byte_prefix(answer.body, 500);
    }
    throw CliExit(1, message);
  }
  if (!refusal.empty()) throw CliExit(1, what + " answered JSON that was refused: " + refusal);
  if (body.is_discarded()) throw CliExit(1, what + " answered something that is not JSON");
  return body;
}

std::string encode_path_segment(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : text) {
    if (std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
      out.push_back(static_cast<char>(ch));
    } else {
      out.push_back('%');
      out.push_back(hex[ch >> 4]);
      out.push_back(hex[ch & 0xF]);
    }
  }
  return out;
}

void cmd_status(CommandContext& c) {
  ojson answer = call_get(c, "/api/v1/status");
  if (c.json) return print_json_sorted(c.out, answer);
  ojson stats = answer.value("stats", ojson::object());
  c.out << "healthy: " << plain_member(answer, "healthy", "null") << "\n"
        << "version: " << plain_member(answer, "version", "null") << "\n"
        << "memories: " << plain_member(stats, "memory_count", "null") << " active, "
        << plain_member(stats, "archived_memory_count", "null") << " archived\n"
        << "cache hit rate: " << plain_member(stats, "cache_hit_rate", "null") << "\n";
}

void cmd_remember(CommandContext& c, const RememberArgs& a) {
  std::string content = read_content(c, a);
  ojson body = {{"content", content}, {"type", a.memory_type}, {"importance", a.importance}};
  if (!a.project.empty()) body["project"] = a.project;
  if (!a.tags.empty()) body["tags"] = a.tags;
  ojson answer = call_post(c, "/api/v1/remember", body);
  if (c.json) return print_json_sorted(c.out, answer);
  c.out << "remembered " << plain_member(answer, "id", "null");
  if (answer.value("duplicate", false)) c.out << " duplicate";
  c.out << "\n";
}

void cmd_recall(CommandContext& c, const RecallArgs& a) {
  ojson body = {{"query", a.query}, {"limit", a.limit}};
  ojson filter = filter_json(a.filter);
  if (!filter.empty()) body["filter"] = filter;
  ojson answer =
      compact_memories(call_post(c, a.debug ? "/api/v1/recall?debug=true" : "/api/v1/recall", body), a.max_chars);
  if (c.json) return print_json_sorted(c.out, answer);
  print_memory_lines(c.out, answer);
}

void cmd_search(CommandContext& c, const SearchArgs& a) {
  ojson body = {{"query", a.query}, {"page", a.page}, {"page_size", a.page_size}};
  ojson filter = filter_json(a.filter);
  if (!filter.empty()) body["filter"] = filter;
  ojson answer = compact_memories(call_post(c, "/api/v1/search", body), a.max_chars);
  if (c.json) return print_json_sorted(c.out, answer);
  print_memory_lines(c.out, answer);
}

void cmd_get(CommandContext& c, const std::string& memory_id, bool include_archived, long long max_chars) {
  ojson answer = call_post(c, "/api/v1/get", {{"memory_id", memory_id}, {"include_archived", include_archived}});
  if (answer.contains("memory") && answer["memory"].is_object() && answer["memory"].contains("content") &&
      answer["memory"]["content"].is_string()) {
    answer["memory"]["content"] = truncate_text(answer["memory"]["content"].get<std::string>(), max_chars);
  }
  if (c.json) return print_json_sorted(c.out, answer);
  if (!answer.value("found", false) || !answer["memory"].is_object()) {
    c.out << "Memory not found.\n";
    return;
  }
  const ojson& m = answer["memory"];
  c.out << plain_member(m, "id", "null") << " [" << plain_member(m, "memory_type", "unknown")
        << " importance=" << plain_member(m, "importance", "?") << "]\n"
        << plain_member(m, "content", "") << "\n";
}

void cmd_forget(CommandContext& c, const std::string& memory_id, bool yes) {
  if (!yes) throw CliExit(2, "refusing to archive memory without --yes");
  ojson answer = call_post(c, "/api/v1/forget", {{"memory_id", memory_id}});
  if (c.json) return print_json_sorted(c.out, answer);
  c.out << "archived " << plain_member(answer, "archived_id", "null") << ": " << plain_member(answer, "success", "null")
        << "\n";
}

void cmd_share(CommandContext& c, const std::string& memory_id, const std::vector<std::string>& agents) {
  ojson answer = call_post(c, "/api/v1/share", {{"memory_id", memory_id}, {"target_agents", agents}});
  if (c.json) return print_json_sorted(c.out, answer);
  std::string joined;
  if (answer.contains("shared_with") && answer["shared_with"].is_array()) {
    for (const auto& agent : answer["shared_with"]) {
      if (!joined.empty()) joined += ", ";
      joined += plain(agent);
    }
  }
  c.out << "shared " << plain_member(answer, "memory_id", "null") << " with " << joined << "\n";
}

void cmd_cache_check(CommandContext& c, const std::string& query, const std::string& model, long long context_depth,
                     long long max_chars) {
  ojson answer =
      call_post(c, "/api/v1/cache/check", {{"query", query}, {"model", model}, {"context_depth", context_depth}});
  bool has_entry = answer.contains("entry") && answer["entry"].is_object();
  if (has_entry && answer["entry"].contains("response_text") && answer["entry"]["response_text"].is_string()) {
    answer["entry"]["response_text"] = truncate_text(answer["entry"]["response_text"].get<std::string>(), max_chars);
  }
  if (c.json) return print_json_sorted(c.out, answer);
  c.out << "hit: " << plain_member(answer, "hit", "null")
        << " similarity: " << plain_member(answer, "similarity", "null") << "\n";
  if (has_entry) c.out << plain_member(answer["entry"], "response_text", "") << "\n";
}

void cmd_audit(CommandContext& c, const std::string& scope, const std::string& project) {
  ojson body = {{"scope", scope}};
  if (!project.empty()) body["project_id"] = project;
  ojson answer = call_post(c, "/api/v1/memories/audit", body);
  if (c.json) return print_json_sorted(c.out, answer);
  ojson findings = answer.value("findings", ojson::array());
  c.out << "audit " << plain_member(answer, "run_id", "null") << " scope=" << plain_member(answer, "scope", "null")
        << " findings=" << (findings.is_array() ? findings.size() : 0) << "\n";
  if (!findings.is_array()) return;
  for (const auto& f : findings) {
    c.out << "- " << plain_member(f, "severity", "null") << " " << plain_member(f, "category", "null") << ": "
          << plain_member(f, "finding", "null") << "\n";
  }
}

void cmd_project_context(CommandContext& c, const std::string& project) {
  ojson answer = call_get(c, "/api/v1/project/" + encode_path_segment(project) + "/context");
  if (c.json) return print_json_sorted(c.out, answer);
  std::size_t agents =
      answer.contains("active_agents") && answer["active_agents"].is_array() ? answer["active_agents"].size() : 0;
  c.out << plain_member(answer, "name", "null") << " (" << plain_member(answer, "id", "null") << ")\n"
        << "memories: " << plain_member(answer, "memory_count", "null") << " active agents: " << agents << "\n";
}

void cmd_export(CommandContext& c, const ExportArgs& a) {
  ojson body = {{"memories", !a.no_memories}, {"projects", !a.no_projects}, {"audit_runs", !a.no_audit}};
  if (!a.since.empty()) body["since"] = a.since;
  if (!a.until.empty()) body["until"] = a.until;
  if (!a.projects.empty()) body["project_filter"] = a.projects;
  if (!a.passphrase.empty()) body["passphrase"] = a.passphrase;
  std::string url = c.url + "/api/v1/export";
  // Opened first, so that a path that cannot be written is refused before the engine does any work.
  OutputFile file(a.out);
  file.keep_first(kArchiveCheckedBytes);
  // An archive may be larger than any JSON answer: it goes straight to its file.
  HttpAnswer answer = c.http.post_to_file(url, body_text(body), file);
  if (answer.status >= 400) checked_json(answer, "POST " + url);
  file.commit();
  // An archive sent to standard output is not followed by anything else there.
  (file.is_standard_output() ? c.err : c.out) << "wrote " << file.written() << " bytes to " << a.out << "\n";
  // A filter that matches nothing gives a valid but empty archive, which is small; say so.
  if (!a.no_memories && file.whole_kept() && archived_memory_count(file.kept(), a.passphrase) == std::size_t{0}) {
    c.err << "warning: the archive holds 0 memories";
    if (!a.projects.empty() || !a.since.empty() || !a.until.empty()) {
      c.err << "; no memory matched --project, --since or --until";
    }
    c.err << "\n";
  }
}

void cmd_import(CommandContext& c, const std::string& path, bool confirm, const std::string& passphrase) {
  std::vector<FormPart> parts;
  parts.push_back({"file", read_file_bytes(path), file_name_of(path), "application/x-mnerapack"});
  if (!passphrase.empty()) parts.push_back({"passphrase", passphrase, std::nullopt, ""});
  std::string url = c.url + (confirm ? "/api/v1/import" : "/api/v1/import?dry_run=true");
  print_json_ordered(c.out, checked_json(c.http.post_form(url, parts), "POST " + url));
}

void cmd_import_foreign(CommandContext& c, const std::string& path, const std::string& format,
                        const std::string& project, bool confirm) {
  std::vector<FormPart> parts;
  parts.push_back({"file", read_file_bytes(path), file_name_of(path), "text/markdown"});
  parts.push_back({"format", format, std::nullopt, ""});
  if (!project.empty()) parts.push_back({"project", project, std::nullopt, ""});
  std::string url = c.url + (confirm ? "/api/v1/import/foreign" : "/api/v1/import/foreign?dry_run=true");
  print_json_ordered(c.out, checked_json(c.http.post_form(url, parts), "POST " + url));
}

}  // namespace mnera::cli
