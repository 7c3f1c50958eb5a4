// The extraction and cache-check consumers against the local-model stand-in and the real stores.
#include <gtest/gtest.h>

#include "common/validation.h"
#include "consumers/cache_check.h"
#include "consumers/event_metadata.h"
#include "consumers/extract.h"
#include "core/config.h"
#include "model/tollvex_client.h"
#include "recall_cache/semantic_cache.h"
#include "store/sqlite/sqlite_store.h"
#include "support/model_standin.h"
#include "support/test_support.h"
#include "vectors/sqlite_vec_store.h"

namespace mnera::test {
namespace {

using nlohmann::ordered_json;

MneraEventModel incoming(std::string type, std::string content, ordered_json metadata = ordered_json::object()) {
  MneraEventModel e;
  e.id = "5d1c7a44-2f0b-4c3e-9a8d-6b7e8f901234";
  e.source = "codex";
  e.event_type = std::move(type);
  e.content = std::move(content);
  e.content_hash = content_hash(e.content);
  e.token_count = 12;
  e.timestamp = "2026-03-01T08:30:00+00:00";
  e.metadata = std::move(metadata);
  return e;
}

// Consumers over a real local-model client talking to the stand-in.
class ConsumerTest : public ::testing::Test {
 protected:
  ConsumerTest() {
    auto settings = std::make_shared<MneraEngineSettings>();
    settings->tollvex_endpoint_file = standin_.endpoint_file();
    settings->data_dir = dir_.path().string();
    settings_ = settings;
    client_ = std::make_shared<TollvexClient>(settings_);
  }

  GenerateTextFn generate() {
    return [client = client_](std::string model, std::string prompt, std::optional<std::string> system_prompt,
                              std::optional<std::string> output_format) {
      return client->generate(std::move(model), std::move(prompt), std::move(system_prompt), std::move(output_format));
    };
  }
  EmbedTextFn embed() {
    return [client = client_](std::string text) { return client->embed(std::move(text)); };
  }
  // Records every publication; the publication numbered `fail_at` (1-based) fails instead.
  PublishEventFn recorder(int fail_at = 0) {
    return [this, fail_at](std::string subject, MneraEventModel event) -> Task<void> {
      if (static_cast<int>(published_.size()) + 1 == fail_at) {
        throw std::runtime_error("bus unavailable");
      }
      published_.emplace_back(std::move(subject), std::move(event));
      co_return;
    };
  }
  // The stand-in's answer to prompts containing `needle`.
  void script(const std::string& needle, const nlohmann::json& answer) {
    standin_.add_rules(nlohmann::json::array({{{"contains", needle}, {"answer", answer}}}));
  }
  std::vector<nlohmann::json> requests_to(const std::string& path) {
    std::vector<nlohmann::json> found;
    for (const auto& r : standin_.requests()) {
      if (r["path"] == path) found.push_back(r);
    }
    return found;
  }
  ExtractConsumer extract_consumer(int fail_at = 0) {
    int issued = 0;
    return ExtractConsumer(ConversationExtractor(generate(), settings_), recorder(fail_at), [issued]() mutable {
      return "00000000-0000-4000-8000-00000000000" + std::to_string(++issued);
    });
  }

