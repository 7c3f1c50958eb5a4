// Administration routes: a WAL checkpoint on demand, the workspace watcher at run time (status,
// enable, disable, new paths) and the model-provider settings file shared with the desktop program.
#include "api/routes/rest.h"
#include <boost/asio/this_coro.hpp>

#include "api/routes/routes.h"
#include "common/errors.h"
#include "common/validation.h"
#include "core/config.h"
#include "core/llm_provider_settings.h"
#include "runtime/runtime_services.h"
#include "runtime/watcher_wiring.h"
#include "upkeep/wal_maintenance.h"

namespace mnera {

namespace {

using ojson = nlohmann::ordered_json;

constexpr const char* NOT_EMBEDDED = "WAL checkpoints apply to the embedded SQLite backend only";
constexpr const char* NO_WATCHER_PATHS = "No watcher paths configured; set paths first via POST /v1/watcher/paths";

std::shared_ptr<RuntimeServices> runtime_of(AppState& state) {
  if (!state.runtime) throw HttpError(503, "runtime is not initialized");
  return state.runtime;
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

void register_admin_routes(Router& router, AppState& state) {
  router.post(
      "/api/v1/maintenance/checkpoint",
      [&state](Request&) -> Task<Response> {
        // Checked first: in server mode nothing of the data folder is touched.
        if (!state.settings->is_embedded()) throw HttpError(409, NOT_EMBEDDED);
        auto settings = state.settings;
        auto result = co_await checkpoint_async(settings->sqlite_db_path());
        co_return Response::json(result.as_dict());
      },
      {BodyKind::None});

  router.get("/api/v1/watcher/status", [&state](Request&) -> Task<Response> {
    auto watcher = runtime_of(state)->workspace_watcher;
    if (!watcher) co_return Response::json(watcher_answer(false, {}));
    co_return Response::json(watcher_answer(watcher->is_running(), watcher->watched_paths()));
  });

  router.post(
      "/api/v1/watcher/enable",
      [&state](Request&) -> Task<Response> {
        auto runtime = runtime_of(state);
        if (auto current = runtime->workspace_watcher; current && current->is_running())
          co_return Response::json(watcher_answer(true, current->watched_paths()));
        auto paths = state.settings->workspace_watcher_paths();
        if (paths.empty()) throw HttpError(400, NO_WATCHER_PATHS);
        auto loop = co_await asio::this_coro::executor;
        auto watcher = co_await start_workspace_watcher(runtime, loop, std::move(paths));
        runtime->workspace_watcher = watcher;
        // A watcher none of whose roots could be watched does not run, and is not reported as on.
        co_return Response::json(watcher_answer(watcher->is_running(), watcher->watched_paths()));
      },
      {BodyKind::None});

  router.post(
      "/api/v1/watcher/disable",
      [&state](Request&) -> Task<Response> {
        auto runtime = runtime_of(state);
        if (auto watcher = runtime->workspace_watcher) {
          co_await watcher->stop();
          if (runtime->workspace_watcher == watcher) runtime->workspace_watcher.reset();
        }
        co_return Response::json(ojson{{"enabled", false}});
      },
      {BodyKind::None});

  router.post("/api/v1/watcher/paths", [&state](Request& request) -> Task<Response> {
    ObjectReader reader(request.body_json, "WatcherPathsBody");
    auto paths = reader.required_string_list("paths", ListRule{.min_length = 1});
    reader.finish();
    auto runtime = runtime_of(state);
    // Lives in memory only; a later enable splits it at commas again.
    state.settings->workspace_watcher_paths_raw = join_commas(paths);
    bool restarted = false;
    if (auto current = runtime->workspace_watcher; current && current->is_running()) {
      co_await current->stop();
      auto loop = co_await asio::this_coro::executor;
      runtime->workspace_watcher = co_await start_workspace_watcher(runtime, loop, paths);
      restarted = true;
    }
    co_return Response::json(ojson{{"paths", string_array(paths)}, {"restarted", restarted}});
  });

  router.get("/api/v1/settings/llm-provider", [](Request&) -> Task<Response> {
    auto settings = co_await run_blocking([] { return read_llm_provider_settings(); });
    co_return Response::json(settings);
  });

  router.post(
      "/api/v1/settings/llm-provider",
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
