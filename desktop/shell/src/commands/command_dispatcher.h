// The one entry for the UI's commands: a name, the named arguments and a resolver that takes the
// single answer. The seventeen commands are fixed at build time. Inline commands answer before
// invoke_handler returns, on the calling (main) thread; each task command runs on a thread of its
// own and its answer is handed back to the main thread's loop; the keyring's command starts its
// asynchronous calls on the main loop and answers from it, within its time limit. No command
// holds the main loop for longer than a quick file read or write.
#pragma once
#include <chrono>
#include <functional>
#include <string>

#include "commands/command_answer.h"
#include "commands/command_args.h"
#include "commands/keyring.h"
#include "docker_view/shell_docker.h"

namespace mnera::shell {

// Takes one command's answer; called exactly once, always on the thread of the default main context.
using CommandResolver = std::function<void(CommandAnswer)>;

// What the bodies reach besides their arguments: the Docker daemon's socket, fixed in the program
// (tests aim the dispatcher at a stand-in's socket), and the keyring's time limit.
struct CommandContext {
  std::string docker_socket = DockerView::socket_path_of(DOCKER_SOCKET_ADDRESS);
  std::chrono::milliseconds keyring_limit = KEYRING_TIME_LIMIT;
};

// Runs the command `name`; false (and `resolve` untouched) when no command has that exact name,
// true when the call is taken over and `resolve` will be called exactly once.
bool invoke_handler(const std::string& name, CommandPayload payload, CommandResolver resolve,
                    CommandContext context = {});

// The task commands whose threads have not ended yet.
int tasks_in_flight();
// The commands waiting on the main loop for their answer (the keyring's).
int loop_commands_waiting();

// The answer of a name that no command has: "Command {name} not found".
CommandAnswer command_not_found(const std::string& name);

// `set_runtime_mode`: stores "docker" or "embedded" (mode lower-cased) for the next start.
bool set_runtime_mode(const std::string& mode);

}  // namespace mnera::shell
