// The status report of a server-mode runtime whose services cannot be reached: it still answers,
// naming what is down, instead of failing on the statistics that the memory store cannot give.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "core/config.h"
#include "runtime/runtime_services.h"
#include "support/test_support.h"

namespace mnera::test {
namespace {

TEST(ServerStatus, AnswersWithPostgresUnhealthyWhileItIsDown) {
  TempDir dir;
  auto settings = std::make_shared<MneraEngineSettings>();
  settings->backend = "server";
  settings->data_dir = dir.path().string();
  // Nothing listens on port 1.
  settings->database_url = "postgresql://mnera@127.0.0.1:1/mnera";
  settings->redis_url = "redis://127.0.0.1:1";
  settings->qdrant_url = "http://127.0.0.1:1";
  asio::io_context loop;
  auto runtime = build_runtime(loop.get_executor(), settings);

  nlohmann::ordered_json status = run_sync(runtime->status_service());
  EXPECT_FALSE(status["healthy"].get<bool>());
  const auto& postgres = status["services"]["postgres"];
  EXPECT_FALSE(postgres["healthy"].get<bool>()) << status.dump();
  EXPECT_TRUE(postgres["error"].is_string()) << status.dump();
  EXPECT_EQ(
      postgres["error"].get<std::string>().rfind("memory store unavailable: cannot reach Postgres at 127.0.0.1:1", 0),
      0u)
      << status.dump();
  // Figures that could not be read are unknown (null), not 0.
  for (const auto& [name, value] : status["stats"].items()) {
    if (name != "qdrant_vector_count") {
      EXPECT_TRUE(value.is_null()) << name << ": " << status.dump();
    }
  }
  EXPECT_EQ(status["active_agents"], nlohmann::ordered_json::array());
  run_sync(close_runtime(runtime));
}

}  // namespace
}  // namespace mnera::test
