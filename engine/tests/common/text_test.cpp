#include <gtest/gtest.h>

#include "common/text.h"

namespace mnera {
namespace {

// "h" "é"(2 bytes) "😀"(4 bytes) "w" "ö"(2 bytes)
const std::string kMixed = "h\xC3\xA9\xF0\x9F\x98\x80w\xC3\xB6";

TEST(Text, CodePointLengthAndCuts) {
  EXPECT_EQ(cp_len(""), 0u);
  EXPECT_EQ(cp_len("abc"), 3u);
  EXPECT_EQ(cp_len(kMixed), 5u);
  // An invalid byte counts as one code point, as it would after replacement.
  EXPECT_EQ(cp_len("a\xFF"
                   "b"),
            3u);

  EXPECT_EQ(cp_prefix(kMixed, 0), "");
  EXPECT_EQ(cp_prefix(kMixed, 2), "h\xC3\xA9");
  EXPECT_EQ(cp_prefix(kMixed, 3), "h\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(cp_prefix(kMixed, 99), kMixed);

  EXPECT_EQ(cp_substr(kMixed, 1, 2), "\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(cp_substr(kMixed, 3, 99), "w\xC3\xB6");
  EXPECT_EQ(cp_substr(kMixed, 5, 1), "");
  EXPECT_EQ(cp_substr(kMixed, 42, 1), "");
}

TEST(Text, BytePrefixNeverSplitsASequence) {
  struct Case {
    std::size_t max_bytes;
    std::string expected;
  };
  const Case cases[] = {
      {0, ""},
      {1, "h"},
      {2, "h"},  // "é" needs bytes 2-3
      {3, "h\xC3\xA9"},
      {4, "h\xC3\xA9"},
      {6, "h\xC3\xA9"},  // the emoji needs bytes 4-7
      {7, "h\xC3\xA9\xF0\x9F\x98\x80"},
      {100, kMixed},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_byte_prefix(kMixed, c.max_bytes), c.expected) << c.max_bytes;
}

TEST(Text, FullUnicodeLowerCasing) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"Hello WORLD", "hello world"},
      {"\xC4\xB0", "i\xCC\x87"},                                 // İ -> i + combining dot above
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82"},  // ΣΑΣ -> σας (final sigma)
      {"\xCE\xA3\xCE\x91\xCE\xA3 \xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3.",
       "\xCF\x83\xCE\xB1\xCF\x82 \xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82."},  // ΣΑΣ ΟΔΟΣ. -> σας οδος.
      {"\xE1\xBA\x9E", "\xC3\x9F"},                                    // ẞ -> ß
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},                      // ÉTÉ -> été
      {"", ""},
      {std::string("A\0B", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower(c.in), c.out) << c.in;
}

TEST(Text, StripUnicodeWhiteSpace) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"  x  ", "x"},
      {"\t\n\x0b\x0c\r x y \r\n", "x y"},
      // U+3000, \x1f, U+0085, then U+2029, U+00A0 around "x y"
      {" \xE3\x80\x80\x1f\xC2\x85 x y\xE2\x80\xA9\xC2\xA0 ", "x y"},
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // U+200B is not white space
      {"   ", ""},
      {"", ""},
      {"\xFF ", "\xFF"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip(c.in), c.out) << c.in;
}

TEST(Text, SplitlinesLikePython) {
  using Lines = std::vector<std::string>;
  struct Case {
    std::string in;
    Lines out;
  };
  const Case cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"\n", {""}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\r\nb\rc\n", {"a", "b", "c"}},
      {"a\r\r\nb", {"a", "", "b"}},
      {"a\x0b"
       "b\x0c"
       "c\x1c"
       "d\x1d"
       "e\x1e"
       "f",
       {"a", "b", "c", "d", "e", "f"}},
      {"a\x1f"
       "b",
       {"a\x1f"
        "b"}},  // \x1f is white space but no line boundary
      {"a\xC2\x85"
       "b\xE2\x80\xA8"
       "c\xE2\x80\xA9"
       "d",
       {"a", "b", "c", "d"}},
      {"a\r\nb\x0b"
       "c\x1c"
       "d\xE2\x80\xA8"
       "e\n\nf\r",
       {"a", "b", "c", "d", "e", "", "f"}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitlines(c.in), c.out) << c.in;
}

TEST(Text, RepairAndValidateUtf8) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in, repaired;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {kMixed, kMixed},
      {"a\xFF"
       "b",
       "a" + fffd + "b"},
      {"a\xE2\x82"
       "b",
       "a" + fffd + "b"},                               // truncated sequence: one U+FFFD
      {"\xF0\x80\x80", fffd + fffd + fffd},             // overlong lead: each byte replaced
      {"\xED\xA0\x80", fffd + fffd + fffd},             // UTF-16 surrogate
      {"\xC0\xAF", fffd + fffd},                        // overlong "/"
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"end\xF0\x9F\x98", "end" + fffd},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(repair_utf8(c.in), c.repaired) << c.in;
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.repaired) << c.in;
    EXPECT_TRUE(is_valid_utf8(repair_utf8(c.in)));
  }
}

TEST(Text, TokenEstimate) {
  EXPECT_EQ(token_estimate(""), 0);
  EXPECT_EQ(token_estimate("a"), 1);
  EXPECT_EQ(token_estimate("abcd"), 1);
  EXPECT_EQ(token_estimate("abcde"), 2);
  // Counted in code points, not bytes: five emoji are 20 bytes.
  EXPECT_EQ(token_estimate("\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80"), 2);
}

}  // namespace
}  // namespace mnera

namespace mnera {
namespace {

TEST(Text, SplitWhitespaceLikePython) {
  using Words = std::vector<std::string>;
  struct Case {
    std::string in;
    Words out;
  };
  const Case cases[] = {
      {"", {}},
      {"   ", {}},
      {"one", {"one"}},
      // U+3000 and \x1f separate words; U+200B does not.
      {" a  b\xE3\x80\x80"
       "c\x1f"
       "d\xE2\x80\x8B"
       "e\n",
       {"a", "b", "c",
        "d\xE2\x80\x8B"
        "e"}},
      {"\xC3\xA9t\xC3\xA9\xC2\xA0hiver", {"\xC3\xA9t\xC3\xA9", "hiver"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_whitespace(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace mnera
