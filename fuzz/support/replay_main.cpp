// fuzz_replay <target> <file or folder>...: feeds each file (each file of a folder, in name order)
// to the target once, the way libFuzzer replays a corpus, and names every file before it is fed
// so that a crash points at its input. Exits 0 when every input went through, 2 on a usage error.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/fuzz_table.h"

namespace fs = std::filesystem;

namespace {

// Absolute paths: targets may change the working folder.
std::vector<fs::path> inputs_of(const fs::path& given) {
  const fs::path path = fs::absolute(given);
  if (!fs::is_directory(path)) return {path};
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(path)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  const auto& targets = mnera::fuzz::fuzz_targets();
  const mnera::fuzz::FuzzTarget* target = nullptr;
  if (argc >= 2) {
    for (const auto& t : targets) {
      if (std::strcmp(t.name, argv[1]) == 0) target = &t;
    }
  }
  if (target == nullptr || argc < 3) {
    std::fprintf(stderr, "usage: fuzz_replay <target> <file or folder>...\ntargets:");
    for (const auto& t : targets) std::fprintf(stderr, " %s", t.name);
    std::fprintf(stderr, "\n");
    return 2;
  }
  std::vector<fs::path> files;
  for (int i = 2; i < argc; ++i) {
    if (!fs::exists(argv[i])) {
      std::fprintf(stderr, "fuzz_replay: no such file or folder: %s\n", argv[i]);
      return 2;
    }
    for (auto& file : inputs_of(argv[i])) files.push_back(std::move(file));
  }
  std::size_t fed = 0;
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "fuzz_replay: cannot read %s\n", file.c_str());
      return 2;
    }
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::fprintf(stderr, "fuzz_replay %s: %s (%zu bytes)\n", target->name, file.c_str(), bytes.size());
    target->run(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    ++fed;
  }
  if (fed == 0) {
    std::fprintf(stderr, "fuzz_replay: no inputs for %s\n", target->name);
    return 2;
  }
  std::fprintf(stderr, "fuzz_replay %s: %zu input(s) went through\n", target->name, fed);
  return 0;
}
