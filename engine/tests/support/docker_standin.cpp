#include "support/docker_standin.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <mutex>
#include <thread>

namespace mnera::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using json = nlohmann::json;
using local = asio::local::stream_protocol;

namespace {

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

Reply message(int status, const std::string& text) { return {status, json{{"message", text}}.dump()}; }
Reply no_content(int status = 204) { return {status, "", ""}; }

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::map<std::string, std::string> parse_query(std::string_view query) {
  std::map<std::string, std::string> out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    out[percent_decode(pair.substr(0, eq))] = eq == std::string_view::npos ? "" : percent_decode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  while (!path.empty()) {
    if (path.front() == '/') {
      path.remove_prefix(1);
      continue;
    }
    const auto slash = path.find('/');
    out.push_back(percent_decode(path.substr(0, slash)));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash);
  }
  return out;
}

bool is_true(const std::string& value) { return value == "1" || value == "true" || value == "True"; }

std::string frame(int stream, const std::string& payload) {
  std::string out(8, '\0');
  out[0] = static_cast<char>(stream);
  const auto n = static_cast<std::uint32_t>(payload.size());
  out[4] = static_cast<char>(n >> 24);
  out[5] = static_cast<char>(n >> 16);
  out[6] = static_cast<char>(n >> 8);
  out[7] = static_cast<char>(n);
  return out + payload;
}

}  // namespace

struct DockerStandin::State {
  asio::io_context io;
  std::unique_ptr<local::acceptor> acceptor;
  std::thread thread;
  mutable std::mutex mutex;
  std::vector<StandinContainer> containers;  // guarded by mutex
  std::vector<StandinImage> images;          // guarded by mutex
  std::vector<std::string> requests;         // guarded by mutex

  StandinContainer* find(const std::string& key) {
    for (auto& c : containers)
      if (c.id == key || c.name == key) return &c;
    return nullptr;
  }

  json summary(const StandinContainer& c) const {
    json labels = json::object();
    for (const auto& [k, v] : c.labels) labels[k] = v;
    std::string image = c.image_id;
    for (const auto& i : images)
      if (i.id == c.image_id && !i.tags.empty()) image = i.tags.front();
    return {{"Id", c.id},       {"Names", {"/" + c.name}},
            {"Image", image},   {"ImageID", c.image_id},
            {"State", c.state}, {"Status", c.state == "running" ? "Up 2 minutes" : "Exited (0) 1 minute ago"},
            {"Labels", labels}};
  }

  json inspect(const StandinContainer& c) const {
    json state = {{"Status", c.state}, {"Running", c.state == "running"}, {"Paused", c.state == "paused"}};
    if (!c.health.empty()) state["Health"] = {{"Status", c.health}};
    json labels = json::object();
    for (const auto& [k, v] : c.labels) labels[k] = v;
    return {{"Id", c.id},
            {"Name", "/" + c.name},
            {"Image", c.image_id},
            {"State", state},
            {"Config", {{"Tty", c.tty}, {"Labels", labels}}}};
  }

  Reply list(const std::map<std::string, std::string>& query) {
    std::vector<std::string> wanted;
    if (auto it = query.find("filters"); it != query.end()) {
      auto filters = json::parse(it->second);
      for (const auto& label : filters.value("label", json::array())) wanted.push_back(label.get<std::string>());
    }
    const bool all = query.contains("all") && is_true(query.at("all"));
    json out = json::array();
    for (const auto& c : containers) {
      if (!all && c.state != "running") continue;
      bool match = true;
      for (const auto& w : wanted) {
        const auto eq = w.find('=');
        const auto it = c.labels.find(w.substr(0, eq));
        if (it == c.labels.end() || (eq != std::string::npos && it->second != w.substr(eq + 1))) match = false;
      }
      if (match) out.push_back(summary(c));
    }
    return {200, out.dump()};
  }

  Reply logs(const StandinContainer& c, const std::map<std::string, std::string>& query) {
    const bool want_out = query.contains("stdout") && is_true(query.at("stdout"));
    const bool want_err = query.contains("stderr") && is_true(query.at("stderr"));
    std::vector<std::pair<int, std::string>> chosen;
    for (const auto& entry : c.log)
      if ((entry.first == 1 && want_out) || (entry.first == 2 && want_err)) chosen.push_back(entry);
    if (auto it = query.find("tail"); it != query.end() && it->second != "all") {
      const auto keep = static_cast<std::size_t>(std::stoll(it->second));
      if (chosen.size() > keep) chosen.erase(chosen.begin(), chosen.end() - static_cast<std::ptrdiff_t>(keep));
    }
    std::string body;
    for (const auto& [stream, bytes] : chosen) body += c.tty ? bytes : frame(stream, bytes);
    return {200, body, c.tty ? "application/vnd.docker.raw-stream" : "application/vnd.docker.multiplexed-stream"};
  }