  ModelStandin standin_;
  TempDir dir_;
  std::shared_ptr<const MneraEngineSettings> settings_;
  std::shared_ptr<TollvexClient> client_;
  std::vector<std::pair<std::string, MneraEventModel>> published_;
};

TEST(ExtractionTokenCount, WordsTimesOnePointThreeRoundedUpAtLeastOne) {
  const std::vector<std::pair<std::string, std::int64_t>> cases = {
      {"", 1},
      {"   \n\t ", 1},
      {"one", 2},
      {"use pnpm workspaces", 4},
      {"one two three four five six seven eight nine ten", 13},
      {"  spaced\u3000out \n words  ", 4},
  };
  for (const auto& [content, expected] : cases) {
    EXPECT_EQ(extraction_token_count(content), expected) << content;
  }
}

TEST_F(ConsumerTest, BlankConversationPublishesNothingWithoutModelCall) {
  auto consumer = extract_consumer();
  EXPECT_EQ(run_sync(consumer.process_event(incoming("extract", " \n\t "))), 0);
  EXPECT_TRUE(published_.empty());
  EXPECT_TRUE(requests_to("/api/v1/mnera/generate").empty());
}

TEST_F(ConsumerTest, CandidatesArePublishedAsMemoryWrites) {
  script("Conversation:\nuser: we moved CI to self-hosted runners",
         {{"memories",
           {{{"content", "CI runs on self-hosted runners"},
             {"memory_type", "decision"},
             {"importance", 1.7},
             {"tags", {"ci"}},
             {"extra", "ignored"}},
            {{"content", "   "}, {"memory_type", "fact"}},
            {{"content", "Runner images  are rebuilt weekly"}, {"memory_type", "pattern"}}}}});
  auto consumer = extract_consumer();
  auto event = incoming("extract", "\n  user: we moved CI to self-hosted runners\n  ",
                        {{"project", "3f1e6a52-8d8c-4c55-9f4e-1a2b3c4d5e6f"}});
  EXPECT_EQ(run_sync(consumer.process_event(event)), 2);

  auto calls = requests_to("/api/v1/mnera/generate");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["body"]["modelId"], "qwen3:8b");
  const std::string prompt = calls[0]["body"]["prompt"];
  EXPECT_EQ(prompt.rfind(std::string(EXTRACTION_SYSTEM_PROMPT) + "\n\n", 0), 0u);
  EXPECT_NE(prompt.find("\nProject: 3f1e6a52-8d8c-4c55-9f4e-1a2b3c4d5e6f\nSource session: unknown\n"
                        "Source agent: codex\nConversation:\nuser: we moved CI to self-hosted "
                        "runners\n\n\nRespond with strict JSON only"),
            std::string::npos)
      << prompt;

