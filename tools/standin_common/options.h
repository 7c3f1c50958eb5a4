// The command line the stand-in programs share: --host, --port, --control and --help, plus the
// options of each program.
#pragma once
#include <functional>
#include <string>

namespace standin {

struct CommonOptions {
  std::string host = "127.0.0.1";
  unsigned short port = 0;
  bool control = false;
};

// Reads one option of a program's own: answers false when `arg` is none of them. `value()` takes
// the option's value (the next argument), ending the program with a usage error when there is none.
using OwnOption = std::function<bool(const std::string& arg, const std::function<std::string()>& value)>;

// Reads argv into `common` and through `own`. A bad port, a missing value, an unknown argument and
// --help end the program (status 2) with "<program>: <problem>" and `usage` on standard error;
// `about` is the problem --help shows.
void read_options(int argc, char** argv, const std::string& program, const std::string& usage, const std::string& about,
                  CommonOptions& common, const OwnOption& own = {});

}  // namespace standin
