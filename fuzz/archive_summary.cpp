// Archive files read by the command line's `inspect` and `verify`, which stream an archive into
// its manifest, checksum file and member digests without the engine: the envelope (deciphered with
// the passphrase "fuzz" when the input has the envelope's magic), gzip, the tar members, the
// manifest's JSON and the checksum lines (envelopes that ask for more key-derivation rounds than
// the writers put are passed over, see envelope_cost.h). Errors end with the program's message and exit status;
// nothing else may escape.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli_http.h"
#include "cli/commands.h"
#include "cli/local_commands.h"
#include "support/envelope_cost.h"
#include "support/fuzz_support.h"
#include "transfer/envelope.h"

namespace {

// The local commands send nothing; a call would be a fault of its own.
class NoHttp : public mnera::cli::CliHttp {
 public:
  mnera::cli::HttpAnswer get(const std::string&) override { mnera::fuzz::finding("inspect made a request"); }
  mnera::cli::HttpAnswer post(const std::string&, const std::string&) override {
    mnera::fuzz::finding("inspect made a request");
  }
  mnera::cli::HttpAnswer post_form(const std::string&, const std::vector<mnera::cli::FormPart>&) override {
    mnera::fuzz::finding("inspect made a request");
  }
};

// Runs `mnera <args>` the way the program does, its output kept.
void run_command(std::vector<std::string> args) {
  CLI::App app("mnera");
  app.require_subcommand(1);
  std::string url;
  std::function<void(mnera::cli::CommandContext&)> action;
  mnera::cli::add_local_commands(app, url, action);
  std::reverse(args.begin(), args.end());  // CLI11 takes the arguments last one first
  app.parse(args);
  NoHttp http;
  std::ostringstream out, err;
  std::istringstream in;
  mnera::cli::CommandContext context{http, "http://127.0.0.1:9", false, out, in, err};
  try {
    action(context);
  } catch (const std::exception&) {
    // The program prints it and exits 1, 2 or 3.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (mnera::fuzz::asks_costly_key_derivation(mnera::fuzz::text_of(data, size))) return 0;
  const std::string path = (mnera::fuzz::scratch_folder() / "summary.mnerapack").string();
  {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  std::vector<std::string> passphrase;
  if (mnera::is_enveloped(mnera::fuzz::text_of(data, size))) passphrase = {"--passphrase", "fuzz"};
  for (const char* command : {"inspect", "verify"}) {
    std::vector<std::string> args = {command, path};
    args.insert(args.end(), passphrase.begin(), passphrase.end());
    run_command(std::move(args));
  }
  return 0;
}
