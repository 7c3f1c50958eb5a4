// The local-model stand-in itself: endpoint file, controls, embeddings and generation.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>

#include "model/tollvex_client.h"
#include "support/model_standin.h"
#include "support/test_support.h"

namespace mnera {
namespace {

using nlohmann::json;

json read_json(const std::string& path) {
  std::ifstream in(path);
  return json::parse(in, nullptr, false);
}

std::shared_ptr<const MneraEngineSettings> settings_for(const test::ModelStandin& standin,
                                                        const std::string& embed_model = "") {
  MneraEngineSettings s;
  s.tollvex_endpoint_file = standin.endpoint_file();
  if (!embed_model.empty()) s.embed_model = embed_model;
  return std::make_shared<const MneraEngineSettings>(s);
}

double cosine(const std::vector<float>& a, const std::vector<float>& b) {
  double dot = 0, na = 0, nb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += double(a[i]) * b[i];
    na += double(a[i]) * a[i];
    nb += double(b[i]) * b[i];
  }
  return dot / std::sqrt(na * nb);
}

TEST(ModelStandin, PublishesAPrivateEndpointFileAndRemovesItsOwnAtExit) {
  test::StandinOptions options;
  options.control = false;
  test::ModelStandin standin(options);
  const std::string file = standin.endpoint_file();
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  json endpoint = read_json(file);
  EXPECT_EQ(endpoint["baseUrl"], standin.base_url());
  EXPECT_EQ(endpoint["baseUrl"].get<std::string>().rfind("http://127.0.0.1:", 0), 0u);
  EXPECT_EQ(standin.token().size(), 32u);  // random hex when none is given
  EXPECT_TRUE(test::wait_until(
      [&] { return standin.stdout_text().find("listening on " + standin.base_url()) != std::string::npos; },
      std::chrono::seconds(60)));
  EXPECT_EQ(standin.stdout_text().find(standin.token()), std::string::npos);

  // Without --control the control routes do not exist.
  HttpRequestSpec spec;
  spec.url = standin.base_url() + "/control/requests";
  spec.headers = {{"x-tollvex-token", standin.token()}};
  EXPECT_EQ(test::run_sync(http_request(spec)).status, 404);
  // Without the token every route answers 401.
  spec.url = standin.base_url() + "/api/v1/capabilities";
  spec.headers.clear();
  EXPECT_EQ(test::run_sync(http_request(spec)).status, 401);

  standin.stop();
  EXPECT_FALSE(std::filesystem::exists(file));

  // A file that another process has published since is left alone.
  standin.start();
  std::ofstream(file) << json{{"baseUrl", "http://127.0.0.1:1"}, {"token", "t"}, {"pid", 1}}.dump();
  standin.stop();
  EXPECT_TRUE(std::filesystem::exists(file));
}

TEST(ModelStandin, EmbeddingsCarryMeaning) {
  test::ModelStandin standin;
  TollvexClient client(settings_for(standin));
  auto embed = [&](const std::string& text) { return test::run_sync(client.embed(text)); };

  struct Case {
    const char* a;
    const char* b;
    double low, high;
  };
  const std::vector<Case> cases = {
      {"We use PostgreSQL for the main database.", "we use postgresql, for the MAIN database", 0.9999, 1.0001},
      {"We use PostgreSQL for the main database", "The main database uses PostgreSQL", 0.85, 0.97},
      {"Deploy with docker compose up -d on the staging host", "Use docker compose up -d to deploy to staging", 0.85,
       0.97},
      {"We use PostgreSQL for the main database", "The frontend is written in React with TypeScript", 0.35, 0.65},
      {"Tests must pass before merging to main", "The cat sat on the mat in the sun", 0.35, 0.65},
      {"", "anything at all", 0.65, 0.75},  // no words: only the constant component
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " | " + c.b);
    auto va = embed(c.a), vb = embed(c.b);
    double squares = 0;
    for (float x : va) squares += double(x) * x;
    EXPECT_NEAR(squares, 1.0, 1e-5);
    double sim = cosine(va, vb);
    EXPECT_GE(sim, c.low);
    EXPECT_LE(sim, c.high);
  }
  // Deterministic across processes.
  auto before = embed("same text every time");
  standin.stop();
  standin.start();
  TollvexClient fresh(settings_for(standin));
  EXPECT_EQ(test::run_sync(fresh.embed("same text every time")), before);

  // Only the configured embedding model is served.
  TollvexClient other(settings_for(standin, "other-embedder"));
  try {
    test::run_sync(other.embed("x"));
    ADD_FAILURE() << "no error";
  } catch (const TollvexClientError& e) {
    EXPECT_STREQ(e.what(),
                 "Tollvex request to /api/v1/mnera/embed failed with 404: Model 'other-embedder' "
                 "is not registered (failureCategory=model_not_found)");
  }
}

