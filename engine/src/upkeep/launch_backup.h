// At most one dated copy of the embedded database per local calendar day, newest seven kept.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "upkeep/wal_maintenance.h"

namespace mnera {

inline constexpr const char* BACKUP_ENV = "HALVORN_DB_BACKUPS";
inline constexpr int DEFAULT_KEEP = 7;

struct BackupResult {
  bool created = false;
  std::string target;               // today's backup file, written now or earlier
  std::vector<std::string> pruned;  // deleted file names, newest first
};

// The backup folder from HALVORN_DB_BACKUPS, or nullopt when unset or blank.
std::optional<std::string> backup_dir(const EnvMap& env = process_environ());
// Names `<name>-YYYY-MM-DD.db` in `directory`, newest first; a missing folder gives none.
std::vector<std::string> list_backups(const std::string& directory, const std::string& name);
// Copies the database into `<directory>/<name>-<local date of now>.db` unless today's copy exists
// (through a `.partial` file that never survives a failure), then prunes all but `keep` copies.
BackupResult daily_backup(const std::string& db_path, const std::string& name, const std::string& directory,
                          int keep = DEFAULT_KEEP,
                          std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// daily_backup("mnera", backup_dir(env)) when a folder is configured and the database file exists.
std::optional<BackupResult> launch_backup(const std::string& db_path, const EnvMap& env = process_environ(),
                                          std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace mnera
