// Administration routes: a WAL checkpoint on demand, the workspace watcher at run time (status,
// enable, disable, new paths) and the model-provider settings file shared with the desktop program.

#include "api/routes/routes.h"
#include "common/errors.h"
#include "common/validation.h"
#include "core/config.h"
#include "core/llm_provider_settings.h"
#include "upkeep/wal_maintenance.h"
#include "watcher/workspace_watcher.h"

namespace mnera {

namespace {

using ojson = nlohmann::ordered_json;

constexpr const char* NOT_EMBEDDED = "WAL checkpoints apply to the embedded SQLite backend only";
constexpr const char* NO_WATCHER_PATHS = "No watcher paths configured; set paths first via POST /v1/watcher/paths";

const WatcherControl& watcher_of(const AdminRouteDeps& deps) {
  if (!deps.watcher.current || !deps.watcher.replace || !deps.watcher.start)
    throw HttpError(503, "runtime is not initialized");
  return deps.watcher;
}

ojson string_array(const std::vector<std::string>& items) {
  ojson list = ojson::array();
  for (const auto& item : items) list.push_back(item);
  return list;
}

ojson watcher_answer(bool enabled, const std::vector<std::string>& paths) {
  return ojson{{"enabled", enabled}, {"paths", string_array(paths)}};
}

std::string join_commas(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out;
}

}  // namespace

void register_admin_routes(Router& router, const AdminRouteDeps& deps) {
  router.post("/api/v1/maintenance/checkpoint",
              [deps](Request&) -> Task<Response> {
                // Checked first: in server mode nothing of the data folder is touched.
                if (!required_service(deps.settings).is_embedded()) throw HttpError(409, NOT_EMBEDDED);
                auto settings = deps.settings;
                auto result = co_await checkpoint_async(settings->sqlite_db_path());
                co_return Response::json(result.as_dict());
              },
              {BodyKind::None});

  router.get("/api/v1/watcher/status", [deps](Request&) -> Task<Response> {
    auto watcher = watcher_of(deps).current();
    if (!watcher) co_return Response::json(watcher_answer(false, {}));
    co_return Response::json(watcher_answer(watcher->is_running(), watcher->watched_paths()));
  });

  router.post("/api/v1/watcher/enable",
              [deps](Request&) -> Task<Response> {
                const WatcherControl& control = watcher_of(deps);
                if (auto current = control.current(); current && current->is_running())
                  co_return Response::json(watcher_answer(true, current->watched_paths()));
                auto paths = required_service(deps.settings).workspace_watcher_paths();
                if (paths.empty()) throw HttpError(400, NO_WATCHER_PATHS);
                auto watcher = co_await control.start(std::move(paths));
                control.replace(watcher);
                // A watcher none of whose roots could be watched does not run, and is not reported as on.
                co_return Response::json(watcher_answer(watcher->is_running(), watcher->watched_paths()));
              },
              {BodyKind::None});

  router.post("/api/v1/watcher/disable",
              [deps](Request&) -> Task<Response> {
                const WatcherControl& control = watcher_of(deps);
                if (auto watcher = control.current()) {
                  co_await watcher->stop();
                  if (control.current() == watcher) control.replace(nullptr);
                }
                co_return Response::json(ojson{{"enabled", false}});
              },
              {BodyKind::None});

  router.post("/api/v1/watcher/paths", [deps](Request& request) -> Task<Response> {
    ObjectReader reader(request.body_json, "WatcherPathsBody");
    auto paths = reader.required_string_list("paths", ListRule{.min_length = 1});
    reader.finish();
    const WatcherControl& control = watcher_of(deps);
    // Lives in memory only; a later enable splits it at commas again.
    required_service(deps.settings).workspace_watcher_paths_raw = join_commas(paths);
    bool restarted = false;
    if (auto current = control.current(); current && current->is_running()) {
      co_await current->stop();
      control.replace(co_await control.start(paths));
      restarted = true;
    }
    co_return Response::json(ojson{{"paths", string_array(paths)}, {"restarted", restarted}});
  });

  router.get("/api/v1/settings/llm-provider", [](Request&) -> Task<Response> {
    auto read_settings = [] { return read_llm_provider_settings(); };
    auto settings = co_await run_blocking(std::move(read_settings));
    co_return Response::json(settings);
  });

  router.post("/api/v1/settings/llm-provider",
              [](Request& request) -> Task<Response> {
                const ojson body = request.body_json.is_null() ? ojson::object() : request.body_json;
                ObjectReader reader(body, "LlmProviderConfigBody");
                ojson settings = ojson::object();
                const ojson defaults = default_llm_provider_settings();
                for (const auto& [key, fallback] : defaults.items())
                  settings[key] = reader.string_or(key, fallback.get<std::string>());
                reader.finish();
                try {
                  auto write = [settings] { write_llm_provider_settings(settings); };
                  co_await run_blocking(std::move(write));
                } catch (const std::exception& e) {
                  throw HttpError(500, e.what());
                }
                co_return Response::json(ojson{{"ok", true}});
              },
              {BodyKind::OptionalJson});
}

}  // namespace mnera
