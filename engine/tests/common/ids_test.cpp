#include <gtest/gtest.h>

#include <set>

#include <sys/wait.h>
#include <unistd.h>

#include "common/ids.h"

namespace mnera {
namespace {

TEST(Ids, Uuid5DnsKnownAnswers) {
  struct Case {
    const char* name;
    const char* expected;
  };
  const Case cases[] = {
      {"python.org", "886313e1-3b8a-5372-9b90-0c9aee199e5d"},
      {"claude-code", "b4b96032-d6b0-5bfa-9b0d-9b339bb5346f"},
      {"", "4ebd0208-8328-5d69-8c44-ec50939c0967"},
      {"agent \xC3\xA9", "1af4b206-75fc-5884-8eb9-65f835494150"},
  };
  for (const auto& c : cases) EXPECT_EQ(uuid5_dns(c.name), c.expected) << c.name;
}

TEST(Ids, Uuid4IsRandomVersion4Text) {
  std::set<std::string> seen;
  for (int i = 0; i < 500; ++i) {
    std::string id = uuid4();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    EXPECT_EQ(canonical_uuid(id), id) << "not canonical: " << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 500u);
}

// Ids come from a block of random bytes per thread: a forked child must not hand out the ids its
// parent is about to.
TEST(Ids, Uuid4DiffersBetweenParentAndForkedChild) {
  uuid4();  // the block is drawn
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string id = uuid4();
    ssize_t written = write(fds[1], id.data(), id.size());
    _exit(written == static_cast<ssize_t>(id.size()) ? 0 : 1);
  }
  close(fds[1]);
  std::string from_child(36, '\0');
  ssize_t got = read(fds[0], from_child.data(), from_child.size());
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_EQ(got, 36);
  EXPECT_NE(uuid4(), from_child);
}

TEST(Ids, Sha256Hex) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Embedded NUL bytes are hashed, not cut off.
  EXPECT_NE(sha256_hex(std::string("a\0b", 3)), sha256_hex("a"));
}

TEST(Ids, CanonicalUuid) {
  const std::string canon = "886313e1-3b8a-5372-9b90-0c9aee199e5d";
  struct Case {
    const char* text;
    bool valid;
  };
  const Case cases[] = {
      {"886313e1-3b8a-5372-9b90-0c9aee199e5d", true},
      {"886313E1-3B8A-5372-9B90-0C9AEE199E5D", true},
      {"886313e13b8a53729b900c9aee199e5d", true},
      {"{886313e1-3b8a-5372-9b90-0c9aee199e5d}", true},
      {"urn:uuid:886313e1-3b8a-5372-9b90-0c9aee199e5d", true},
      {"URN:UUID:886313E13B8A53729B900C9AEE199E5D", true},
      {"", false},
      {"886313e1-3b8a-5372-9b90-0c9aee199e5", false},
      {"886313e1-3b8a-5372-9b90-0c9aee199e5dd", false},
      {"886313e1a3b8a-5372-9b90-0c9aee199e5d", false},
      {"886313e1-3b8a-5372-9b90-0c9aee199e5g", false},
      {"886313e1-3b8a-5372-9b900c9aee199e5d-", false},
      {" 886313e1-3b8a-5372-9b90-0c9aee199e5d", false},
      {"{886313e1-3b8a-5372-9b90-0c9aee199e5d", false},
  };
  for (const auto& c : cases) {
    auto got = canonical_uuid(c.text);
    EXPECT_EQ(got.has_value(), c.valid) << c.text;
    EXPECT_EQ(is_uuid(c.text), c.valid) << c.text;
    if (c.valid && got) {
      EXPECT_EQ(*got, canon) << c.text;
    }
  }
}

}  // namespace
}  // namespace mnera