  ASSERT_EQ(published_.size(), 2u);
  const auto& [subject, first] = published_[0];
  EXPECT_EQ(subject, "mnera.memory.write");
  EXPECT_EQ(first.id, "00000000-0000-4000-8000-000000000001");
  EXPECT_EQ(first.source, "codex");
  EXPECT_EQ(first.event_type, "memory_write");
  EXPECT_EQ(first.content, "CI runs on self-hosted runners");
  EXPECT_EQ(first.content_hash, content_hash("CI runs on self-hosted runners"));
  EXPECT_EQ(first.token_count, 7);  // 5 words x 1.3 = 6.5
  EXPECT_EQ(first.timestamp, event.timestamp);
  EXPECT_EQ(first.metadata, (ordered_json{{"memory_type", "decision"},
                                          {"importance", 1.0},
                                          {"tags", {"ci"}},
                                          {"project", "3f1e6a52-8d8c-4c55-9f4e-1a2b3c4d5e6f"},
                                          {"source_session", nullptr},
                                          {"source_event_id", event.id}}));
  const auto& second = published_[1].second;
  EXPECT_EQ(second.content, "Runner images  are rebuilt weekly");
  EXPECT_EQ(second.metadata["importance"], 0.5);
  EXPECT_EQ(second.metadata["tags"], ordered_json::array());
  // Each publication validates as an event, as the bus and the write path read it.
  EXPECT_NO_THROW(MneraEventModel::from_json(second.to_json()));
}

TEST_F(ConsumerTest, ProjectDefaultsAndSessionPassThrough) {
  script("Conversation:\nsession check", {{"memories", {{{"content", "Keep it"}, {"memory_type", "fact"}}}}});
  auto consumer = extract_consumer();
  auto event = incoming("extract", "session check", {{"source_session", "sess-9"}});
  EXPECT_EQ(run_sync(consumer.process_event(event)), 1);
  const std::string prompt = requests_to("/api/v1/mnera/generate")[0]["body"]["prompt"];
  EXPECT_NE(prompt.find("\nProject: default\nSource session: sess-9\n"), std::string::npos);
  EXPECT_EQ(published_[0].second.metadata["project"], "default");
  EXPECT_EQ(published_[0].second.metadata["source_session"], "sess-9");
}

TEST_F(ConsumerTest, ModelAnswersOfTheWrongShape) {
  struct Case {
    const char* name;
    std::string answer;
    bool fails;  // a validation error; otherwise zero candidates
  };
  const std::vector<Case> cases = {
      {"markdown fences", "```json\n{\"memories\": []}\n```", false},
      {"prose", "Here are the memories you asked for.", false},
      {"bare list", R"([{"content": "x", "memory_type": "fact"}])", true},
      {"unknown type", R"({"memories": [{"content": "x", "memory_type": "note"}]})", true},
      {"no content", R"({"memories": [{"memory_type": "fact"}]})", true},
      {"no memories member", R"({"other": 1})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin_.reset();
    script(std::string("Conversation:\n") + c.name, c.answer);
    published_.clear();
    auto consumer = extract_consumer();
    auto event = incoming("extract", c.name);
    if (c.fails) {
      EXPECT_THROW(run_sync(consumer.process_event(event)), ValidationError);
    } else {
      EXPECT_EQ(run_sync(consumer.process_event(event)), 0);
    }
    EXPECT_TRUE(published_.empty());
  }
}

TEST_F(ConsumerTest, BuiltInStandinExtractionEndToEnd) {
  auto consumer = extract_consumer();
  auto event = incoming("extract",
                        "user: hello there\nassistant: We decided to use SQLite for the cache. "
                        "The deploy failed because of a missing env var.");
  EXPECT_EQ(run_sync(consumer.process_event(event)), 2);
  ASSERT_EQ(published_.size(), 2u);
  EXPECT_EQ(published_[0].second.metadata["memory_type"], "decision");
  EXPECT_EQ(published_[1].second.metadata["memory_type"], "error");
}

TEST_F(ConsumerTest, FailedPublishKeepsEarlierPublicationsAndPropagates) {
  script("Conversation:\nthree things", {{"memories",
                                          {{{"content", "first"}, {"memory_type", "fact"}},
                                           {{"content", "second"}, {"memory_type", "fact"}},
                                           {{"content", "third"}, {"memory_type", "fact"}}}}});
  auto consumer = extract_consumer(/*fail_at=*/2);
  EXPECT_THROW(run_sync(consumer.process_event(incoming("extract", "three things"))), std::runtime_error);
  ASSERT_EQ(published_.size(), 1u);
  EXPECT_EQ(published_[0].second.content, "first");
}

TEST_F(ConsumerTest, ModelServiceDownFailsTheDelivery) {
  standin_.stop();
  auto consumer = extract_consumer();
  EXPECT_THROW(run_sync(consumer.process_event(incoming("extract", "we decided on Rust"))), TollvexClientError);
  EXPECT_TRUE(published_.empty());
}

// The cache-check consumer over a real semantic cache (temp mnera.db, real vec0.so).
class CacheCheckTest : public ConsumerTest {
 protected:
  CacheCheckTest() {
    store_ = std::make_shared<SqliteMemoryStore>(settings_);
    auto vectors = std::make_shared<SqliteVectorStore>(settings_, bin_path("vec0.so"), store_->worker());
    cache_ = std::make_shared<CacheService>(std::make_shared<SemanticCacheRuntimeStore>(store_, vectors), embed(),
                                            settings_);
    consumer_ = std::make_unique<CacheCheckConsumer>(
        cache_, recorder(), [] { return std::string("00000000-0000-4000-8000-0000000000ff"); });
  }
  CacheStatsResponse stats() { return run_sync(store_->get_cache_stats()); }

  std::shared_ptr<SqliteMemoryStore> store_;
  std::shared_ptr<CacheService> cache_;
  std::unique_ptr<CacheCheckConsumer> consumer_;
};

TEST_F(CacheCheckTest, BypassAnswersAMissWithoutEmbedding) {
  auto event = incoming("cache_check", "how do we deploy?", {{"model", "gpt-x"}, {"bypass", true}});
  CacheLookupResult result = run_sync(consumer_->process_event(event));
  EXPECT_FALSE(result.hit);
  EXPECT_TRUE(requests_to("/api/v1/mnera/embed").empty());
  EXPECT_EQ(stats().miss_count, 0);

  ASSERT_EQ(published_.size(), 1u);
  const auto& [subject, metric] = published_[0];
  EXPECT_EQ(subject, "mnera.metrics.cache");
  EXPECT_EQ(metric.id, "00000000-0000-4000-8000-0000000000ff");
  EXPECT_EQ(metric.source, "codex");
  EXPECT_EQ(metric.event_type, "metric");
  EXPECT_EQ(metric.content, "cache miss");
  EXPECT_EQ(metric.content_hash, event.content_hash);
  EXPECT_EQ(metric.token_count, 0);
  EXPECT_EQ(metric.timestamp, event.timestamp);
  EXPECT_EQ(metric.metadata, (ordered_json{{"cache_hit", false},
                                           {"model", "gpt-x"},
                                           {"context_depth", 1},
                                           {"entry_id", nullptr},
                                           {"similarity", nullptr},
                                           {"source_event_id", event.id}}));
}

TEST_F(CacheCheckTest, DefaultsFindAnEntryStoredUnderModelUnknownDepthOne) {
  auto entry = run_sync(cache_->store_response("how do we deploy?", "with make deploy", "unknown"));
  CacheLookupResult result = run_sync(consumer_->process_event(incoming("cache_check", "how do we deploy?")));
  ASSERT_TRUE(result.hit);
  EXPECT_EQ(result.entry->id, entry.id);
  EXPECT_EQ(stats().hit_count, 1);

  ASSERT_EQ(published_.size(), 1u);
  const auto& metric = published_[0].second;
  EXPECT_EQ(metric.content, "cache hit");
  EXPECT_EQ(metric.metadata["cache_hit"], true);
  EXPECT_EQ(metric.metadata["model"], nullptr);
  EXPECT_EQ(metric.metadata["context_depth"], 1);
  EXPECT_EQ(metric.metadata["entry_id"], entry.id);
  EXPECT_NEAR(metric.metadata["similarity"].get<double>(), 1.0, 1e-5);
}

TEST_F(CacheCheckTest, MetadataGivenAsTextsIsConverted) {
  run_sync(cache_->store_response("which port does staging use?", "8443", "recall:p1", 2));
  auto event = incoming("cache_check", "which port does staging use?",
                        {{"model", "recall:p1"}, {"context_depth", "2"}, {"threshold", "0.99"}, {"bypass", ""}});
  CacheLookupResult result = run_sync(consumer_->process_event(event));
  EXPECT_TRUE(result.hit);
  EXPECT_EQ(published_[0].second.metadata["context_depth"], "2");  // echoed as received

  // Another depth misses, and the miss is counted.
  auto other_depth =
      incoming("cache_check", "which port does staging use?", {{"model", "recall:p1"}, {"context_depth", 3}});
  EXPECT_FALSE(run_sync(consumer_->process_event(other_depth)).hit);
  EXPECT_EQ(stats().miss_count, 1);
}

TEST_F(CacheCheckTest, UnreadableMetadataFailsBeforeAnyLookup) {
  auto event = incoming("cache_check", "q", {{"context_depth", "deep"}});
  EXPECT_THROW(run_sync(consumer_->process_event(event)), std::invalid_argument);
  EXPECT_TRUE(published_.empty());
  EXPECT_TRUE(requests_to("/api/v1/mnera/embed").empty());
}

TEST(EventMetadata, ConversionsOfLooselyTypedValues) {
  const ordered_json m = {{"yes", true},
                          {"no", false},
                          {"one", 1},
                          {"zero", 0},
                          {"half", 0.5},
                          {"text", "off"},
                          {"empty", ""},
                          {"null", nullptr},
                          {"list", {1}},
                          {"nolist", ordered_json::array()},
                          {"num_text", " 7 "},
                          {"float", 2.9},
                          {"obj", ordered_json::object()}};
  const std::vector<std::pair<std::string, bool>> truthy = {
      {"yes", true},    {"no", false},   {"one", true},  {"zero", false},   {"half", true}, {"text", true},
      {"empty", false}, {"null", false}, {"list", true}, {"nolist", false}, {"obj", false}, {"absent", false}};
  for (const auto& [key, expected] : truthy) EXPECT_EQ(metadata_truthy(m, key), expected) << key;

  EXPECT_EQ(metadata_int(m, "num_text", 1), 7);
  EXPECT_EQ(metadata_int(m, "float", 1), 2);
  EXPECT_EQ(metadata_int(m, "null", 1), 1);
  EXPECT_EQ(metadata_int(m, "absent", 1), 1);
  EXPECT_THROW(metadata_int(m, "text", 1), std::invalid_argument);
  EXPECT_DOUBLE_EQ(metadata_number(m, "num_text", 0.85), 7.0);
  EXPECT_DOUBLE_EQ(metadata_number(m, "absent", 0.85), 0.85);
  EXPECT_THROW(metadata_number(m, "list", 0.85), std::invalid_argument);
  EXPECT_EQ(metadata_text(m, "text", "unknown"), "off");
  EXPECT_EQ(metadata_text(m, "one", "unknown"), "1");
  EXPECT_EQ(metadata_text(m, "null", "unknown"), "unknown");
}

}  // namespace
}  // namespace mnera::test
