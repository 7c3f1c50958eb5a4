// Bounds the embedded database's write-ahead log and watches the desktop shell that started us.
#pragma once
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/async.h"
#include "core/config.h"

namespace mnera {

inline constexpr long long JOURNAL_SIZE_LIMIT = 67108864;  // 64 MiB, set on every connection
inline constexpr double DEFAULT_INTERVAL_SECONDS = 300.0;
inline constexpr double MAX_INTERVAL_SECONDS = 86400.0;  // longer intervals are cut to a day
inline constexpr const char* INTERVAL_ENV = "MNERA_WAL_CHECKPOINT_SECONDS";
inline constexpr const char* PARENT_PID_ENV = "MNERA_PARENT_PID";

using EnvMap = EnvironMap;

struct CheckpointResult {
  bool busy = false;
  long long log_frames = 0;           // -1 when the database is not in WAL mode
  long long checkpointed_frames = 0;  // -1 likewise
  long long wal_bytes = 0;            // size of the -wal file afterwards, 0 when there is none
  nlohmann::ordered_json as_dict() const;
};

// Size of `<db_path>-wal`, 0 when missing or unreadable.
long long wal_size(const std::string& db_path);
// Runs one checkpoint on a connection of its own. Throws std::invalid_argument for an unknown mode
// (before anything is opened) and DbError when SQLite fails. A database file that does not exist
// yet is left alone (never created); all counts are then 0.
CheckpointResult checkpoint(const std::string& db_path, const std::string& mode = "TRUNCATE",
                            double timeout_seconds = 5.0);
// `checkpoint` on a worker thread kept for checkpoints (never behind the shared blocking pool).
Task<CheckpointResult> checkpoint_async(std::string db_path, std::string mode = "TRUNCATE");
// Seconds between periodic checkpoints, at most MAX_INTERVAL_SECONDS; <= 0 means off.
double checkpoint_interval(const EnvMap& env = process_environ());
// Checkpoints at once, then every `interval` seconds, until cancelled; logs and never throws.
Task<void> run_periodic_checkpoints(std::string db_path, double interval_seconds);
// The shell's process id from MNERA_PARENT_PID, or nullopt.
std::optional<long> parent_pid(const EnvMap& env = process_environ());
// kill(pid, 0): alive on success or EPERM.
bool is_process_alive(long pid);
// Polls until the liveness test says gone, logs, awaits on_gone and returns.
Task<void> watch_parent(long pid, std::function<Task<void>()> on_gone, double interval_seconds = 5.0,
                        std::function<bool(long)> is_alive = is_process_alive);

}  // namespace mnera
