// The model-provider settings file: what reads, what is refused, and how it is written.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "commands/llm_provider.h"
#include "support/scoped_env.h"
#include "support/test_support.h"

// Each test file keeps its helpers in a namespace of its own, so that the files compile in batches.
namespace mnera::shell::llm_provider_test {
namespace {

namespace fs = std::filesystem;

const LlmProviderConfig SAMPLE{"openai", "http://o:1", "http://l:2", "sk-ü", "ak-1"};

TEST(LlmProvider, FileTextsThatReadAndThatFallBackToDefaults) {
  const LlmProviderConfig defaults = default_llm_provider_config();
  EXPECT_EQ(defaults, (LlmProviderConfig{"", "http://127.0.0.1:11434", "http://127.0.0.1:1234", "", ""}));
  const struct {
    const char* name;
    std::string text;
    LlmProviderConfig expected;
  } cases[] = {
      {"shell's own form", serialize_llm_provider_config(SAMPLE), SAMPLE},
      {"engine's form, escaped",
       R"({"provider": "openai", "ollama_url": "http://o:1", "lm_studio_url": "http://l:2", "openai_api_key": "sk-\u00fc", "anthropic_api_key": "ak-1"})",
       SAMPLE},
      {"sixth member holding an object",
       R"({"x": {"y": 1}, "provider": "openai", "ollama_url": "http://o:1", "lm_studio_url": "http://l:2", "openai_api_key": "sk-ü", "anthropic_api_key": "ak-1"})"
       "\n",
       SAMPLE},
      {"array in field order", R"(["openai", "http://o:1", "http://l:2", "sk-ü", "ak-1"])", SAMPLE},
      {"null key",
       R"({"provider": "p", "ollama_url": "o", "lm_studio_url": "l", "openai_api_key": "k", "anthropic_api_key": null})",
       defaults},
      {"missing key", R"({"provider": "p", "ollama_url": "o", "lm_studio_url": "l", "openai_api_key": "k"})", defaults},
      {"field twice",
       R"({"provider": "p", "provider": "q", "ollama_url": "o", "lm_studio_url": "l", "openai_api_key": "k", "anthropic_api_key": "a"})",
       defaults},
      {"four elements", R"(["a", "b", "c", "d"])", defaults},
      {"second value", serialize_llm_provider_config(SAMPLE) + " {}", defaults},
      {"empty", "", defaults},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_llm_provider_text(c.text).value_or(defaults), c.expected) << c.name;
  }
}

TEST(LlmProvider, ArgumentCauses) {
  const struct {
    nlohmann::json argument;
    std::string cause;
  } cases[] = {
      {{{"ollama_url", "o"}, {"lm_studio_url", "l"}, {"openai_api_key", "k"}, {"anthropic_api_key", "a"}},
       "missing field `provider`"},
      {{{"provider", 5},
        {"ollama_url", "o"},
        {"lm_studio_url", "l"},
        {"openai_api_key", "k"},
        {"anthropic_api_key", "a"}},
       "invalid type: integer `5`, expected a string"},
      {nlohmann::json::array({"a", "b"}), "invalid length 2, expected struct LlmProviderConfig with 5 elements"},
      {"text", "invalid type: string \"text\", expected struct LlmProviderConfig"},
  };
  for (const auto& c : cases) {
    auto read = llm_provider_from_argument(c.argument);
    ASSERT_EQ(read.index(), 1u) << c.argument.dump();
    EXPECT_EQ(std::get<std::string>(read), c.cause);
  }
}

TEST(LlmProvider, WriteCreatesAnOwnerOnlyFileAndReadsBackExactly) {
  test::TempDir dir;
  test::ScopedEnv env;
  env.set("XDG_CONFIG_HOME", (dir.path() / "config").string());
  EXPECT_EQ(read_llm_provider_config(), default_llm_provider_config());
  const LlmProviderConfig spaced{" p ", "o", "l", " key ", ""};
  ASSERT_TRUE(write_llm_provider_config(spaced));
  const fs::path file = dir.path() / "config" / "agent-mnera" / "llm-provider.json";
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(
      bytes,
      R"({"provider":" p ","ollama_url":"o","lm_studio_url":"l","openai_api_key":" key ","anthropic_api_key":""})");
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(read_llm_provider_config(), spaced);

  // An existing file with wider bits is replaced by an owner-only one.
  ::chmod(file.c_str(), 0644);
  ASSERT_TRUE(write_llm_provider_config(SAMPLE));
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(read_llm_provider_config(), SAMPLE);
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1)
      << "no temporary file left";
}

}  // namespace
}  // namespace mnera::shell::llm_provider_test
