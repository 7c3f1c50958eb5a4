// Export and import of a portable archive through the real engine. It fills a fresh data folder
// with N memories and a random 768-element vector each (written straight through the stores,
// not through the write path), starts the engine on it and times POST /api/v1/export, then
// starts a second engine on an empty folder and times POST /api/v1/import of that archive (plain
// and, with --passphrase, enciphered). It prints the times, each engine's peak resident set and
// the archive and database sizes, and asserts nothing.
//
//   bench_archive_transfer [--memories 10000] [--passphrase ""]
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "common/ids.h"
#include "core/config.h"
#include "store/sqlite_store.h"
#include "support/engine_process.h"
#include "support/process.h"
#include "support/test_support.h"
#include "vectors/sqlite_vec_store.h"

namespace {

using namespace mnera;
using namespace mnera::test;
using Clock = std::chrono::steady_clock;

double peak_rss_mib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0.0;
}

double mib(std::uintmax_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

std::uintmax_t database_bytes(const std::string& dir) {
  std::uintmax_t total = 0;
  for (const char* name : {"mnera.db", "mnera.db-wal"}) {
    std::error_code ec;
    auto size = std::filesystem::file_size(std::filesystem::path(dir) / name, ec);
    if (!ec) total += size;
  }
  return total;
}

void fill(const std::string& dir, int n) {
  auto settings = std::make_shared<MneraEngineSettings>();
  settings->data_dir = dir;
  SqliteMemoryStore store(dir + "/mnera.db");
  SqliteVectorStore vectors(settings, bin_path("vec0.so"));
  std::mt19937 rng(7);
  std::normal_distribution<float> normal;
  for (int i = 0; i < n; ++i) {
    StoredMemoryRecord m;
    m.id = uuid4();
    m.content = "Benchmark memory " + std::to_string(i) + ": the build of module " + std::to_string(i % 97) +
                " uses Ninja and ccache, and its tests run under ctest with four jobs.";
    m.content_hash = sha256_hex(m.content);
    m.memory_type = "fact";
    m.importance = 0.5;
    m.source_agent = "bench";
    m.project_id = DEFAULT_PROJECT_ID;
    m.embedding_id = m.id;
    m.tags = {"bench"};
    m.created_at = "2026-03-01T10:00:00Z";
    m.updated_at = m.created_at;
    std::vector<float> v(EMBED_DIMS);
    for (auto& x : v) x = normal(rng);
    run_sync(store.insert_memory(m));
    run_sync(vectors.upsert_memory_embedding(m.id, std::move(v), nlohmann::ordered_json::object()));
  }
  run_sync(vectors.close());
  run_sync(store.close());
}

// Runs curl (no time limit: a large import may take minutes under load); answers the HTTP status.
int curl(std::vector<std::string> args) {
  std::vector<std::string> argv = {"curl", "-s", "-w", "%{http_code}"};
  argv.insert(argv.end(), args.begin(), args.end());
  Process process = Process::spawn({.argv = argv, .stdout_mode = Output::capture});
  process.wait_for(std::chrono::hours(1));
  std::string status = process.stdout_text();
  return status.empty() ? 0 : std::stoi(status);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  int n = 10000;
  std::string passphrase;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--memories") {
      n = std::stoi(argv[i + 1]);
    } else if (flag == "--passphrase") {
      passphrase = argv[i + 1];
    } else {
      std::fprintf(stderr, "unknown flag %s\n", flag.c_str());
      return 2;
    }
  }
  TempDir source_dir;
  std::printf("== %d memories with vectors%s ==\n", n, passphrase.empty() ? "" : ", enciphered");
  auto start = Clock::now();
  fill(source_dir.path().string(), n);
  std::printf("fill (stores directly): %.2f s, database %.1f MiB\n",
              std::chrono::duration<double>(Clock::now() - start).count(), mib(database_bytes(source_dir.path().string())));

  TempDir work;
  const std::string archive = work.file("snap.mnerapack"), answer = work.file("import.json");
  {
    EngineProcessOptions options;
    options.data_dir = source_dir.path().string();
    EngineProcess engine(std::move(options));
    nlohmann::json body = nlohmann::json::object();
    if (!passphrase.empty()) body["passphrase"] = passphrase;
    start = Clock::now();
    int status = curl({"-X", "POST", engine.base_url() + "/api/v1/export", "-H", "content-type: application/json",
                       "--data-binary", body.dump(), "-o", archive});
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("export: status %d in %.2f s, archive %.1f MiB, engine peak RSS %.1f MiB\n", status, seconds,
                mib(std::filesystem::file_size(archive)), peak_rss_mib(engine.pid()));
  }
  {
    EngineProcess engine;
    std::vector<std::string> args = {"-X", "POST", engine.base_url() + "/api/v1/import", "-F",
                                     "file=@" + archive + ";filename=snap.mnerapack", "-o", answer};
    if (!passphrase.empty()) args.insert(args.end(), {"-F", "passphrase=" + passphrase});
    start = Clock::now();
    int status = curl(args);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("import: status %d in %.2f s, engine peak RSS %.1f MiB, database %.1f MiB\n", status, seconds,
                peak_rss_mib(engine.pid()), mib(database_bytes(engine.data_dir())));
    std::printf("import answer: %s\n", read_file(answer).substr(0, 300).c_str());
  }
  return 0;
}