TEST(ModelStandin, AnswersTheEnginesPromptShapes) {
  test::ModelStandin standin;
  TollvexClient client(settings_for(standin));
  auto generate_json = [&](const std::string& prompt, const std::string& system = "system") {
    std::string text = test::run_sync(client.generate("qwen3:8b", prompt, system, "json"));
    json answer = json::parse(text, nullptr, false);
    EXPECT_FALSE(answer.is_discarded()) << text;
    return answer;
  };

  struct Conflict {
    const char* existing;
    const char* proposed;
    const char* outcome;
  };
  for (auto& c : std::vector<Conflict>{
           {"The API server listens on port 8080", "The API server now listens on port 9090", "supersedes"},
           {"The API server listens on port 8080", "The API server listens on port 9090", "conflict"},
           {"Deploys run on Fridays", "Deploys never run on Fridays", "conflict"},
           {"Use pnpm in this repo", "Use ruff for Python linting", "distinct"}}) {
    json answer = generate_json(std::string("Existing Memory: ") + c.existing + "\nProposed Memory: " + c.proposed +
                                "\nSimilarity Score: 0.95\n");
    EXPECT_EQ(answer["outcome"], c.outcome) << c.proposed;
    EXPECT_TRUE(answer["reason"].is_string());
  }

  json extracted = generate_json(
      "Extract durable memories from this engineering conversation.\nProject: p\n"
      "Source session: s\nSource agent: a\nConversation:\n"
      "user: hi, how are you?\nassistant: Fine, thanks!\n"
      "user: We decided to use SQLite with WAL for the local store.\n"
      "assistant: The build failed because a header was missing; fixed it by adding cstdint.\n");
  ASSERT_EQ(extracted["memories"].size(), 2u) << extracted.dump();
  EXPECT_EQ(extracted["memories"][0]["memory_type"], "decision");
  EXPECT_EQ(extracted["memories"][0]["content"], "We decided to use SQLite with WAL for the local store.");
  EXPECT_EQ(extracted["memories"][1]["memory_type"], "error");
  json small_talk = generate_json("Conversation:\nuser: thanks, bye!\n");
  EXPECT_EQ(small_talk, (json{{"memories", json::array()}}));

  json contradictions = generate_json(
      "Find contradictions.\n{\"id\":\"a\",\"content\":\"Deploys run on Fridays\"}\n"
      "{\"id\":\"b\",\"content\":\"Deploys never run on Fridays\"}\n"
      "{\"id\":\"c\",\"content\":\"Use ruff for linting\"}\nAnswer as a JSON array.");
  ASSERT_EQ(contradictions.size(), 1u) << contradictions.dump();
  EXPECT_EQ(contradictions[0]["memory_ids"], (json{"a", "b"}));

  json pair =
      generate_json("Memory A: Run the linter before committing\nMemory B: run the linter before committing!\n");
  EXPECT_EQ(pair["category"], "redundancy");

  EXPECT_EQ(generate_json("List the skills that contradict, as a JSON array."), json::array());
  std::string insight = test::run_sync(
      client.generate("qwen3:4b", "- [decision] Use SQLite for the local store\nWhat is the insight?", "Be brief."));
  EXPECT_EQ(insight, "Main lesson: Use SQLite for the local store");
}

TEST(ModelStandin, ScriptedRulesComeFirst) {
  test::TempDir dir;
  std::ofstream(dir.file("rules.json"))
      << json::array({{{"contains", "Existing Memory:"}, {"answer", {{"outcome", "distinct"}}}},
                      {{"contains", "hello"}, {"model", "llama3.1:8b"}, {"answer", "scripted hello"}}})
             .dump();
  test::StandinOptions options;
  options.script_file = dir.file("rules.json");
  test::ModelStandin standin(options);
  TollvexClient client(settings_for(standin));
  auto generate = [&](const std::string& model, const std::string& prompt) {
    return test::run_sync(client.generate(model, prompt));
  };
  EXPECT_EQ(generate("qwen3:8b", "Existing Memory: a 1\nProposed Memory: a not 2\n"), "{\"outcome\":\"distinct\"}");
  EXPECT_EQ(generate("llama3.1:8b", "hello"), "scripted hello");
  EXPECT_EQ(generate("qwen3:8b", "hello"), "Noted: hello");  // the rule names another model
  // Rules added at run time win over the script until a reset.
  standin.add_rules(json::array({{{"contains", "hello"}, {"answer", "added hello"}}}));
  EXPECT_EQ(generate("llama3.1:8b", "hello"), "added hello");
  standin.reset();
  EXPECT_EQ(generate("llama3.1:8b", "hello"), "scripted hello");
}

}  // namespace
}  // namespace mnera
