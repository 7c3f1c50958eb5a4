// Engine settings: sources and their precedence, env-file syntax, bad values, derived values.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/config.h"
#include "support/test_support.h"

namespace mnera {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Sets (or unsets) environment variables for one scope and restores the earlier values.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }
  void set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Runs with the working directory switched to `dir`, restored afterwards.
class ScopedCwd {
 public:
  explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

TEST(Settings, EnvFileList) {
  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  struct Case {
    EnvironMap env;
    std::vector<std::string> files;
  };
  const std::vector<Case> cases = {
      {{}, {".env"}},
      {{{"MNERA_DATA_DIR", "  "}}, {".env"}},
      {{{"MNERA_DATA_DIR", "/srv/mnera"}}, {".env", "/srv/mnera/mnera.env"}},
      {{{"MNERA_DATA_DIR", " data "}}, {".env", "data/mnera.env"}},
  };
  for (const auto& c : cases) EXPECT_EQ(settings_env_files(c.env), c.files);
  if (!home.empty()) {
    EXPECT_EQ(settings_env_files({{"MNERA_DATA_DIR", "~/d"}}).back(), home + "/d/mnera.env");
  }
}

TEST(Settings, DefaultsWithoutAnySource) {
  const MneraEngineSettings s = MneraEngineSettings::load_from({}, {});
  EXPECT_EQ(s.backend, "docker");
  EXPECT_EQ(s.data_dir, ".mnera-data");
  EXPECT_EQ(s.tollvex_request_timeout_seconds, 30.0);
  EXPECT_EQ(s.artifact_global_quota, 10000);
  EXPECT_FALSE(s.enable_consumers);
  EXPECT_EQ(s.embed_model, "llamaserver-nomic-embed-text-v1-5-q4-k-m");
  EXPECT_EQ(s.database_url, "postgresql://agentmnera@localhost:5432/agentmnera");
  EXPECT_EQ(s.embed_context_length, 2048);
  EXPECT_FALSE(s.is_embedded());
}

TEST(Settings, EnvironmentOverDataDirFileOverDotEnvOverDefault) {
  test::TempDir tmp;
  const fs::path dot_env = tmp.path() / ".env";
  const fs::path data_env = tmp.path() / "data" / "mnera.env";
  write_file(dot_env,
             "EXTRACT_MODEL=dotenv\nCONFLICT_MODEL=dotenv\nCONTEXT_MODEL=dotenv\n"
             "CACHE_TTL_SECONDS=10\n");
  write_file(data_env, "EXTRACT_MODEL=datadir\nCONFLICT_MODEL=datadir\nCACHE_TTL_SECONDS=20\n");
  const EnvironMap env = {{"EXTRACT_MODEL", "environment"}, {"UNRELATED", "x"}};
  const MneraEngineSettings s = MneraEngineSettings::load_from({dot_env.string(), data_env.string()}, env);
  EXPECT_EQ(s.extract_model, "environment");                             // all three sources
  EXPECT_EQ(s.conflict_model, "datadir");                                // both files
  EXPECT_EQ(s.context_model, "dotenv");                                  // .env only
  EXPECT_EQ(s.embed_model, "llamaserver-nomic-embed-text-v1-5-q4-k-m");  // nowhere
  EXPECT_EQ(s.cache_ttl_seconds, 20);

  // A listed file that does not exist is skipped.
  const MneraEngineSettings skipped =
      MneraEngineSettings::load_from({dot_env.string(), (tmp.path() / "nope" / "mnera.env").string()}, {});
  EXPECT_EQ(skipped.conflict_model, "dotenv");
}

TEST(Settings, LoadReadsTheProcessEnvironmentAndTheWorkingDirectory) {
  test::TempDir tmp;
  write_file(tmp.path() / ".env", "EXTRACT_MODEL=from-file\nCONFLICT_MODEL=from-file\n");
  ScopedEnv env;
  env.set("EXTRACT_MODEL", "from-env");
  env.set("CONFLICT_MODEL", std::nullopt);
  ScopedCwd cwd(tmp.path());
  const MneraEngineSettings s = MneraEngineSettings::load();
  EXPECT_EQ(s.extract_model, "from-env");
  EXPECT_EQ(s.conflict_model, "from-file");
}

TEST(Settings, EnvFileSyntax) {
  test::TempDir tmp;
  const fs::path file = tmp.path() / "x.env";
  write_file(file,
             "# a comment\n"
             "\n"
             "   \n"
             "export TOLLVEX_BASE_URL=http://127.0.0.1:1234\n"
             "EXTRACT_MODEL = spaced  # trailing comment\n"
             "CONFLICT_MODEL='single # not a comment'\n"
             "CONTEXT_MODEL=\"double \\\"quoted\\\"\"  # comment\n"
             "EMBED_MODEL=\"two\nlines\"\n"
             "REDIS_URL=redis://h:1#frag\n"
             "not a setting line\n"
             "nats_url=nats://lower:1\r\n"
             "QDRANT_URL=first\n"
             "QDRANT_URL=second\n");
  const EnvironMap values = read_env_file(file.string());
  EXPECT_EQ(values.at("TOLLVEX_BASE_URL"), "http://127.0.0.1:1234");
  EXPECT_EQ(values.at("EXTRACT_MODEL"), "spaced");
  EXPECT_EQ(values.at("CONFLICT_MODEL"), "single # not a comment");
  EXPECT_EQ(values.at("CONTEXT_MODEL"), "double \"quoted\"");
  EXPECT_EQ(values.at("EMBED_MODEL"), "two\nlines");
  EXPECT_EQ(values.at("REDIS_URL"), "redis://h:1#frag");
  EXPECT_EQ(values.at("QDRANT_URL"), "second");
  EXPECT_EQ(values.count("not a setting line"), 0u);
  EXPECT_TRUE(read_env_file((tmp.path() / "missing.env").string()).empty());

  // Names match settings without regard to case.
  const MneraEngineSettings s = MneraEngineSettings::load_from({file.string()}, {});
  EXPECT_EQ(s.nats_url, "nats://lower:1");
  EXPECT_EQ(s.embed_model, "two\nlines");
}

TEST(Settings, BooleanAndNumberSpellings) {
  for (const char* yes : {"true", "TRUE", "1", "yes", "On", "t", "Y"}) {
    SCOPED_TRACE(yes);
    EXPECT_TRUE(MneraEngineSettings::load_from({}, {{"MNERA_ENGINE_ENABLE_CONSUMERS", yes}}).enable_consumers);
  }
  for (const char* no : {"false", "False", "0", "no", "off", "f", "N"}) {
    SCOPED_TRACE(no);
    EXPECT_FALSE(MneraEngineSettings::load_from({}, {{"WORKSPACE_WATCHER_ENABLED", no}}).workspace_watcher_enabled);
  }
  const MneraEngineSettings s = MneraEngineSettings::load_from({}, {{"TOLLVEX_REQUEST_TIMEOUT_SECONDS", "2.5"},
                                                                    {"CACHE_SIMILARITY_THRESHOLD", "1"},
                                                                    {"ARTIFACT_PROJECT_QUOTA", " 7 "},
                                                                    {"WRITE_DEDUP_THRESHOLD", "1e-1"}});
  EXPECT_EQ(s.tollvex_request_timeout_seconds, 2.5);
  EXPECT_EQ(s.cache_similarity_threshold, 1.0);
  EXPECT_EQ(s.artifact_project_quota, 7);
  EXPECT_EQ(s.write_dedup_threshold, 0.1);
}

TEST(Settings, BadValuesFailNamingTheSetting) {
  struct Case {
    EnvironMap env;
    std::vector<std::string> named;
  };
  const std::vector<Case> cases = {
      {{{"TOLLVEX_REQUEST_TIMEOUT_SECONDS", "abc"}}, {"TOLLVEX_REQUEST_TIMEOUT_SECONDS"}},
      {{{"ARTIFACT_PROJECT_QUOTA", "1.5"}}, {"ARTIFACT_PROJECT_QUOTA"}},
      {{{"EMBED_CONTEXT_LENGTH", ""}}, {"EMBED_CONTEXT_LENGTH"}},
      {{{"MNERA_WARMUP_EMBEDDINGS", "maybe"}}, {"MNERA_WARMUP_EMBEDDINGS"}},
      {{{"REDIS_MEMORY_TTL_SECONDS", "x"}, {"MNERA_ENGINE_ENABLE_CONSUMERS", "2"}},
       {"REDIS_MEMORY_TTL_SECONDS", "MNERA_ENGINE_ENABLE_CONSUMERS"}},
  };
  for (const auto& c : cases) {
    try {
      MneraEngineSettings::load_from({}, c.env);
      ADD_FAILURE() << "no error for " << c.named.front();
    } catch (const SettingsError& e) {
      EXPECT_EQ(e.settings(), c.named);
      for (const auto& name : c.named) {
        EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
      }
    }
  }
  // A bad value in a file fails too.
  test::TempDir tmp;
  write_file(tmp.path() / ".env", "CACHE_TTL_SECONDS=soon\n");
  EXPECT_THROW(MneraEngineSettings::load_from({(tmp.path() / ".env").string()}, {}), SettingsError);
}

TEST(Settings, DerivedValues) {
  struct BackendCase {
    const char* backend;
    bool embedded;
  };
  for (const auto& c : std::vector<BackendCase>{{" Embedded ", true},
                                                {"embedded", true},
                                                {"EMBEDDED\t", true},
                                                {"docker", false},
                                                {"postgres", false},
                                                {"", false}}) {
    MneraEngineSettings s;
    s.backend = c.backend;
    EXPECT_EQ(s.is_embedded(), c.embedded) << c.backend;
  }

  struct ToolCase {
    const char* base_url;
    const char* endpoint_file;
    bool configured;
  };
  for (const auto& c : std::vector<ToolCase>{
           {"", "", false}, {"  ", "\t ", false}, {"http://127.0.0.1:1", "", true}, {"", " /run/t.json ", true}}) {
    MneraEngineSettings s;
    s.tollvex_base_url = c.base_url;
    s.tollvex_endpoint_file = c.endpoint_file;
    EXPECT_EQ(s.tollvex_configured(), c.configured);
  }
}

TEST(Settings, WatcherPathsDropBlankPiecesAndExpandHome) {
  test::TempDir home;
  ScopedEnv env;
  env.set("HOME", home.path().string());
  const std::string h = home.path().string();
  struct Case {
    const char* raw;
    std::vector<std::string> paths;
  };
  const std::vector<Case> cases = {
      {"a, ,~/b,", {"a", h + "/b"}}, {"", {}}, {" , ,", {}}, {" ~ ", {h}}, {"/x,/y/~", {"/x", "/y/~"}},
  };
  for (const auto& c : cases) {
    MneraEngineSettings s;
    s.workspace_watcher_paths_raw = c.raw;
    EXPECT_EQ(s.workspace_watcher_paths(), c.paths) << c.raw;
  }
}

TEST(Settings, DatabasePathsCreateTheDataDirectory) {
  test::TempDir tmp;
  MneraEngineSettings s;
  s.data_dir = (tmp.path() / "a" / "b").string();
  EXPECT_EQ(s.sqlite_db_path(), (tmp.path() / "a" / "b" / "mnera.db").string());
  EXPECT_TRUE(fs::is_directory(tmp.path() / "a" / "b"));
  EXPECT_EQ(s.connections_db_path(), (tmp.path() / "a" / "b" / "connections.db").string());

  {  // The default data directory lies under the working directory.
    ScopedCwd cwd(tmp.path());
    EXPECT_EQ(MneraEngineSettings{}.sqlite_db_path(), ".mnera-data/mnera.db");
    EXPECT_TRUE(fs::is_directory(tmp.path() / ".mnera-data"));
  }
  {  // A leading ~ is the home folder.
    ScopedEnv env;
    env.set("HOME", tmp.path().string());
    MneraEngineSettings home;
    home.data_dir = "~/h";
    EXPECT_EQ(home.sqlite_db_path(), (tmp.path() / "h" / "mnera.db").string());
    EXPECT_TRUE(fs::is_directory(tmp.path() / "h"));
  }
  write_file(tmp.path() / "plain", "x");
  MneraEngineSettings blocked;
  blocked.data_dir = (tmp.path() / "plain" / "sub").string();
  EXPECT_THROW(blocked.sqlite_db_path(), fs::filesystem_error);
}

}  // namespace
}  // namespace mnera
