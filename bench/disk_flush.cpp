// The disk's own floor under a durable write: what one `fdatasync` costs on the folder where the
// engine keeps its data, after an 8 KiB write, with no engine at all. Two shapes: appending 8 KiB
// and flushing (a WAL commit: two 4 KiB frames at the end of the file), and rewriting the same
// 8 KiB in place and flushing. The clock starts before the write and stops when `fdatasync`
// returns. It prints its figures and asserts nothing.
//
//   bench_disk_flush [--dir PATH (default: $TMPDIR or /tmp)] [--flushes 500]
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "bench_support.h"

namespace {

using namespace mnera::bench;

constexpr std::size_t WRITE_BYTES = 8192;

struct Options {
  std::string dir;
  int flushes = 500;
};

Options parse_options(int argc, char** argv) {
  Options o;
  const char* tmp = std::getenv("TMPDIR");
  o.dir = tmp && *tmp ? tmp : "/tmp";
  read_flags(argc, argv, [&](const std::string& flag, const std::string& value) {
    if (flag == "--dir") {
      o.dir = value;
    } else if (flag == "--flushes") {
      o.flushes = std::max(1, std::stoi(value));
    } else {
      return false;
    }
    return true;
  });
  return o;
}

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// Milliseconds of each write-and-flush; `append` writes past the end, otherwise at offset 0.
std::vector<double> flush_times(int fd, int flushes, bool append) {
  std::vector<char> block(WRITE_BYTES, 'x');
  std::vector<double> ms;
  ms.reserve(static_cast<std::size_t>(flushes));
  off_t end = 0;
  for (int i = 0; i < flushes; ++i) {
    block[static_cast<std::size_t>(i) % WRITE_BYTES] ^= 1;  // never the same bytes twice
    auto start = Clock::now();
    off_t at = append ? end : 0;
    check(::pwrite(fd, block.data(), block.size(), at) == static_cast<ssize_t>(block.size()), "pwrite");
    check(::fdatasync(fd) == 0, "fdatasync");
    ms.push_back(ms_since(start));
    end += static_cast<off_t>(WRITE_BYTES);
  }
  return ms;
}

void print(const char* name, const std::vector<double>& ms) {
  Percentiles p = percentiles(ms);
  double mean = std::accumulate(ms.begin(), ms.end(), 0.0) / static_cast<double>(ms.size());
  std::printf("%s: %zu flushes, p50 %.3f ms  p95 %.3f ms  p99 %.3f ms  mean %.3f ms\n", name, ms.size(), p.p50, p.p95,
              p.p99, mean);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Options o = parse_options(argc, argv);
  std::string path = o.dir + "/bench-disk-flush-XXXXXX";
  int fd = ::mkstemp(path.data());
  check(fd >= 0, "mkstemp");
  ::unlink(path.c_str());
  std::printf("\n== fdatasync after an 8 KiB write, in %s ==\n", o.dir.c_str());
  print("append 8 KiB, then fdatasync (a WAL commit)", flush_times(fd, o.flushes, true));
  print("rewrite 8 KiB in place, then fdatasync", flush_times(fd, o.flushes, false));
  ::close(fd);
  return 0;
}
