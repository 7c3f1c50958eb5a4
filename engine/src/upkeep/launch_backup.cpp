#include "upkeep/launch_backup.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <ctime>
#include <filesystem>

#include "common/db.h"

namespace fs = std::filesystem;

namespace mnera {

namespace {

std::string local_date(std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

bool is_backup_name(const std::string& file, const std::string& name) {
  // name + "-" + YYYY-MM-DD + ".db", digits only in the date.
  static const std::string shape = "-0000-00-00.db";
  if (file.size() != name.size() + shape.size() || file.compare(0, name.size(), name) != 0) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    char c = file[name.size() + i];
    if (shape[i] == '0' ? !(c >= '0' && c <= '9') : c != shape[i]) return false;
  }
  return true;
}

void copy_database(const std::string& source, const std::string& target) {
  // The source is opened by plain path, read-only: no URI parsing, so '?', '#' or '%' in the
  // data folder's name cannot change how it is opened.
  Db src(source, false, SQLITE_OPEN_READONLY);
  Db dst(target, false, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  sqlite3_backup* backup = sqlite3_backup_init(dst.handle(), "main", src.handle(), "main");
  if (!backup) throw DbError(sqlite3_extended_errcode(dst.handle()), sqlite3_errmsg(dst.handle()));
  int rc = sqlite3_backup_step(backup, -1);
  sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) throw DbError(rc, std::string("backup failed: ") + sqlite3_errstr(rc));
}

}  // namespace

std::optional<std::string> backup_dir(const EnvMap& env) {
  auto it = env.find(BACKUP_ENV);
  if (it == env.end()) return std::nullopt;
  auto b = it->second.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return std::nullopt;
  auto e = it->second.find_last_not_of(" \t\r\n\f\v");
  return it->second.substr(b, e - b + 1);
}

std::vector<std::string> list_backups(const std::string& directory, const std::string& name) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
    auto file = it->path().filename().string();
    if (is_backup_name(file, name)) names.push_back(file);
  }
  std::sort(names.rbegin(), names.rend());
  return names;
}

BackupResult daily_backup(const std::string& db_path, const std::string& name, const std::string& directory, int keep,
                          std::chrono::system_clock::time_point now) {
  if (!fs::exists(directory)) {
    fs::create_directories(directory);
    ::chmod(directory.c_str(), 0700);
  }
  BackupResult result;
  fs::path target = fs::path(directory) / (name + "-" + local_date(now) + ".db");
  result.target = target.string();
  if (!fs::exists(target)) {
    std::string partial = result.target + ".partial";
    std::error_code ec;
    fs::remove(partial, ec);
    try {
      // The partial file is created 0600 before SQLite writes a byte of the copy into it.
      int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) throw fs::filesystem_error("create", partial, std::error_code(errno, std::generic_category()));
      ::close(fd);
      copy_database(fs::absolute(db_path).string(), partial);
      fs::rename(partial, target);
    } catch (...) {
      fs::remove(partial, ec);
      throw;
    }
    result.created = true;
  }
  auto names = list_backups(directory, name);
  for (std::size_t i = static_cast<std::size_t>(std::max(keep, 0)); i < names.size(); ++i) {
    std::error_code ec;
    fs::remove(fs::path(directory) / names[i], ec);
    if (ec && ec != std::errc::no_such_file_or_directory) throw fs::filesystem_error("prune", ec);
    result.pruned.push_back(names[i]);
  }
  return result;
}

std::optional<BackupResult> launch_backup(const std::string& db_path, const EnvMap& env,
                                          std::chrono::system_clock::time_point now) {
  auto dir = backup_dir(env);
  if (!dir) return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(db_path, ec)) return std::nullopt;
  return daily_backup(db_path, "mnera", *dir, DEFAULT_KEEP, now);
}

}  // namespace mnera
