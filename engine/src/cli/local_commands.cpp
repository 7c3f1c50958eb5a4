#include "cli/local_commands.h"

#include <map>
#include <memory>
#include <optional>

#include "cli/output.h"
#include "common/json_input.h"
#include "transfer/archive_error.h"
#include "transfer/archive_format.h"
#include "transfer/onboarding.h"

namespace mnera::cli {
namespace {

using ojson = nlohmann::ordered_json;

std::optional<std::string> given(const std::string& passphrase) {
  if (passphrase.empty()) return std::nullopt;
  return passphrase;
}

// Both commands stream the archive and hold only its manifest, its checksum file and the digests.
void cmd_inspect(CommandContext& c, const std::string& path, const std::string& passphrase) {
  ArchiveSummary archive = summarize_archive(read_file_bytes(path), given(passphrase));
  if (!archive.manifest) throw CliExit(2, "archive missing manifest.json");
  print_json_ordered(c.out, parse_json_input(*archive.manifest));
}

void cmd_verify(CommandContext& c, const std::string& path, const std::string& passphrase) {
  ArchiveSummary archive;
  try {
    archive = summarize_archive(read_file_bytes(path), given(passphrase));
  } catch (const CliExit& e) {
    throw CliExit(2, std::string("verify failed: ") + e.what());
  } catch (const std::exception& e) {
    throw CliExit(2, std::string("verify failed: ") + e.what());
  }
  try {
    verify_checksums(archive.checksums.value_or(""), archive.digests, false);
  } catch (const ChecksumMismatchError& e) {
    throw CliExit(3, e.what());
  }
  c.out << "ok\n";
}

void cmd_onboard(CommandContext& c, const std::vector<std::string>& paths, bool dry_run) {
  auto findings = onboard_scan(paths.empty() ? default_onboard_roots() : paths, true);
  std::map<std::string, std::size_t> per_format;  // ascending format order
  std::size_t total = 0;
  for (const auto& f : findings) {
    per_format[f.source_format] += f.drafts.size();
    total += f.drafts.size();
  }
  for (const auto& [format, count] : per_format) c.out << format << ": " << count << " drafts\n";
  if (dry_run) {
    c.out << "(dry run \u2014 no inserts)\n";
    return;
  }
  const std::string url = c.url + "/api/v1/import/foreign";
  for (const auto& f : findings) {
    std::vector<FormPart> parts;
    parts.push_back({"file", read_file_bytes(f.path), file_name_of(f.path), "text/markdown"});
    parts.push_back({"format", f.source_format, std::nullopt, ""});
    checked_json(c.http.post_form(url, parts), "POST " + url);
  }
  c.out << "imported " << total << " drafts\n";
}

// Options of the local commands; they live as long as the program.
struct LocalOptions {
  std::string path;
  std::string passphrase;
  std::vector<std::string> scan_paths;
  bool dry_run = false;
};

}  // namespace

void add_local_commands(CLI::App& app, std::string& url, std::function<void(CommandContext&)>& action) {
  static LocalOptions o;

  auto* inspect = app.add_subcommand("inspect", "print the manifest of an archive");
  inspect->add_option("archive", o.path)->required();
  inspect->add_option("--passphrase", o.passphrase);
  inspect->callback([&action] { action = [](CommandContext& c) { cmd_inspect(c, o.path, o.passphrase); }; });

  auto* verify = app.add_subcommand("verify", "verify archive checksums");
  verify->add_option("archive", o.path)->required();
  verify->add_option("--passphrase", o.passphrase);
  verify->callback([&action] { action = [](CommandContext& c) { cmd_verify(c, o.path, o.passphrase); }; });

  auto* onboard = app.add_subcommand("onboard", "scan standard locations and import memories");
  onboard
      ->add_option("--path", o.scan_paths,
                   "override scan path (repeatable); defaults to ~/.claude, ~/.codex, ~/.gemini, and CWD")
      ->allow_extra_args(false)
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  onboard->add_flag("--dry-run", o.dry_run);
  onboard->add_option("--url", url, "Mnera Engine URL; defaults to MNERA_ENGINE_URL or localhost:9090");
  onboard->callback([&action] { action = [](CommandContext& c) { cmd_onboard(c, o.scan_paths, o.dry_run); }; });
}

}  // namespace mnera::cli
