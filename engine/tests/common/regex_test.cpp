#include "common/regex.h"

#include <gtest/gtest.h>

#include <thread>

namespace mnera {
namespace {

TEST(Regex, UnicodeClassesFollowUnicodeProperties) {
  Regex word(R"(^\w+$)");
  EXPECT_TRUE(word.search("straße_42"));
  EXPECT_TRUE(word.search("日本語"));
  EXPECT_TRUE(word.search("٣٤"));  // Arabic-Indic digits
  EXPECT_FALSE(word.search("a-b"));

  Regex space(R"(^\s+$)");
  EXPECT_TRUE(space.search(" \t\n\r"));
  EXPECT_TRUE(space.search("\u00a0\u2003\u3000"));  // no-break, em and ideographic spaces
  EXPECT_FALSE(space.search("\u200b"));             // zero-width space is no white space
}

TEST(Regex, CaselessFoldsUnicode) {
  EXPECT_TRUE(Regex("straße", true).search("STRAßE"));
  EXPECT_TRUE(Regex("ÉTÉ", true).search("été"));
  EXPECT_FALSE(Regex("ÉTÉ").search("été"));
}

TEST(Regex, InvalidUtf8InSubjectIsNoError) {
  Regex word(R"(\w+)");
  std::string subject =
      "ab\xff\xfe"
      "cd\xc3";
  std::vector<RegexMatch> matches = word.find_all(subject);
  ASSERT_EQ(matches.size(), 2u);
  EXPECT_EQ(matches[0].group(subject), "ab");
  EXPECT_EQ(matches[1].group(subject), "cd");
  EXPECT_EQ(word.replace_all(subject, "x"), "x\xff\xfex\xc3");
}

TEST(Regex, BadPatternThrowsWithOffset) {
  try {
    Regex bad("ab(c");
    FAIL() << "expected RegexError";
  } catch (const RegexError& e) {
    EXPECT_NE(std::string(e.what()).find("offset 4"), std::string::npos) << e.what();
  }
}

TEST(Regex, FindReportsGroupsAndLookbehindSeesTextBeforeStart) {
  Regex re(R"((?<!\w)(a)(x)?(b))");
  std::string subject = "cab ab";
  auto m = re.find(subject);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->start(), 4u);
  EXPECT_EQ(m->end(), 6u);
  EXPECT_TRUE(m->has_group(1));
  EXPECT_FALSE(m->has_group(2));
  EXPECT_EQ(m->group(subject, 2), "");
  EXPECT_EQ(m->group(subject, 3), "b");
  EXPECT_FALSE(m->has_group(7));
  EXPECT_EQ(re.group_count(), 3u);
  // Starting inside "cab" does not make "ab" a word start.
  EXPECT_EQ(re.find(subject, 1)->start(), 4u);
  EXPECT_FALSE(re.find(subject, 5));
  EXPECT_FALSE(re.find(subject, 99));
}

TEST(Regex, EmptyMatchesAdvanceByWholeCharacters) {
  Regex re("x*");
  EXPECT_EQ(re.replace_all("abxd", "-"), "-a-b--d-");
  EXPECT_EQ(re.replace_all("", "-"), "-");
  // One marker per code point, never inside a multi-byte sequence.
  EXPECT_EQ(re.replace_all("é日", "|"), "|é|日|");
}

TEST(Regex, ReplacementSyntax) {
  struct Case {
    const char* replacement;
    const char* expected;
  };
  const Case cases[] = {
      {"<$1>", "<k>;"}, {"${2}$1", "vk;"}, {"$$1", "$1;"}, {"$", "$;"},    {"$x", "$x;"},
      {"${1", "${1;"},  {"[$3]", "[];"},   {"$10", ";"},   {"${12}", ";"},
  };
  Regex re(R"((\w)=(\w)(z)?)");
  for (const Case& c : cases) {
    std::size_t count = 0;
    EXPECT_EQ(re.replace_all("k=v;", c.replacement, &count), c.expected) << c.replacement;
    EXPECT_EQ(count, 1u);
  }
  std::size_t count = 7;
  EXPECT_EQ(re.replace_all("none", "x", &count), "none");
  EXPECT_EQ(count, 0u);
}

TEST(Regex, BacktrackingBoundGrowsWithTheSubject) {
  // Each of these backtracks once per byte of a long run before it fails: linear work that a
  // fixed bound of ten million steps would refuse on a subject of 12 MB.
  const std::string run(12u << 20, 'a');
  struct Case {
    const char* pattern;
    std::string subject;
  };
  const Case cases[] = {
      {R"(x[a-z]+y)", "x" + run},
      {R"((?<![a-z])[a-z]{8,}(?<=b))", run},
      {R"(u:[^\s/]+(?=@))", "u:" + run},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_FALSE(Regex(c.pattern).find(c.subject));
  }
  // What backtracks without bound still fails, with an error that says why.
  try {
    Regex("(a|aa)+$").find(std::string(64, 'a') + "b");
    FAIL() << "expected RegexError";
  } catch (const RegexError& e) {
    EXPECT_NE(std::string(e.what()).find("limit"), std::string::npos) << e.what();
  }
}

TEST(Regex, SharedAcrossThreads) {
  Regex re(R"(\d+)");
  std::string subject;
  for (int i = 0; i < 2000; ++i) subject += std::to_string(i) + " ";
  std::vector<std::thread> threads;
  std::vector<std::size_t> counts(4);
  for (std::size_t t = 0; t < counts.size(); ++t) {
    threads.emplace_back([&, t] { counts[t] = re.find_all(subject).size(); });
  }
  for (auto& thread : threads) thread.join();
  for (std::size_t c : counts) EXPECT_EQ(c, 2000u);
}

TEST(Regex, MovedFromPatternIsReplaced) {
  Regex a("a");
  Regex b(std::move(a));
  EXPECT_TRUE(b.search("cat"));
  Regex c("z");
  c = std::move(b);
  EXPECT_TRUE(c.search("cat"));
}

}  // namespace
}  // namespace mnera
