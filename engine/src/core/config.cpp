#include "core/config.h"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <variant>

#include "common/text.h"
#include "common/validation.h"

extern char** environ;

namespace mnera {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

using S = MneraEngineSettings;
using Member = std::variant<std::string S::*, double S::*, std::int64_t S::*, bool S::*>;

struct SettingSpec {
  std::string_view field;
  std::string_view env;
  Member member;
  bool secret = false;
};

// Every setting: field name, environment name, the member it fills.
const SettingSpec kSettings[] = {
    {"tollvex_base_url", "TOLLVEX_BASE_URL", &S::tollvex_base_url},
    {"tollvex_request_timeout_seconds", "TOLLVEX_REQUEST_TIMEOUT_SECONDS", &S::tollvex_request_timeout_seconds},
    {"tollvex_health_timeout_seconds", "TOLLVEX_HEALTH_TIMEOUT_SECONDS", &S::tollvex_health_timeout_seconds},
    {"tollvex_api_token", "TOLLVEX_API_TOKEN", &S::tollvex_api_token, true},
    {"tollvex_endpoint_file", "TOLLVEX_ENDPOINT_FILE", &S::tollvex_endpoint_file},
    {"warmup_embeddings_on_startup", "MNERA_WARMUP_EMBEDDINGS", &S::warmup_embeddings_on_startup},
    {"backend", "MNERA_BACKEND", &S::backend},
    {"data_dir", "MNERA_DATA_DIR", &S::data_dir},
    {"database_url", "DATABASE_URL", &S::database_url, true},
    {"redis_url", "REDIS_URL", &S::redis_url},
    {"qdrant_url", "QDRANT_URL", &S::qdrant_url},
    {"nats_url", "NATS_URL", &S::nats_url},
    {"redis_memory_ttl_seconds", "REDIS_MEMORY_TTL_SECONDS", &S::redis_memory_ttl_seconds},
    {"postgres_lock_timeout_seconds", "MNERA_PG_LOCK_TIMEOUT_SECONDS", &S::postgres_lock_timeout_seconds},
    {"postgres_statement_timeout_seconds", "MNERA_PG_STATEMENT_TIMEOUT_SECONDS",
     &S::postgres_statement_timeout_seconds},
    {"postgres_idle_transaction_timeout_seconds", "MNERA_PG_IDLE_TRANSACTION_TIMEOUT_SECONDS",
     &S::postgres_idle_transaction_timeout_seconds},
    {"postgres_answer_timeout_seconds", "MNERA_PG_ANSWER_TIMEOUT_SECONDS", &S::postgres_answer_timeout_seconds},
    {"vector_upkeep_interval_seconds", "MNERA_VECTOR_UPKEEP_INTERVAL_SECONDS", &S::vector_upkeep_interval_seconds},
    {"vector_orphan_grace_seconds", "MNERA_VECTOR_ORPHAN_GRACE_SECONDS", &S::vector_orphan_grace_seconds},
    {"enable_consumers", "MNERA_ENGINE_ENABLE_CONSUMERS", &S::enable_consumers},
    {"consumer_poll_timeout_seconds", "CONSUMER_POLL_TIMEOUT_SECONDS", &S::consumer_poll_timeout_seconds},
    {"cache_similarity_threshold", "CACHE_SIMILARITY_THRESHOLD", &S::cache_similarity_threshold},
    {"cache_ttl_seconds", "CACHE_TTL_SECONDS", &S::cache_ttl_seconds},
    {"conflict_similarity_threshold", "CONFLICT_SIMILARITY_THRESHOLD", &S::conflict_similarity_threshold},
    {"artifact_project_quota", "ARTIFACT_PROJECT_QUOTA", &S::artifact_project_quota},
    {"artifact_global_quota", "ARTIFACT_GLOBAL_QUOTA", &S::artifact_global_quota},
    {"workspace_watcher_enabled", "WORKSPACE_WATCHER_ENABLED", &S::workspace_watcher_enabled},
    {"workspace_watcher_paths_raw", "WORKSPACE_WATCHER_PATHS", &S::workspace_watcher_paths_raw},
    {"workspace_watcher_debounce_ms", "WORKSPACE_WATCHER_DEBOUNCE_MS", &S::workspace_watcher_debounce_ms},
    {"extract_model", "EXTRACT_MODEL", &S::extract_model},
    {"conflict_model", "CONFLICT_MODEL", &S::conflict_model},
    {"context_model", "CONTEXT_MODEL", &S::context_model},
    {"embed_model", "EMBED_MODEL", &S::embed_model},
    {"write_dedup_threshold", "WRITE_DEDUP_THRESHOLD", &S::write_dedup_threshold},
    {"embed_context_length", "EMBED_CONTEXT_LENGTH", &S::embed_context_length},
};

std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Looks `name` up without regard to case; an entry spelled exactly as asked wins.
const std::string* find_env(const EnvironMap& env, std::string_view name) {
  if (auto it = env.find(std::string(name)); it != env.end()) return &it->second;
  for (const auto& [key, value] : env) {
    if (upper_ascii(key) == name) return &value;
  }
  return nullptr;
}

// Puts the entries of `source` that name a setting into `values` (keyed by environment name).
void overlay(std::map<std::string_view, std::string>& values, const EnvironMap& source) {
  for (const auto& spec : kSettings) {
    if (const std::string* v = find_env(source, spec.env)) values[spec.env] = *v;
  }
}

bool is_blank_char(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_line_blanks(std::string_view s) {
  while (!s.empty() && (is_blank_char(s.front()) || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (is_blank_char(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string home_folder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  std::array<char, 4096> buf{};
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    return found->pw_dir;
  }
  return {};
}

std::string db_file_path(const MneraEngineSettings& s, const char* file_name) {
  fs::path dir = s.data_dir_path();
  if (dir.empty()) dir = ".";
  fs::create_directories(dir);
  return (dir / file_name).string();
}

}  // namespace

EnvironMap process_environ() {
  EnvironMap out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view kv(*entry);
    const auto eq = kv.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    out.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  return out;
}

std::string expand_user(const std::string& path) {
  if (path.empty() || path.front() != '~') return path;
  const auto slash = path.find('/');
  const std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  std::string home;
  if (user.empty()) {
    home = home_folder();
  } else {
    std::array<char, 4096> buf{};
    passwd pw{};
    passwd* found = nullptr;
    if (getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
      home = found->pw_dir;
    }
  }
  if (home.empty()) return path;
  if (slash == std::string::npos) return home;
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  return home + path.substr(slash);
}

std::vector<std::string> settings_env_files(const EnvironMap& environ_map) {
  std::vector<std::string> files{".env"};
  if (const std::string* dir = find_env(environ_map, "MNERA_DATA_DIR")) {
    const std::string trimmed = strip(*dir);
    if (!trimmed.empty()) files.push_back((fs::path(expand_user(trimmed)) / "mnera.env").string());
  }
  return files;
}

const std::vector<std::string>& settings_env_files() {
  static const std::vector<std::string> files = settings_env_files(process_environ());
  return files;
}

EnvironMap read_env_file(const std::string& path) {
  EnvironMap out;
  std::ifstream in(path, std::ios::binary);
  if (!in) return out;
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string text = buffer.str();
  const std::size_t n = text.size();
  std::size_t pos = 0;
  auto line_end = [&](std::size_t from) {
    const auto nl = text.find('\n', from);
    return nl == std::string::npos ? n : nl;
  };
  while (pos < n) {
    const std::size_t eol = line_end(pos);
    std::string_view line = trim_line_blanks(std::string_view(text).substr(pos, eol - pos));
    std::size_t next = eol + 1;
    if (line.empty() || line.front() == '#') {
      pos = next;
      continue;
    }
    if (line.size() > 7 && line.substr(0, 6) == "export" && is_blank_char(line[6])) {
      line = trim_line_blanks(line.substr(7));
    }
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) {
      pos = next;
      continue;
    }
    const std::string name(trim_line_blanks(line.substr(0, eq)));
    // The value starts after '=' on this line; a quoted value may run over several lines.
    std::size_t v = static_cast<std::size_t>(line.data() - text.data()) + eq + 1;
    while (v < n && is_blank_char(text[v])) ++v;
    std::string value;
    const char quote = v < n ? text[v] : '\0';
    bool quoted = false;
    if (quote == '\'' || quote == '"') {
      std::string acc;
      std::size_t i = v + 1;
      for (; i < n; ++i) {
        const char c = text[i];
        if (c == quote) break;
        if (quote == '"' && c == '\\' && i + 1 < n) {
          const char e = text[++i];
          switch (e) {
            case 'n':
              acc += '\n';
              break;
            case 't':
              acc += '\t';
              break;
            case 'r':
              acc += '\r';
              break;
            case '"':
              acc += '"';
              break;
            case '\\':
              acc += '\\';
              break;
            case '\'':
              acc += '\'';
              break;
            default:
              acc += '\\';
              acc += e;
              break;
          }
          continue;
        }
        acc += c;
      }
      if (i < n) {  // closed: the rest of its line is ignored
        value = std::move(acc);
        quoted = true;
        next = line_end(i) + 1;
      }
    }
    if (!quoted) {
      std::string_view raw = std::string_view(text).substr(v, eol > v ? eol - v : 0);
      for (std::size_t i = 1; i < raw.size(); ++i) {
        if (raw[i] == '#' && is_blank_char(raw[i - 1])) {
          raw = raw.substr(0, i);
          break;
        }
      }
      value = std::string(trim_line_blanks(raw));
    }
    if (!name.empty()) out[name] = std::move(value);
    pos = next;
  }
  return out;
}

MneraEngineSettings MneraEngineSettings::load() { return load_from(settings_env_files(), process_environ()); }

MneraEngineSettings MneraEngineSettings::load_from(const std::vector<std::string>& env_files,
                                                   const EnvironMap& environ_map) {
  std::map<std::string_view, std::string> values;  // environment name -> text
  for (const auto& file : env_files) overlay(values, read_env_file(file));
  overlay(values, environ_map);

  ojson input = ojson::object();
  for (const auto& spec : kSettings) {
    if (auto it = values.find(spec.env); it != values.end()) input[spec.field] = it->second;
  }

  MneraEngineSettings s;
  ObjectReader reader(input, "MneraEngineSettings", InputMode::text);
  for (const auto& spec : kSettings) {
    const std::string_view key = spec.field;
    std::visit(
        [&](auto member) {
          using T = std::remove_reference_t<decltype(s.*member)>;
          if constexpr (std::is_same_v<T, std::string>) {
            s.*member = reader.string_or(key, s.*member);
          } else if constexpr (std::is_same_v<T, double>) {
            s.*member = reader.float_or(key, s.*member);
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            s.*member = reader.int_or(key, s.*member);
          } else {
            s.*member = reader.bool_or(key, s.*member);
          }
        },
        spec.member);
  }
  if (!reader.ok()) {
    std::vector<std::string> names;
    std::string message = "invalid engine settings:";
    for (const auto& error : reader.errors()) {
      const std::string field = error.loc.empty() ? std::string() : error.loc[0].get<std::string>();
      for (const auto& spec : kSettings) {
        if (spec.field != field) continue;
        names.emplace_back(spec.env);
        message += " " + std::string(spec.env) + " (" + field + "): " + error.msg;
        if (!spec.secret && error.input.is_string()) {
          message += " (got '" + error.input.get<std::string>() + "')";
        }
        message += ";";
      }
    }
    message.pop_back();
    throw SettingsError(std::move(names), message);
  }
  return s;
}

bool MneraEngineSettings::is_embedded() const { return to_lower(strip(backend)) == "embedded"; }

std::string MneraEngineSettings::data_dir_path() const { return expand_user(data_dir); }

std::string MneraEngineSettings::sqlite_db_path() const { return db_file_path(*this, "mnera.db"); }

std::string MneraEngineSettings::connections_db_path() const { return db_file_path(*this, "connections.db"); }

std::vector<std::string> MneraEngineSettings::workspace_watcher_paths() const {
  std::vector<std::string> out;
  std::string_view rest = workspace_watcher_paths_raw;
  while (true) {
    const auto comma = rest.find(',');
    const std::string piece = strip(rest.substr(0, comma));
    if (!piece.empty()) out.push_back(expand_user(piece));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

bool MneraEngineSettings::tollvex_configured() const {
  return !strip(tollvex_base_url).empty() || !strip(tollvex_endpoint_file).empty();
}

}  // namespace mnera
