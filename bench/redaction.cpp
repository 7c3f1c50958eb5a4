// Secret redaction over adversarial texts: runs built to make a rule's scan or a regular
// expression's backtracking grow faster than the text (near misses repeated without end, openings
// never closed, assignments chained on one line), and ordinary texts beside them. For each case it
// times redact_sensitive_content_with_count on 1 MiB and on --mib MiB of that text (the best of
// --repeat runs of each, taken in turn) and prints both, the throughput and the ratio of the two times, which stays
// near the ratio of the sizes while redaction is linear in the text's length. Times are the thread's CPU time, so that
// other load on the machine shows less in them. It asserts nothing.
//
//   bench_redaction [--mib 8] [--repeat 3] [--case TEXT]   (--case: only cases whose name holds TEXT)
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.h"
#include "common/secrets.h"

namespace {

using namespace mnera;
using namespace mnera::bench;

struct Options {
  int mib = 8;
  int repeat = 3;
  std::string only;
};

// `piece` repeated to `bytes`, after `head` and before `tail`.
std::string filled(const std::string& head, const std::string& piece, const std::string& tail, std::size_t bytes) {
  std::string text = head;
  text.reserve(bytes + piece.size() + tail.size());
  while (text.size() < bytes) text += piece;
  return text + tail;
}

struct Case {
  const char* name;
  std::string head;
  std::string piece;
  std::string tail;
};

double cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

double timed_ms(const std::string& text, std::size_t* count) {
  const double start = cpu_ms();
  auto [redacted, n] = redact_sensitive_content_with_count(text);
  const double took = cpu_ms() - start;
  *count = n;
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  read_flags(argc, argv, [&](const std::string& flag, const std::string& value) {
    if (flag == "--mib") {
      o.mib = std::max(1, std::stoi(value));
    } else if (flag == "--repeat") {
      o.repeat = std::max(1, std::stoi(value));
    } else if (flag == "--case") {
      o.only = value;
    } else {
      return false;
    }
    return true;
  });
  const std::vector<Case> cases = {
      {"ordinary log lines", "", "INFO 2026-03-01 request ok path=/api/v1/recall took=12ms user=alice\n", ""},
      {"ordinary prose", "",
       "The migration ran overnight; the team kept the old index until the new one had caught up, then "
       "switched readers over and removed it. Nobody saw errors, and recall stayed fast throughout.\n"},
      {"env file, every line a secret", "",
       "DB_PASSWORD=hunter2 GITHUB_TOKEN=ghp_aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n"},
      {"code reading secrets", "", "SECRET_KEY = os.environ[\"SECRET_KEY\"]; client = Client(secret_key=secret_key)\n"},
      {"assignments chained in one run", "", "secret_key=f("},
      {"one value of the whole text", "token=", "v"},
      {"PEM label that never ends", "-----BEGIN ", "A "},
      {"PEM block, END near misses", "-----BEGIN RSA PRIVATE KEY-----\n", "-----END A "},
      {"PGP openings never closed", "", "-----BEGIN PGP PRIVATE KEY BLOC "},
      {"PuTTY headers without a MAC", "", "PuTTY-User-Key-File-"},
      {"token prefixes, too short", "", "glpat-short xoxb-12 npm_x hf_y SG.z ghr_ "},
      {"hyphen runs after prefixes", "glpat", "-"},
      {"JWT-like dots", "", "eyJ."},
      {"Basic headers without credentials", "", "Authorization: Basic ="},
      {"mysql options without a password", "", "mysql -p "},
      {"curl quotes never closed", "curl -u ", "'"},
      {"URL userinfo without a host", "https://u:", "p"},
      {"Bearer and dots", "Bearer ", "."},
      {"names and separators", "", "a="},
      {"quoted credential names", "", "\"secret\": true, "},
      // Refused values chained in one run, each later name's value the rest of the run.
      {"names and colons, then (", "", "-a_token:", "("},
      {"names and =>, then (", "", "-a_token=>", "("},
      {"names and :=, then )", "", "a_token:=", ")"},
      {"quoted names, references", "", "\"a_token\":\"$X\",", ""},
      {"openings of quotes never closed", "", "a_token: '$X ", "'"},
      {"annotations without a value", "", "a_token: str ", "="},
      {"YAML keys, block scalars empty", "", "password: |\n", ""},
      {"escaped quotes in one string", "\"", "a_token: \\\"", "\""},
  };
  const std::size_t small = std::size_t{1} << 20;
  const std::size_t large = static_cast<std::size_t>(o.mib) << 20;
  std::printf("%-36s %10s %12s %10s %8s %10s\n", "case", "1 MiB ms", "large ms", "MiB/s", "ratio", "markers");
  for (const Case& c : cases) {
    if (!o.only.empty() && std::string(c.name).find(o.only) == std::string::npos) continue;
    std::size_t small_count = 0;
    std::size_t large_count = 0;
    const std::string small_text = filled(c.head, c.piece, c.tail, small);
    const std::string large_text = filled(c.head, c.piece, c.tail, large);
    // The best of each, the two sizes taken in turn so that a busy spell hits both alike.
    double small_ms = 1e300;
    double large_ms = 1e300;
    for (int i = 0; i < o.repeat; ++i) {
      small_ms = std::min(small_ms, timed_ms(small_text, &small_count));
      large_ms = std::min(large_ms, timed_ms(large_text, &large_count));
    }
    std::printf("%-36s %10.1f %12.1f %10.1f %8.2f %10zu\n", c.name, small_ms, large_ms,
                static_cast<double>(o.mib) / (large_ms / 1000.0), large_ms / std::max(small_ms, 1e-3), large_count);
    std::fflush(stdout);
  }
  std::printf("(large = %d MiB; a ratio near %d means time linear in the text's length)\n", o.mib, o.mib);
  return 0;
}
