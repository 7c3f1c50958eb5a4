#include "options.h"

#include <cstdlib>
#include <iostream>

#include "http_serve.h"

namespace standin {

void read_options(int argc, char** argv, const std::string& program, const std::string& usage, const std::string& about,
                  CommonOptions& common, const OwnOption& own) {
  auto fail = [&](const std::string& problem) {
    std::cerr << program << ": " << problem << "\n" << usage;
    std::exit(2);
  };
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::function<std::string()> value = [&]() -> std::string {
      if (i + 1 >= argc) fail(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--host") {
      common.host = value();
    } else if (arg == "--port") {
      std::string v = value();
      auto port = parse_port(v);
      if (!port) fail("bad port '" + v + "'");
      common.port = *port;
    } else if (arg == "--control") {
      common.control = true;
    } else if (arg == "--help" || arg == "-h") {
      fail(about);
    } else if (!own || !own(arg, value)) {
      fail("unknown argument '" + arg + "'");
    }
  }
}

}  // namespace standin
