// The audit's model calls through the real client against the stand-in: a slow call is cut off
// (its request cancelled) and a failing one ends the model's part of the run.
#include <gtest/gtest.h>

#include "corpus/audit_fixture.h"
#include "support/model_standin.h"

namespace mnera::test {
namespace {

class AuditModelTest : public AuditServiceTest {
 protected:
  AuditModelTest() {
    auto settings = std::make_shared<MneraEngineSettings>();
    settings->tollvex_endpoint_file = standin_.endpoint_file();
    client_ = std::make_shared<TollvexClient>(settings);
    // Three memories whose pairs the rule cannot settle.
    seed_doubtful_trio();
  }
  AuditService real_service(double timeout_seconds) {
    auto client = client_;
    GenerateTextFn generate = [client](std::string model, std::string prompt, std::optional<std::string> system,
                                       std::optional<std::string> format) {
      return client->generate(std::move(model), std::move(prompt), std::move(system), std::move(format));
    };
    AuditService::Options options;
    options.llm_timeout_seconds = timeout_seconds;
    return AuditService(store_, vectors_, generate, nullptr, options);
  }
  std::size_t generate_requests() {
    std::size_t n = 0;
    for (const auto& r : standin_.requests()) n += r["path"] == "/api/v1/mnera/generate" ? 1 : 0;
    return n;
  }

  ModelStandin standin_;
  std::shared_ptr<TollvexClient> client_;
};

TEST_F(AuditModelTest, ASlowCallIsCutOffAndNoOtherCallFollows) {
  // Far longer than the client's own 30-second limit: only the audit's cut-off can end it.
  standin_.inject({{"route", "generate"}, {"delay_ms", 120000}});
  auto svc = real_service(0.5);
  const auto started = std::chrono::steady_clock::now();
  auto r = run_sync(svc.run("global", std::nullopt));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_EQ(svc.llm_calls_used(), 1);
  EXPECT_FALSE(svc.llm_available());
  EXPECT_EQ(generate_requests(), 1u);
  EXPECT_TRUE(r.findings.empty());
}

TEST_F(AuditModelTest, AFailingCallEndsTheModelPart) {
  standin_.inject({{"route", "generate"}, {"status", 500}, {"body", {{"error", "boom"}}}});
  auto svc = real_service(8.0);
  run_sync(svc.run("global", std::nullopt));
  EXPECT_EQ(generate_requests(), 1u);
  EXPECT_FALSE(svc.llm_available());
}

TEST_F(AuditModelTest, AHealthyModelAnswersEveryStep) {
  auto svc = real_service(8.0);
  auto r = run_sync(svc.run("global", std::nullopt));
  // Two doubtful pairs and one gap batch.
  EXPECT_EQ(generate_requests(), 3u);
  EXPECT_TRUE(svc.llm_available());
  EXPECT_FALSE(of_category(r, "improvement").empty());  // the stand-in's gap answer
}

}  // namespace
}  // namespace mnera::test
