// `mnera`: the command-line client of the memory engine.
#include <CLI/CLI.hpp>

#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>

#include "cli/commands.h"
#include "cli/local_commands.h"
#include "cli/output.h"
#include "mnera_version.h"

namespace {

using namespace mnera::cli;

const std::vector<std::string> kMemoryTypes = {"decision",   "error",   "pattern", "entity",
                                               "preference", "context", "fact"};

struct Common {
  std::string url;
  bool json = false;
};

void add_url(CLI::App* cmd, Common& common) {
  cmd->add_option("--url", common.url, "Mnera Engine URL; defaults to MNERA_ENGINE_URL or localhost:9090");
}

void add_url_json(CLI::App* cmd, Common& common) {
  add_url(cmd, common);
  cmd->add_flag("--json", common.json, "emit machine-readable JSON");
}

// A repeatable option that takes one value per occurrence (--tag a --tag b).
CLI::Option* add_repeatable(CLI::App* cmd, const std::string& name, std::vector<std::string>& values,
                            const std::string& help) {
  return cmd->add_option(name, values, help)
      ->allow_extra_args(false)
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

struct FilterOptions {
  FilterFlags flags;
  std::string memory_type;
  double min_importance = 0;
  CLI::Option* type_option = nullptr;
  CLI::Option* min_option = nullptr;

  void add(CLI::App* cmd) {
    cmd->add_option("--project", flags.project, "project name or id to filter by");
    type_option = cmd->add_option("--type", memory_type)->check(CLI::IsMember(kMemoryTypes));
    add_repeatable(cmd, "--tag", flags.tags, "tag filter; repeatable");
    min_option = cmd->add_option("--min-importance", min_importance);
    cmd->add_flag("--include-archived", flags.include_archived);
  }

  FilterFlags settle() {
    if (type_option->count()) flags.memory_type = memory_type;
    if (min_option->count()) flags.min_importance = min_importance;
    return flags;
  }
};

std::string engine_url(const std::string& given) {
  if (!given.empty()) return given;
  if (const char* env = std::getenv("MNERA_ENGINE_URL"); env && *env) return env;
  return "http://localhost:9090";
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("Agent Mnera CLI for agent memory, recall, cache, audit, import, and backup workflows.", "mnera");
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string("mnera ") + mnera::PRODUCT_VERSION, "print the version and exit");
  Common common;
  std::function<void(CommandContext&)> action;

  auto* status = app.add_subcommand("status", "report mnera health and stats");
  add_url_json(status, common);
  status->callback([&] { action = [](CommandContext& c) { cmd_status(c); }; });

  RememberArgs remember_args;
  std::string content;
  std::string content_file;
  auto* remember = app.add_subcommand("remember", "store one memory");
  auto* content_opt =
      remember->add_option("content", content, "memory content; use --stdin or --file for longer content");
  remember->add_flag("--stdin", remember_args.from_stdin, "read memory content from stdin");
  auto* file_opt = remember->add_option("--file", content_file, "read memory content from a UTF-8 file");
  remember->add_option("--type", remember_args.memory_type)->required()->check(CLI::IsMember(kMemoryTypes));
  remember->add_option("--importance", remember_args.importance);
  remember->add_option("--project", remember_args.project);
  add_repeatable(remember, "--tag", remember_args.tags, "memory tag; repeatable");
  add_url_json(remember, common);
  remember->callback([&] {
    if (content_opt->count()) remember_args.content = content;
    if (file_opt->count()) remember_args.file = content_file;
    action = [&](CommandContext& c) { cmd_remember(c, remember_args); };
  });

  RecallArgs recall_args;
  FilterOptions recall_filter;
  auto* recall = app.add_subcommand("recall", "recall relevant memories");
  recall->add_option("query", recall_args.query)->required();
  recall->add_option("--limit", recall_args.limit);
  recall->add_flag("--debug", recall_args.debug, "request full scored memories instead of lean recall");
  recall->add_option("--max-chars", recall_args.max_chars, "truncate each memory content field; 0 disables truncation");
  recall_filter.add(recall);
  add_url_json(recall, common);
  recall->callback([&] {
    recall_args.filter = recall_filter.settle();
    action = [&](CommandContext& c) { cmd_recall(c, recall_args); };
  });

  SearchArgs search_args;
  FilterOptions search_filter;
  auto* search = app.add_subcommand("search", "search memories with pagination");
  search->add_option("query", search_args.query)->required();
  search->add_option("--page", search_args.page);
  search->add_option("--page-size", search_args.page_size);
  search->add_option("--max-chars", search_args.max_chars, "truncate each memory content field; 0 disables truncation");
  search_filter.add(search);
  add_url_json(search, common);
  search->callback([&] {
    search_args.filter = search_filter.settle();
    action = [&](CommandContext& c) { cmd_search(c, search_args); };
  });

  std::string memory_id;
  bool include_archived = false;
  long long get_max_chars = 0;
  auto* get = app.add_subcommand("get", "fetch one memory by id");
  get->add_option("memory_id", memory_id)->required();
  get->add_flag("--include-archived", include_archived);
  get->add_option("--max-chars", get_max_chars, "truncate content; 0 disables truncation");
  add_url_json(get, common);
  get->callback([&] { action = [&](CommandContext& c) { cmd_get(c, memory_id, include_archived, get_max_chars); }; });

  bool yes = false;
  auto* forget = app.add_subcommand("forget", "archive one memory");
  forget->add_option("memory_id", memory_id)->required();
  forget->add_flag("--yes", yes, "confirm archival");
  add_url_json(forget, common);
  forget->callback([&] { action = [&](CommandContext& c) { cmd_forget(c, memory_id, yes); }; });

  std::vector<std::string> agents;
  auto* share = app.add_subcommand("share", "share one memory with agents");
  share->add_option("memory_id", memory_id)->required();
  add_repeatable(share, "--agent", agents, "target agent id; repeatable; omit to share with active agents");
  add_url_json(share, common);
  share->callback([&] { action = [&](CommandContext& c) { cmd_share(c, memory_id, agents); }; });

  std::string query;
  std::string model;
  long long context_depth = 1;
  long long cache_max_chars = 1200;
  auto* cache = app.add_subcommand("cache", "semantic cache operations");
  cache->require_subcommand(1);
  auto* check = cache->add_subcommand("check", "check for a semantically similar cached response");
  check->add_option("query", query)->required();
  check->add_option("--model", model)->required();
  check->add_option("--context-depth", context_depth);
  check->add_option("--max-chars", cache_max_chars, "truncate cached response_text; 0 disables truncation");
  add_url_json(check, common);
  check->callback(
      [&] { action = [&](CommandContext& c) { cmd_cache_check(c, query, model, context_depth, cache_max_chars); }; });

  std::string scope;
  std::string project;
  auto* audit = app.add_subcommand("audit", "run memory governance audit");
  audit->add_option("--scope", scope)->required()->check(CLI::IsMember({"project", "global", "cross"}));
  audit->add_option("--project", project, "project name or id for project/cross audits");
  add_url_json(audit, common);
  audit->callback([&] { action = [&](CommandContext& c) { cmd_audit(c, scope, project); }; });

  auto* context = app.add_subcommand("project-context", "fetch project context and active agents");
  context->add_option("project", project)->required();
  add_url_json(context, common);
  context->callback([&] { action = [&](CommandContext& c) { cmd_project_context(c, project); }; });

  ExportArgs export_args;
  auto* exp = app.add_subcommand("export", "export a mnerapack archive");
  exp->add_option("--out", export_args.out, "file to write the archive to; - for standard output")->required();
  exp->add_flag("--no-memories", export_args.no_memories);
  exp->add_flag("--no-projects", export_args.no_projects);
  exp->add_flag("--no-audit", export_args.no_audit);
  exp->add_option("--since", export_args.since);
  exp->add_option("--until", export_args.until);
  add_repeatable(exp, "--project", export_args.projects, "");
  exp->add_option("--passphrase", export_args.passphrase);
  add_url(exp, common);
  exp->callback([&] { action = [&](CommandContext& c) { cmd_export(c, export_args); }; });

  std::string path;
  bool confirm = false;
  std::string passphrase;
  auto* imp = app.add_subcommand("import", "import a mnerapack archive");
  imp->add_option("archive", path)->required();
  imp->add_flag("--confirm", confirm);
  imp->add_option("--passphrase", passphrase);
  add_url(imp, common);
  imp->callback([&] { action = [&](CommandContext& c) { cmd_import(c, path, confirm, passphrase); }; });

  std::string format = "auto";
  auto* foreign = app.add_subcommand("import-foreign", "import a CLAUDE.md/AGENTS.md/GEMINI.md file");
  foreign->add_option("source", path)->required();
  foreign->add_option("--format", format)
      ->check(CLI::IsMember({"auto", "claude-md", "codex-agents", "gemini-md", "claude-memory"}));
  foreign->add_option("--project", project);
  foreign->add_flag("--confirm", confirm);
  add_url(foreign, common);
  foreign->callback(
      [&] { action = [&](CommandContext& c) { cmd_import_foreign(c, path, format, project, confirm); }; });

  add_local_commands(app, common.url, action);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // Every other parse error is a usage error: the usage text and the reason, exit status 2.
    app.exit(e, std::cerr, std::cerr);
    return 2;
  }

  // Everything the commands print may carry stored text: its control characters are shown, not
  // sent to the terminal.
  ControlEscapingBuffer out_buffer(std::cout.rdbuf());
  ControlEscapingBuffer err_buffer(std::cerr.rdbuf());
  std::ostream out(&out_buffer);
  std::ostream err(&err_buffer);
  try {
    CurlHttp http;
    CommandContext c{http, engine_url(common.url), common.json, out, std::cin, err};
    action(c);
    out.flush();
    return 0;
  } catch (const CliExit& e) {
    out.flush();
    if (*e.what()) err << e.what() << "\n";
    err.flush();
    return e.code;
  } catch (const std::exception& e) {
    out.flush();
    err << "error: " << e.what() << "\n";
    err.flush();
    return 1;
  }
}
