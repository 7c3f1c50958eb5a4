#include "app/shell_log.h"

#include <unistd.h>

#include <string>

namespace mnera::shell {

void log_line(std::string_view text) {
  std::string entry = "[agent-mnera] ";
  entry.append(text);
  entry.push_back('\n');
  // One write call keeps entries of different threads apart.
  std::size_t done = 0;
  while (done < entry.size()) {
    const ssize_t n = ::write(STDERR_FILENO, entry.data() + done, entry.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace mnera::shell
