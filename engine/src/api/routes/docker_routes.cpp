// Docker stack routes: status, start, stop and restart of the compose stack's containers, a
// service's log tail and the containers' CPU and memory use. Each request makes its own Docker
// client from the environment and does its Docker calls on the worker pool.
#include "api/http/request_validation.h"
#include "api/routes/routes.h"
#include "common/errors.h"
#include "common/validation.h"
#include "docker/docker_client.h"
#include "docker/stack_figures.h"

namespace mnera {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

constexpr int STOP_TIMEOUT_SECONDS = 10;

// A service's container could not be looked up.
struct ContainerNotFound {
  std::string name;
};

std::string container_name_of(const std::string& service) {
  return std::string(COMPOSE_PROJECT) + "-" + service + "-1";
}

bool is_service_name(const std::string& service) {
  if (service.empty()) return false;
  for (unsigned char c : service)
    if (!std::isalnum(c) && c != '_' && c != '.' && c != '-') return false;
  return true;
}

std::string project_label() { return std::string(COMPOSE_PROJECT_LABEL) + "=" + COMPOSE_PROJECT; }

std::string text_at(const json& value, const char* pointer) {
  const json::json_pointer path(pointer);
  return value.contains(path) && value.at(path).is_string() ? value.at(path).get<std::string>() : "";
}

// Inspect data of the service's container; any failure of the lookup is ContainerNotFound. The
// name is checked first, so that it can never change the daemon path.
json find_service_container(const DockerClient& docker, const std::string& service) {
  const std::string name = container_name_of(service);
  if (!is_service_name(service)) throw ContainerNotFound{name};
  try {
    return docker.inspect_container(name);
  } catch (const std::exception&) {
    throw ContainerNotFound{name};
  }
}

// Runs `work(client)` on the worker pool after a ping; a missing container answers 404, any other
// failure 503 "Docker unavailable: ...".
template <class Work>
Task<ojson> with_docker(Work work) {
  auto job = [work = std::move(work)]() -> ojson {
    try {
      auto docker = DockerClient::from_environment();
      docker.ping();
      return work(docker);
    } catch (const ContainerNotFound& missing) {
      throw HttpError(404, "Container " + missing.name + " not found");
    } catch (const std::exception& e) {
      throw HttpError(503, std::string("Docker unavailable: ") + e.what());
    }
  };
  co_return co_await run_blocking(std::move(job));
}

ojson stack_status(const DockerClient& docker) {
  ojson services = ojson::array();
  for (const auto& summary : docker.list_containers(true, project_label())) {
    const json inspect = docker.inspect_container(summary.value("Id", ""));
    std::string state = text_at(inspect, "/State/Status");
    if (state.empty()) state = text_at(summary, "/State");
    std::string health = text_at(inspect, "/State/Health/Status");
    if (health.empty()) health = "none";
    std::string image_id = text_at(inspect, "/Image");
    if (image_id.empty()) image_id = text_at(summary, "/ImageID");
    ojson row;
    row["name"] = container_service_name(summary);
    row["state"] = state;
    row["health"] = health;
    row["image"] = image_display_name(docker.inspect_image(image_id));
    services.push_back(std::move(row));
  }
  return services;
}

ojson start_stack(const DockerClient& docker) {
  ojson started = ojson::array();
  for (const auto& summary : docker.list_containers(true, project_label())) {
    const std::string state = text_at(summary, "/State");
    if (state != "exited" && state != "created" && state != "paused") continue;
    // The daemon refuses to start a paused container: it is resumed instead.
    if (state == "paused") {
      docker.unpause_container(summary.value("Id", ""));
    } else {
      docker.start_container(summary.value("Id", ""));
    }
    started.push_back(container_service_name(summary));
  }
  return ojson{{"started", started}};
}

ojson stop_stack(const DockerClient& docker) {
  ojson stopped = ojson::array();
  for (const auto& summary : docker.list_containers(false, project_label())) {
    const std::string service = container_service_name(summary);
    if (service == ENGINE_SERVICE) continue;
    docker.stop_container(summary.value("Id", ""), STOP_TIMEOUT_SECONDS);
    stopped.push_back(service);
  }
  return ojson{{"stopped", stopped}};
}

ojson stack_resources(const DockerClient& docker) {
  ojson rows = ojson::array();
  for (const auto& summary : docker.list_containers(false, project_label())) {
    ResourceFigures figures;
    try {
      figures = resource_figures(docker.container_stats(summary.value("Id", "")));
    } catch (const std::exception&) {
      figures = ResourceFigures{};  // this container alone gets zero figures
    }
    ojson row;
    row["name"] = container_service_name(summary);
    row["cpu_percent"] = figures.cpu_percent;
    row["memory_mb"] = figures.memory_mb;
    rows.push_back(std::move(row));
  }
  return rows;
}

std::int64_t read_lines_query(const Request& request) {
  RequestErrors errors;
  auto lines = errors.read("query", [&] {
    ObjectReader reader(query_object(request), "", InputMode::text);
    auto value = reader.int_or("lines", 100, NumberRule{.ge = 1, .le = 2000});
    reader.finish();
    return value;
  });
  errors.throw_if_any();
  return *lines;
}

}  // namespace

void register_docker_routes(Router& router) {
  router.get("/api/v1/stack/status",
             [](Request&) -> Task<Response> { co_return Response::json(co_await with_docker(stack_status)); });
  router.post("/api/v1/stack/start",
              [](Request&) -> Task<Response> { co_return Response::json(co_await with_docker(start_stack)); },
              {BodyKind::None});
  router.post("/api/v1/stack/stop",
              [](Request&) -> Task<Response> { co_return Response::json(co_await with_docker(stop_stack)); },
              {BodyKind::None});

  router.post("/api/v1/stack/restart/{service}",
              [](Request& request) -> Task<Response> {
                const std::string service = request.path_param("service");
                auto restart = [service](const DockerClient& docker) -> ojson {
                  const json container = find_service_container(docker, service);
                  docker.restart_container(container.value("Id", ""), STOP_TIMEOUT_SECONDS);
                  return ojson{{"restarted", service}};
                };
                co_return Response::json(co_await with_docker(std::move(restart)));
              },
              {BodyKind::None});

  router.get("/api/v1/stack/logs/{service}", [](Request& request) -> Task<Response> {
    const std::int64_t lines = read_lines_query(request);  // before any Docker call
    const std::string service = request.path_param("service");
    auto read_logs = [service, lines](const DockerClient& docker) -> ojson {
      const json container = find_service_container(docker, service);
      DockerLogOptions options;
      options.timestamps = true;
      options.tail = lines;
      const json::json_pointer tty("/Config/Tty");
      options.tty = container.contains(tty) && container.at(tty).is_boolean() && container.at(tty).get<bool>();
      return ojson{{"service", service}, {"logs", docker.container_logs(container.value("Id", ""), options)}};
    };
    co_return Response::json(co_await with_docker(std::move(read_logs)));
  });

  router.get("/api/v1/stack/resources",
             [](Request&) -> Task<Response> { co_return Response::json(co_await with_docker(stack_resources)); });
}

}  // namespace mnera
