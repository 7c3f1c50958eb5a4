// `mnera export --out PATH` writes where the user said: files, links, FIFOs, devices and standard
// output, each as what it is; what it cannot write it refuses before any request.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "cli/mnera_run.h"
#include "support/test_support.h"

namespace mnera::test {
namespace {

namespace fs = std::filesystem;

// The user tests switch to when they run as root: "nobody".
constexpr uid_t OTHER_USER = 65534;

std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

struct stat stat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path << ": " << std::strerror(errno);
  return st;
}

// The files in `dir` whose name holds `part`: pieces a download left behind.
std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().find(".part-") != std::string::npos) found.push_back(entry.path());
  }
  return found;
}

// True when the bytes are an archive that `mnera verify` accepts.
bool verified(const std::string& bytes) {
  TempDir dir;
  write_file(dir.file("copy.mnerapack"), bytes);
  return run_mnera({"verify", dir.file("copy.mnerapack")}).out == "ok\n";
}

// Reads a FIFO in a thread, as a reader in a pipeline does, from before the writer opens it until
// the writer closes it.
class FifoReader {
 public:
  explicit FifoReader(const std::string& path) {
    // Not blocking, so that the reader is there before any writer; poll reports nothing until a
    // writer has come and gone.
    fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("cannot open the FIFO " + path);
    thread_ = std::thread([this] { read_all(); });
  }
  ~FifoReader() {
    if (thread_.joinable()) finish();
  }
  // Once the writer has ended: all it wrote. A writer that never came is stood in for by one that
  // opens and closes the FIFO, through the reader's own descriptor, so that it is the same FIFO
  // even when its path names something else by then.
  std::string finish() {
    const int writer = ::open(("/proc/self/fd/" + std::to_string(fd_)).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
    thread_.join();
    ::close(fd_);
    return data_;
  }

 private:
  void read_all() {
    char buffer[1 << 16];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n > 0) {
        data_.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        return;
      }
    }
  }

  int fd_ = -1;
  std::thread thread_;
  std::string data_;
};

class CliExport : public MneraWithEngine {
 protected:
  static void SetUpTestSuite() {
    MneraWithEngine::SetUpTestSuite();
    RunResult stored = mnera({"remember", "Exports go where they are told", "--type", "fact"});
    ASSERT_EQ(stored.code, 0) << stored.err;
  }
  static RunResult export_to(const std::string& out, std::vector<std::string> runner = {}) {
    return mnera({"export", "--out", out}, std::move(runner));
  }
  // The run succeeded and said how many bytes it wrote, on standard output; the count.
  static std::size_t expect_wrote(const RunResult& r, const std::string& out) {
    EXPECT_EQ(r.code, 0) << r.err;
    const std::string head = "wrote ";
    const std::string tail = " bytes to " + out + "\n";
    EXPECT_EQ(r.out.rfind(head, 0), 0u) << r.out;
    EXPECT_TRUE(r.out.ends_with(tail)) << r.out;
    if (r.out.size() < head.size() + tail.size()) return 0;
    return std::stoull(r.out.substr(head.size(), r.out.size() - head.size() - tail.size()));
  }
};

