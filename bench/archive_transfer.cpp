// Import and export of a portable archive through the real engine, beside the floors of the
// same data in plain SQLite. It makes an archive of N memories with a random 768-element vector
// each (in-process, with the archive writer), then:
//   1. starts an engine on an empty data folder and times POST /api/v1/import of it;
//   2. starts that engine again (so its peak resident set starts from its idle figure) and times
//      POST /api/v1/export (through curl), enciphered when --passphrase is given;
//   3. times the floors on the imported mnera.db: `sqlite3 mnera.db .dump | gzip` and
//      `zcat dump.gz | sqlite3 fresh.db`.
// It prints the times, each engine's idle and peak resident set, the vectors it holds and the
// archive and database sizes, and asserts nothing. With --bad-lines N it first times the import
// of an archive whose memory member is N lines of "{}" (a few KiB uploaded), with the engine's
// CPU time, beside the floor of splitting those lines in-process. With --import-only it stops after
// step 1; with --archive PATH it imports the archive at PATH when that file exists (made by an
// earlier run with the same --memories), and otherwise makes it and keeps it there.
//
//   bench_archive_transfer [--memories 10000] [--passphrase ""] [--bad-lines 0] [--import-only]
//                          [--archive PATH] [--engine PATH]
//
// `--engine` runs another engine program (an older build, say) instead of the built one.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "common/ids.h"
#include "core/config.h"
#include "core/models.h"
#include "support/engine_process.h"
#include "support/process.h"
#include "support/test_support.h"
#include "transfer/archive_format.h"
#include "vectors/vector_store.h"

namespace {

using namespace mnera;
using namespace mnera::test;
using Clock = std::chrono::steady_clock;

// A figure of /proc/<pid>/status in MiB ("VmHWM:" the peak resident set, "VmRSS:" the current one).
double status_mib(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(field.size())) / 1024.0;
  }
  return 0.0;
}

double mib(std::uintmax_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::uintmax_t database_bytes(const std::string& dir) {
  std::uintmax_t total = 0;
  for (const char* name : {"mnera.db", "mnera.db-wal"}) {
    std::error_code ec;
    auto size = std::filesystem::file_size(std::filesystem::path(dir) / name, ec);
    if (!ec) total += size;
  }
  return total;
}

// An archive of these memory and vector members, with a manifest and their checksums.
std::string archive_of(const std::string& memories, const std::string& vectors) {
  const std::string empty;
  const std::string* checked[] = {&memories, &empty, &empty, &vectors};
  std::string checksums = checksums_text(checked);
  std::string manifest =
      R"({"schema_version":"1.0.0","mnera_version":"0.3.1","created_at":"2026-03-01T10:00:00Z",)"
      R"("source":{"host":"bench","postgres_version":"unknown","exporter":"cli"},"scope":{},"counts":{},"encryption":null})";
  const std::string* contents[] = {&manifest, &memories, &empty, &empty, &vectors, &checksums};
  std::string out;
  write_archive(out, contents, 1772359200);
  return out;
}

// An archive of `n` memories (real content hashes) and a random vector each.
std::string make_archive(int n) {
  std::mt19937 rng(7);
  std::normal_distribution<float> normal;
  std::string memories, vectors;
  std::vector<float> v(EMBED_DIMS);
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
    memories += memory_line(m);
    for (auto& x : v) x = normal(rng);
    vectors += *vector_line(m.id, v);
  }
  return archive_of(memories, vectors);
}

// Runs a program (no time limit: a large import may take minutes under load); answers its
// standard output.
std::string run(std::vector<std::string> argv) {
  Process process = Process::spawn({.argv = std::move(argv), .stdout_mode = Output::capture});
  process.wait_for(std::chrono::hours(1));
  return process.stdout_text();
}

