#include "commands/command_dispatcher.h"

#include <glib.h>

#include <atomic>
#include <map>
#include <memory>
#include <system_error>
#include <thread>

#include "app/autostart.h"
#include "commands/keyring.h"
#include "common/text.h"
#include "docker_view/shell_docker.h"
#include "host/halvorn_paths.h"
#include "integrations/integrations.h"
#include "integrations/orvane_discovery.h"

namespace mnera::shell {
namespace {

// A command's body: reads its arguments, then does its work (nothing when an argument failed).
using Body = CommandAnswer (*)(CommandArgs&, const CommandContext&);
// The body of a command that waits on the main loop without holding it: it starts its work there
// and hands its answer to the resolver later, from the same loop.
using LoopBody = void (*)(CommandArgs&, const CommandContext&, CommandResolver);

// Where a command runs: to its end on the main thread (quick bodies only), on a thread of its own,
// or started on the main loop and answered from it when its asynchronous work is done.
enum class Runs { main, task, loop };

struct Command {
  Runs runs;
  Body body = nullptr;
  LoopBody loop_body = nullptr;
};

// The answer of a body whose arguments failed, if one did.
std::optional<CommandAnswer> argument_failure(const CommandArgs& args) {
  if (args.failure()) return CommandAnswer::failure(*args.failure());
  return std::nullopt;
}

CommandAnswer from_result(const std::variant<std::string, std::string>& result) {
  if (result.index() == 0) return CommandAnswer::success(std::get<0>(result));
  return CommandAnswer::failure(std::get<1>(result));
}

const std::map<std::string, Command, std::less<>>& command_table() {
  static const std::map<std::string, Command, std::less<>> table{
      {"get_status",
       {Runs::task,
        [](CommandArgs&, const CommandContext& context) { return DockerView(context.docker_socket).status(); }}},
      {"start_stack", {Runs::task, [](CommandArgs&, const CommandContext&) { return docker_stack_control_refused(); }}},
      {"stop_stack", {Runs::task, [](CommandArgs&, const CommandContext&) { return docker_stack_control_refused(); }}},
      {"restart_service",
       {Runs::task,
        [](CommandArgs& args, const CommandContext&) {
          args.string("name");
          return argument_failure(args).value_or(docker_stack_control_refused());
        }}},
      {"get_logs",
       {Runs::task,
        [](CommandArgs& args, const CommandContext& context) {
          auto service = args.string("service");
          auto lines = args.u32("lines");
          if (auto failed = argument_failure(args)) return *failed;
          return DockerView(context.docker_socket).logs(*service, *lines);
        }}},
      {"get_resource_usage",
       {Runs::task, [](CommandArgs&,
                       const CommandContext& context) { return DockerView(context.docker_socket).resource_usage(); }}},
      // The keyring may take long or never answer: it is asked without holding the main loop, and
      // its answer comes within the context's limit.
      {"get_orvane_host_secret",
       {Runs::loop, nullptr,
        [](CommandArgs&, const CommandContext& context, CommandResolver resolve) {
          get_orvane_host_secret_async(context.keyring_limit, [resolve = std::move(resolve)](HostSecretAnswer answer) {
            resolve(from_result(answer));
          });
        }}},
      // The probe may wait out its 2-second limit: not on the main thread.
      {"discover_orvane_engine",
       {Runs::task,
        [](CommandArgs&, const CommandContext&) { return CommandAnswer::success(discover_orvane_engine()); }}},
      {"get_llm_provider_config",
       {Runs::main,
        [](CommandArgs&, const CommandContext&) {
          return CommandAnswer::success(
              nlohmann::ordered_json::parse(serialize_llm_provider_config(read_llm_provider_config())));
        }}},
      {"set_llm_provider_config",
       {Runs::main,
        [](CommandArgs& args, const CommandContext&) {
          auto config = args.llm_provider("config");
          if (auto failed = argument_failure(args)) return *failed;
          return CommandAnswer::success(write_llm_provider_config(*config));
        }}},
      {"integrations_status", {Runs::task, [](CommandArgs&, const CommandContext&) { return integrations_status(); }}},
      {"integrations_apply",
       {Runs::task,
        [](CommandArgs& args, const CommandContext&) {
          auto clients = args.strings("clients");
          auto wsl = args.optional_boolean("wsl");
          if (auto failed = argument_failure(args)) return *failed;
          return integrations_apply(*clients, *wsl);
        }}},
      {"get_runtime_mode",
       {Runs::main, [](CommandArgs&, const CommandContext&) { return CommandAnswer::success("embedded"); }}},
      {"set_runtime_mode",
       {Runs::main,
        [](CommandArgs& args, const CommandContext&) {
          auto mode = args.string("mode");
          if (auto failed = argument_failure(args)) return *failed;
          return CommandAnswer::success(set_runtime_mode(*mode));
        }}},
      {"autostart_status",
       {Runs::main, [](CommandArgs&, const CommandContext&) { return CommandAnswer::success(false); }}},
      {"autostart_set",
       {Runs::main,
        [](CommandArgs& args, const CommandContext&) {
          auto enabled = args.boolean("enabled");
          if (auto failed = argument_failure(args)) return *failed;
          auto exe = current_exe();
          if (!exe) return CommandAnswer::failure("the path of the running program is unknown");
          if (auto refused = set_autostart(*enabled, strip_verbatim_prefix(*exe)))
            return CommandAnswer::failure(*refused);
          return CommandAnswer::success();
        }}},
      {"is_release_build",
       {Runs::main, [](CommandArgs&, const CommandContext&) { return CommandAnswer::success(true); }}},
  };
  return table;
}

// Every task command runs on a thread of its own: an installer run has no time limit and a Docker
// request may wait out its own, and neither may hold up any other command. The number of tasks in
// flight is bounded; a call beyond the bound is refused rather than queued behind the others.
constexpr int MAX_RUNNING_TASKS = 64;
std::atomic<int> running_tasks{0};
// Commands started on the main loop and not answered yet.
int loop_commands{0};

// Hands `answer` to `resolve` on the default main context's thread.
void answer_on_main(CommandResolver resolve, CommandAnswer answer) {
  struct Delivery {
    CommandResolver resolve;
    CommandAnswer answer;
  };
  auto* delivery = new Delivery{std::move(resolve), std::move(answer)};
  // An idle source always runs in the loop that iterates the default context; invoking the
  // context instead would run the resolver right here whenever that loop is between iterations.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* d = static_cast<Delivery*>(data);
        d->resolve(std::move(d->answer));
        return G_SOURCE_REMOVE;
      },
      delivery, [](gpointer data) { delete static_cast<Delivery*>(data); });
}