  Reply handle(const std::string& method, const std::string& target) {
    std::lock_guard lock(mutex);
    requests.push_back(method + " " + target);
    const auto question = target.find('?');
    const auto query = parse_query(question == std::string::npos ? "" : std::string_view(target).substr(question + 1));
    auto parts = split_path(std::string_view(target).substr(0, question));
    // A version prefix ("/v1.45/...") selects the API version; every version answers alike here.
    if (!parts.empty() && parts[0].size() > 1 && parts[0][0] == 'v' &&
        parts[0].find_first_not_of("0123456789.", 1) == std::string::npos)
      parts.erase(parts.begin());
    if (parts.size() == 1 && parts[0] == "_ping") return {200, "OK", "text/plain"};
    if (parts.size() == 2 && parts[0] == "containers" && parts[1] == "json" && method == "GET") return list(query);
    if (parts.size() == 3 && parts[0] == "images" && parts[2] == "json") {
      for (const auto& i : images)
        if (i.id == parts[1]) return {200, json{{"Id", i.id}, {"RepoTags", i.tags}}.dump()};
      return message(404, "No such image: " + parts[1]);
    }
    if (parts.size() != 3 || parts[0] != "containers") return message(404, "page not found");
    StandinContainer* c = find(parts[1]);
    if (!c) return message(404, "No such container: " + parts[1]);
    const std::string& action = parts[2];
    if (action == "json") return {200, inspect(*c).dump()};
    if (action == "logs") return logs(*c, query);
    if (action == "stats") {
      if (!c->stats) return message(500, "cannot read statistics of " + c->name);
      return {200, c->stats->dump()};
    }
    if (method != "POST") return message(404, "page not found");
    if (action == "start") {
      if (c->state == "paused") return message(500, "cannot start a paused container, try unpause instead");
      if (c->state == "running") return no_content(304);
      c->state = "running";
      return no_content();
    }
    if (action == "unpause") {
      if (c->state != "paused") return message(409, "Container " + c->id + " is not paused");
      c->state = "running";
      return no_content();
    }
    if (action == "stop") {
      if (c->state != "running") return no_content(304);
      c->state = "exited";
      return no_content();
    }
    if (action == "restart") {
      c->state = "running";
      return no_content();
    }
    return message(404, "page not found");
  }

  asio::awaitable<void> session(local::socket socket) {
    beast::flat_buffer buffer;
    try {
      while (true) {
        http::request<http::string_body> request;
        co_await http::async_read(socket, buffer, request, asio::use_awaitable);
        const Reply reply = handle(std::string(request.method_string()), std::string(request.target()));
        http::response<http::string_body> response{static_cast<http::status>(reply.status), 11};
        if (!reply.content_type.empty()) response.set(http::field::content_type, reply.content_type);
        response.set("Api-Version", "1.45");
        response.body() = reply.body;
        response.keep_alive(request.keep_alive());
        response.prepare_payload();
        co_await http::async_write(socket, response, asio::use_awaitable);
        if (!request.keep_alive()) break;
      }
    } catch (const std::exception&) {
      // the client went away
    }
  }

  asio::awaitable<void> accept_loop() {
    while (true) {
      auto socket = co_await acceptor->async_accept(asio::use_awaitable);
      asio::co_spawn(io, session(std::move(socket)), asio::detached);
    }
  }
};

DockerStandin::DockerStandin() : socket_path_(dir_.file("docker.sock")), state_(std::make_shared<State>()) {
  state_->acceptor = std::make_unique<local::acceptor>(state_->io, local::endpoint(socket_path_));
  asio::co_spawn(state_->io, state_->accept_loop(), [](std::exception_ptr) {});
  state_->thread = std::thread([state = state_] { state->io.run(); });
}

DockerStandin::~DockerStandin() {
  state_->io.stop();
  state_->thread.join();
}

void DockerStandin::add_container(StandinContainer container) {
  std::lock_guard lock(state_->mutex);
  state_->containers.push_back(std::move(container));
}

void DockerStandin::add_image(StandinImage image) {
  std::lock_guard lock(state_->mutex);
  state_->images.push_back(std::move(image));
}

std::optional<StandinContainer> DockerStandin::container(const std::string& id_or_name) const {
  std::lock_guard lock(state_->mutex);
  if (auto* c = state_->find(id_or_name)) return *c;
  return std::nullopt;
}

std::vector<std::string> DockerStandin::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

}  // namespace mnera::test
