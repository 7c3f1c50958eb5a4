// The command-line client's commands over the engine's REST API: each is one HTTP call, and
// prints the answer plainly or as JSON.
#pragma once
#include <iosfwd>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/cli_http.h"

namespace mnera::cli {

// Ends the program with `code` after printing the message (when not empty) to standard error:
// 1 for failed calls and unreadable files, 2 for usage errors, 3 for a checksum mismatch.
class CliExit : public std::runtime_error {
 public:
  CliExit(int exit_code, const std::string& message) : std::runtime_error(message), code(exit_code) {}
  int code;
};

// Where a command sends its call and how it prints.
struct CommandContext {
  CliHttp& http;
  std::string url;  // the engine address, request paths appended unchanged
  bool json = false;
  std::ostream& out;
  std::istream& in;
  std::ostream& err = std::cerr;  // warnings
};

// The filter flags of recall and search.
struct FilterFlags {
  std::string project;
  std::optional<std::string> memory_type;
  std::vector<std::string> tags;
  std::optional<double> min_importance;
  bool include_archived = false;
};

struct RememberArgs {
  std::optional<std::string> content;
  bool from_stdin = false;
  std::optional<std::string> file;
  std::string memory_type;
  double importance = 0.5;
  std::string project;
  std::vector<std::string> tags;
};

struct RecallArgs {
  std::string query;
  long long limit = 10;
  bool debug = false;
  long long max_chars = 1200;
  FilterFlags filter;
};

struct SearchArgs {
  std::string query;
  long long page = 1;
  long long page_size = 20;
  long long max_chars = 1200;
  FilterFlags filter;
};

struct ExportArgs {
  std::string out;
  bool no_memories = false;
  bool no_projects = false;
  bool no_audit = false;
  std::string since;
  std::string until;
  std::vector<std::string> projects;
  std::string passphrase;
};

void cmd_status(CommandContext& c);
void cmd_remember(CommandContext& c, const RememberArgs& a);
void cmd_recall(CommandContext& c, const RecallArgs& a);
void cmd_search(CommandContext& c, const SearchArgs& a);
void cmd_get(CommandContext& c, const std::string& memory_id, bool include_archived, long long max_chars);
void cmd_forget(CommandContext& c, const std::string& memory_id, bool yes);
void cmd_share(CommandContext& c, const std::string& memory_id, const std::vector<std::string>& agents);
void cmd_cache_check(CommandContext& c, const std::string& query, const std::string& model, long long context_depth,
                     long long max_chars);
void cmd_audit(CommandContext& c, const std::string& scope, const std::string& project);
void cmd_project_context(CommandContext& c, const std::string& project);
void cmd_export(CommandContext& c, const ExportArgs& a);
void cmd_import(CommandContext& c, const std::string& path, bool confirm, const std::string& passphrase);
void cmd_import_foreign(CommandContext& c, const std::string& path, const std::string& format,
                        const std::string& project, bool confirm);

// A file's bytes; throws CliExit(1) naming the file when it cannot be read.
std::string read_file_bytes(const std::string& path);
// The answer's JSON, or CliExit(1) with the engine's detail when the status is 400 or above, or
// saying why when the answer is not JSON or nests deeper than any outside JSON may.
nlohmann::ordered_json checked_json(const HttpAnswer& answer, const std::string& what);
// The last component of a file path, as an upload names the file.
std::string file_name_of(const std::string& path);
// `text` percent-encoded as one URL path segment.
std::string encode_path_segment(const std::string& text);

}  // namespace mnera::cli