// Runs one body, turning anything it throws into a failed answer, so every call is answered.
CommandAnswer run_body(const std::string& name, const Command& command, const CommandPayload& payload,
                       const CommandContext& context) {
  try {
    CommandArgs args(name, payload);
    return command.body(args, context);
  } catch (const std::exception& error) {
    return CommandAnswer::failure(name + " failed: " + error.what());
  }
}

}  // namespace

CommandAnswer command_not_found(const std::string& name) {
  return CommandAnswer::failure("Command " + name + " not found");
}

int tasks_in_flight() { return running_tasks.load(); }

int loop_commands_waiting() { return loop_commands; }

bool set_runtime_mode(const std::string& mode) {
  const std::string word = to_lower(mode);
  if (word != "docker" && word != "embedded") return false;
  auto path = runtime_mode_path();
  if (!path) return false;
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  // Written beside and renamed over, so that a reader never sees the file empty or half written.
  return !write_atomic(*path, word);
}

bool invoke_handler(const std::string& name, CommandPayload payload, CommandResolver resolve, CommandContext context) {
  const auto& table = command_table();
  auto it = table.find(name);
  if (it == table.end()) return false;
  const Command& command = it->second;
  if (command.runs == Runs::main) {
    resolve(run_body(name, command, payload, context));
    return true;
  }
  if (command.runs == Runs::loop) {
    ++loop_commands;
    // Exactly one answer, whether the body hands it on later or fails before it started.
    auto answered = std::make_shared<bool>(false);
    CommandResolver once = [answered, resolve = std::move(resolve)](CommandAnswer answer) {
      if (*answered) return;
      *answered = true;
      --loop_commands;
      resolve(std::move(answer));
    };
    try {
      CommandArgs args(name, payload);
      command.loop_body(args, context, once);
    } catch (const std::exception& error) {
      once(CommandAnswer::failure(name + " failed: " + error.what()));
    }
    return true;
  }
  if (running_tasks.fetch_add(1) >= MAX_RUNNING_TASKS) {
    running_tasks.fetch_sub(1);
    answer_on_main(std::move(resolve),
                   CommandAnswer::failure("too many commands are running at once (" +
                                          std::to_string(MAX_RUNNING_TASKS) + "); try again when one has finished"));
    return true;
  }
  // The resolver is shared so that it is still here when the thread cannot be started.
  auto shared_resolve = std::make_shared<CommandResolver>(std::move(resolve));
  try {
    std::thread([name, command, payload = std::move(payload), shared_resolve, context = std::move(context)] {
      answer_on_main(std::move(*shared_resolve), run_body(name, command, payload, context));
      // The last thing the thread does: the shell's exit counts on it.
      running_tasks.fetch_sub(1);
    }).detach();
  } catch (const std::system_error& error) {
    running_tasks.fetch_sub(1);
    answer_on_main(std::move(*shared_resolve), CommandAnswer::failure(name + " failed: " + error.what()));
  }
  return true;
}

}  // namespace mnera::shell