// Regular files, directly or through links: the archive lands in the file the path names, which
// keeps its mode, owner and other names; a new one is private; nothing is left beside it.
TEST_F(CliExport, RegularFilesAndLinksToThem) {
  struct Case {
    const char* label;
    // Makes what is at the path beforehand; returns the file that should hold the archive.
    std::function<std::string(const TempDir&, const std::string& out)> prepare;
    mode_t mode;
    uid_t owner;  // 0: the user running the test
  };
  const Case cases[] = {
      {"a new file is private", [](const TempDir&, const std::string& out) { return out; }, 0600, 0},
      {"an existing 0600 file stays 0600",
       [](const TempDir&, const std::string& out) {
         write_file(out, "old");
         ::chmod(out.c_str(), 0600);
         return out;
       },
       0600, 0},
      {"an existing 0640 file stays 0640",
       [](const TempDir&, const std::string& out) {
         write_file(out, "old");
         ::chmod(out.c_str(), 0640);
         return out;
       },
       0640, 0},
      {"an existing file of another user keeps its owner",
       [](const TempDir&, const std::string& out) {
         write_file(out, "old");
         ::chmod(out.c_str(), 0664);
         EXPECT_EQ(::chown(out.c_str(), OTHER_USER, OTHER_USER), 0);
         return out;
       },
       0664, OTHER_USER},
      {"a link to a file: the file is written, the link stays",
       [](const TempDir& dir, const std::string& out) {
         write_file(dir.file("target.mnerapack"), "old");
         ::chmod(dir.file("target.mnerapack").c_str(), 0640);
         fs::create_symlink("target.mnerapack", out);
         return dir.file("target.mnerapack");
       },
       0640, 0},
      {"a link to a link to a file in another folder",
       [](const TempDir& dir, const std::string& out) {
         write_file(dir.file("sub/target.mnerapack"), "old");
         ::chmod(dir.file("sub/target.mnerapack").c_str(), 0600);
         fs::create_symlink("sub/target.mnerapack", dir.file("middle"));
         fs::create_symlink(dir.file("middle"), out);
         return dir.file("sub/target.mnerapack");
       },
       0600, 0},
      {"a link to nothing yet: its target is made",
       [](const TempDir& dir, const std::string& out) {
         fs::create_symlink("made.mnerapack", out);
         return dir.file("made.mnerapack");
       },
       0600, 0},
      {"a file with two names keeps both",
       [](const TempDir& dir, const std::string& out) {
         write_file(out, "old");
         ::chmod(out.c_str(), 0640);
         fs::create_hard_link(out, dir.file("other-name.mnerapack"));
         return dir.file("other-name.mnerapack");
       },
       0640, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Only root may give a file to another user.
    if (c.owner != 0 && ::geteuid() != 0) continue;
    TempDir dir;
    const std::string out = dir.file("archive.mnerapack");
    const bool was_link = [&] {
      const std::string target = c.prepare(dir, out);
      struct stat st {};
      const bool link = ::lstat(out.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
      auto r = export_to(out);
      const std::size_t wrote = expect_wrote(r, out);
      const std::string bytes = read_bytes(target);
      EXPECT_EQ(bytes.size(), wrote);
      EXPECT_TRUE(verified(bytes));
      EXPECT_TRUE(read_bytes(out) == bytes) << "the path and the file written differ";
      const struct stat written = stat_of(target);
      EXPECT_TRUE(S_ISREG(written.st_mode));
      EXPECT_EQ(written.st_mode & 07777, c.mode);
      EXPECT_EQ(written.st_uid, c.owner == 0 ? ::geteuid() : c.owner);
      return link;
    }();
    // A link stays a link.
    EXPECT_EQ(S_ISLNK(stat_of(out).st_mode), was_link);
    EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
  }
}

// A file the user may write, in a folder the user may not: written where it is.
TEST_F(CliExport, AWritableFileInAFolderTheUserCannotWrite) {
  TempDir dir;
  const fs::path locked = dir.path() / "locked";
  const std::string out = (locked / "archive.mnerapack").string();
  write_file(out, "old");
  ::chmod(out.c_str(), 0600);
  std::vector<std::string> runner;
  if (::geteuid() == 0) {
    // Root writes any folder: the export runs as another user, who owns the file and not the
    // folder.
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "running as root without setpriv";
    ASSERT_EQ(::chown(out.c_str(), OTHER_USER, OTHER_USER), 0);
    ::chmod(dir.path().c_str(), 0755);
    runner = {"/usr/bin/setpriv", "--reuid=" + std::to_string(OTHER_USER), "--regid=" + std::to_string(OTHER_USER),
              "--clear-groups", "--"};
  }
  ::chmod(locked.c_str(), 0555);
  const uid_t owner = stat_of(out).st_uid;
  auto r = export_to(out, runner);
  const std::size_t wrote = expect_wrote(r, out);
  const std::string bytes = read_bytes(out);
  EXPECT_EQ(bytes.size(), wrote);
  EXPECT_TRUE(verified(bytes));
  EXPECT_EQ(stat_of(out).st_mode & 07777, 0600u);
  EXPECT_EQ(stat_of(out).st_uid, owner);
  ::chmod(locked.c_str(), 0755);
}

// Streams: a FIFO's reader, standard output and a device receive the archive as it comes; the
// count goes to standard error when standard output carries the archive.
TEST_F(CliExport, FifosDevicesAndStandardOutputReceiveTheStream) {
  {
    SCOPED_TRACE("a FIFO with a reader");
    TempDir dir;
    const std::string out = dir.file("pipe");
    ASSERT_EQ(::mkfifo(out.c_str(), 0600), 0);
    FifoReader reader(out);
    auto r = export_to(out);
    const std::string bytes = reader.finish();
    EXPECT_EQ(expect_wrote(r, out), bytes.size());
    EXPECT_TRUE(verified(bytes));
    EXPECT_TRUE(S_ISFIFO(stat_of(out).st_mode));
    EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
  }
  // Standard output, by name and through a link that the kernel resolves to it (as /dev/stdout
  // is one); the link is the test's own, so that a faulty export cannot replace the system's.
  TempDir dir;
  fs::create_symlink("/proc/self/fd/1", dir.file("stdout"));
  for (const std::string& out : {std::string("-"), dir.file("stdout")}) {
    SCOPED_TRACE(out);
    auto r = export_to(out);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(verified(r.out));
    EXPECT_EQ(r.err, "wrote " + std::to_string(r.out.size()) + " bytes to " + out + "\n");
  }
  EXPECT_TRUE(S_ISLNK(stat_of(dir.file("stdout")).st_mode));
  EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
  {
    // A device like /dev/null: made here when the test may (as root, who could also replace
    // the system's), else the system's own.
    SCOPED_TRACE("a character device");
    const std::string own = dir.file("null");
    std::string out = "/dev/null";
    if (::mknod(own.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0) {
      const int fd = ::open(own.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd >= 0) {
        ::close(fd);
        out = own;
      }
    }
    if (out != own && ::geteuid() == 0) GTEST_SKIP() << "no usable device of the test's own (a nodev folder?)";
    auto r = export_to(out);
    EXPECT_GT(expect_wrote(r, out), 0u);
    EXPECT_TRUE(S_ISCHR(stat_of(out).st_mode));
    EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
  }
}

// What is neither a file, a FIFO nor a device is refused before any request, and says why.
TEST_F(CliExport, FoldersSocketsAndMissingFoldersAreRefused) {
  TempDir dir;
  const std::string socket_path = dir.file("socket");
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  fs::create_directory(dir.file("folder"));
  fs::create_symlink("folder", dir.file("link-to-folder"));
  struct Case {
    std::string out;
    std::string why;
  };
  const Case cases[] = {
      {dir.file("folder"), ": it is a folder; name a file to write the archive to"},
      {dir.file("link-to-folder"), ": it is a folder; name a file to write the archive to"},
      {socket_path, ": it is not a regular file, a FIFO or a character device"},
      {dir.file("no-such-folder/archive.mnerapack"), ": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    auto r = export_to(c.out);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: cannot write " + c.out + c.why + "\n");
  }
  EXPECT_TRUE(fs::is_empty(dir.file("folder")));
  EXPECT_TRUE(S_ISSOCK(stat_of(socket_path).st_mode));
  EXPECT_TRUE(S_ISLNK(stat_of(dir.file("link-to-folder")).st_mode));
  ::close(listener);
}

// A failed export writes nothing anywhere, never says it wrote, and exits 1.
TEST(CliExportFailures, NothingIsWrittenAndNothingClaimed) {
  const std::string detail = R"({"detail":"the disk is full"})";
  const std::string failure =
      "HTTP/1.1 500 Internal Server Error\r\nContent-Type: application/json\r\nContent-Length: " +
      std::to_string(detail.size()) + "\r\n\r\n" + detail;
  struct Engine {
    const char* label;
    bool answers;  // with the failure above; else nothing listens
    std::string said;
  };
  const Engine engines[] = {
      {"an engine that fails", true, "answered 500: the disk is full"},
      {"no engine", false, "cannot reach the engine"},
  };
  for (const Engine& engine : engines) {
    SCOPED_TRACE(engine.label);
    auto run = [&](const std::string& out) {
      if (!engine.answers) return run_mnera({"export", "--out", out, "--url", "http://127.0.0.1:9"});
      RawAnswerServer server(failure, 0);
      return run_mnera({"export", "--out", out, "--url", server.url()});
    };
    TempDir dir;
    {
      SCOPED_TRACE("an existing file");
      const std::string out = dir.file("archive.mnerapack");
      write_file(out, "the previous archive");
      auto r = run(out);
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_NE(r.err.find(engine.said), std::string::npos) << r.err;
      EXPECT_EQ(read_bytes(out), "the previous archive");
    }
    {
      SCOPED_TRACE("a new file");
      auto r = run(dir.file("new.mnerapack"));
      EXPECT_EQ(r.code, 1);
      EXPECT_FALSE(fs::exists(dir.file("new.mnerapack")));
    }
    {
      SCOPED_TRACE("a FIFO");
      const std::string out = dir.file("pipe");
      ASSERT_EQ(::mkfifo(out.c_str(), 0600), 0);
      FifoReader reader(out);
      auto r = run(out);
      EXPECT_EQ(reader.finish(), "");
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err.find("wrote"), std::string::npos) << r.err;
    }
    {
      SCOPED_TRACE("standard output");
      auto r = run("-");
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err.find("wrote"), std::string::npos) << r.err;
    }
    EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace mnera::test