// curl's HTTP status.
int curl(std::vector<std::string> args) {
  std::vector<std::string> argv = {"curl", "-s", "-w", "%{http_code}"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string status = run(argv);
  return status.empty() ? 0 : std::stoi(status);
}

// Times a shell pipeline under GNU time; answers (seconds, peak resident set in MiB of its
// largest process).
std::pair<double, double> timed_shell(const std::string& pipeline) {
  auto start = Clock::now();
  std::string out =
      run({"bash", "-c",
           "set -o pipefail; /usr/bin/time -f 'rss %M' bash -c '" + pipeline + "' 2>&1 >/dev/null | tail -1"});
  double seconds = seconds_since(start);
  double rss = 0;
  if (out.rfind("rss ", 0) == 0) rss = std::stod(out.substr(4)) / 1024.0;
  return {seconds, rss};
}

// The CPU seconds (user and system) a process has used so far.
double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// An archive whose memory member is `n` lines of "{}".
std::string bad_lines_archive(int n) {
  std::string memories;
  memories.reserve(static_cast<std::size_t>(n) * 3);
  for (int i = 0; i < n; ++i) memories += "{}\n";
  return archive_of(memories, "");
}

// Times the import of bad_lines_archive(n) and the floor of splitting its lines.
void bench_bad_lines(int n, TempDir& work, const std::string& executable) {
  std::printf("== %d lines of {} ==\n", n);
  const std::string source = work.file("bad.mnerapack"), answer = work.file("bad.json");
  std::ofstream(source, std::ios::binary) << bad_lines_archive(n);
  EngineProcessOptions options;
  options.executable = executable;
  EngineProcess engine(std::move(options));
  double cpu_before = cpu_seconds(engine.pid());
  auto start = Clock::now();
  int status = curl({"-X", "POST", engine.base_url() + "/api/v1/import", "-F",
                     "file=@" + source + ";filename=snap.mnerapack", "-o", answer});
  double seconds = seconds_since(start);
  std::printf("import: status %d in %.2f s, engine CPU %.2f s, upload %.1f KiB; peak RSS %.1f MiB\n", status, seconds,
              cpu_seconds(engine.pid()) - cpu_before, static_cast<double>(std::filesystem::file_size(source)) / 1024.0,
              status_mib(engine.pid(), "VmHWM:"));
  std::string lines(static_cast<std::size_t>(n) * 3, '\n');
  for (std::size_t i = 0; i < lines.size(); i += 3) lines.replace(i, 2, "{}");
  start = Clock::now();
  std::size_t count = 0;
  MemberLineReader reader(lines);
  while (reader.next()) ++count;
  std::printf("floor in-process line split: %zu lines in %.2f s\n", count, seconds_since(start));
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is known
  int n = 10000;
  int bad_lines = 0;
  std::string passphrase, executable;
  bool import_only = false;
  std::string kept_archive;
  for (int i = 1; i < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--import-only") {
      import_only = true;
      --i;
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "flag %s needs a value\n", flag.c_str());
      return 2;
    }
    if (flag == "--memories") {
      n = std::stoi(argv[i + 1]);
    } else if (flag == "--passphrase") {
      passphrase = argv[i + 1];
    } else if (flag == "--bad-lines") {
      bad_lines = std::stoi(argv[i + 1]);
    } else if (flag == "--archive") {
      kept_archive = argv[i + 1];
    } else if (flag == "--engine") {
      executable = argv[i + 1];
    } else {
      std::fprintf(stderr, "unknown flag %s\n", flag.c_str());
      return 2;
    }
  }
  TempDir work;
  if (bad_lines > 0) bench_bad_lines(bad_lines, work, executable);
  const double vector_mib = mib(static_cast<std::uintmax_t>(n) * EMBED_DIMS * sizeof(float));
  std::printf("== %d memories with vectors%s ==\n", n, passphrase.empty() ? "" : ", export enciphered");
  const std::string source = kept_archive.empty() ? work.file("source.mnerapack") : kept_archive,
                    exported = work.file("export.mnerapack"), answer = work.file("import.json");
  auto start = Clock::now();
  if (kept_archive.empty() || !std::filesystem::exists(source)) {
    std::string bytes = make_archive(n);
    std::ofstream(source, std::ios::binary) << bytes;
    std::printf("archive made in-process: %.2f s, %.1f MiB\n", seconds_since(start),
                mib(std::filesystem::file_size(source)));
  } else {
    std::printf("archive kept from an earlier run: %s, %.1f MiB\n", source.c_str(),
                mib(std::filesystem::file_size(source)));
  }

  TempDir data;
  {
    EngineProcessOptions options;
    options.data_dir = data.path().string();
    options.executable = executable;
    EngineProcess engine(std::move(options));
    double idle = status_mib(engine.pid(), "VmRSS:");
    double cpu_before = cpu_seconds(engine.pid());
    start = Clock::now();
    int status = curl({"-X", "POST", engine.base_url() + "/api/v1/import", "-F",
                       "file=@" + source + ";filename=snap.mnerapack", "-o", answer});
    double seconds = seconds_since(start);
    std::printf(
        "import: status %d in %.2f s, engine CPU %.2f s; engine idle RSS %.1f MiB, peak RSS %.1f MiB; database "
        "%.1f MiB\n",
        status, seconds, cpu_seconds(engine.pid()) - cpu_before, idle, status_mib(engine.pid(), "VmHWM:"),
        mib(database_bytes(engine.data_dir())));
    std::printf("import answer: %s\n", read_file(answer).substr(0, 300).c_str());
  }
  if (import_only) return 0;
  {
    EngineProcessOptions options;
    options.data_dir = data.path().string();
    options.executable = executable;
    EngineProcess engine(std::move(options));
    double idle = status_mib(engine.pid(), "VmRSS:");
    nlohmann::json body = nlohmann::json::object();
    if (!passphrase.empty()) body["passphrase"] = passphrase;
    start = Clock::now();
    int status = curl({"-X", "POST", engine.base_url() + "/api/v1/export", "-H", "content-type: application/json",
                       "--data-binary", body.dump(), "-o", exported});
    double seconds = seconds_since(start);
    double peak = status_mib(engine.pid(), "VmHWM:");
    std::printf(
        "export: status %d in %.2f s, archive %.1f MiB; engine idle RSS %.1f MiB, peak RSS %.1f MiB "
        "(%.1f MiB above idle; vectors held %.1f MiB)\n",
        status, seconds, mib(std::filesystem::file_size(exported)), idle, peak, peak - idle, vector_mib);
  }
  // The floors: the same database dumped and restored by the sqlite3 shell with sqlite-vec loaded.
  const std::string vec0 = bin_path("vec0.so");
  const std::string db = (data.path() / "mnera.db").string();
  auto [dump_s, dump_rss] =
      timed_shell("sqlite3 -cmd \".load " + vec0 + "\" " + db + " .dump | gzip > " + work.file("dump.gz"));
  std::printf("floor sqlite3 .dump | gzip: %.2f s (peak RSS %.1f MiB), %.1f MiB\n", dump_s, dump_rss,
              mib(std::filesystem::file_size(work.file("dump.gz"))));
  auto [load_s, load_rss] =
      timed_shell("zcat " + work.file("dump.gz") + " | sqlite3 -cmd \".load " + vec0 + "\" " + work.file("fresh.db"));
  std::printf("floor zcat | sqlite3: %.2f s (peak RSS %.1f MiB)\n", load_s, load_rss);
  return 0;
}
