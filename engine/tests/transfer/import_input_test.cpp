// What an import reads before it writes: the survey spools the record members and parses the
// vectors while it checks the archive, so that the import never reads the archive again nor holds
// a member whole, with the same lines, entries, errors and accounting as the members themselves.
#include "transfer/import_input.h"

#include <gtest/gtest.h>

#include <random>

#include "support/test_support.h"
#include "transfer/archive_format.h"
#include "transfer/archive_test_util.h"
#include "vectors/vector_store.h"

namespace mnera::test {
namespace {

const std::string MANIFEST =
    R"({"schema_version":"1.0.0","mnera_version":"0.3.1","created_at":"2026-03-01T10:00:00Z",)"
    R"("source":{"host":"test","postgres_version":"unknown","exporter":"cli"},"scope":{},"counts":{},"encryption":null})";

// An archive of these members in order (a name may come twice), with the manifest first and the
// checksums of the last member of each name at the end.
std::string archive_of(const std::vector<std::pair<std::string_view, std::string>>& members) {
  std::map<std::string_view, const std::string*> last;
  for (const auto& [name, text] : members) last[name] = &text;
  const std::string empty;
  auto text_of = [&](std::string_view name) { return last.contains(name) ? last[name] : &empty; };
  const std::string* checked[] = {text_of(MEMORIES_MEMBER), text_of(PROJECTS_MEMBER), text_of(AUDIT_RUNS_MEMBER),
                                  text_of(VECTORS_MEMBER)};
  std::vector<TarEntry> entries = {{std::string(MANIFEST_MEMBER), MANIFEST}};
  for (const auto& [name, text] : members) entries.push_back({std::string(name), text});
  entries.push_back({std::string(CHECKSUMS_MEMBER), checksums_text(checked)});
  return make_tar(entries);
}

std::string vector_line_of(const std::string& id, const std::vector<float>& values) { return *vector_line(id, values); }

// Every line of a spooled member, as its reader answers them.
std::vector<std::string> lines_of(SpooledMember& member, std::size_t max_line = MAX_ARCHIVE_LINE_BYTES) {
  std::vector<std::string> lines;
  SpoolLineReader reader(member, max_line);
  while (auto line = reader.next()) lines.emplace_back(*line);
  return lines;
}

TEST(ImportInput, RecordsAndVectorsComeFromTheSurveyAndTheArchiveIsNotReadAgain) {
  std::mt19937 rng(3);
  std::normal_distribution<float> normal;
  auto random_vector = [&] {
    std::vector<float> v(EMBED_DIMS);
    for (auto& x : v) x = normal(rng);
    return v;
  };
  // A large vectors member: entries, a line that does not parse, a later line for an id that wins,
  // a line too long to hold. Before it, an earlier vectors member that it replaces.
  std::map<std::string, std::vector<float>> expected;
  std::string vectors;
  for (int i = 0; i < 400; ++i) {
    const std::string id = "m" + std::to_string(i);
    expected[id] = random_vector();
    vectors += vector_line_of(id, expected[id]);
  }
  vectors += "{\"memory_id\": 7}\r\n";
  expected["m5"] = random_vector();
  vectors += vector_line_of("m5", expected["m5"]);
  vectors += std::string(MAX_VECTOR_LINE_BYTES + 10, ' ') + "\n";
  const std::string replaced = vector_line_of("gone", random_vector()) + "not json\n";
  const std::string memories = "{\"a\": 1}\n{\"b\": 2}\n";
  const std::string projects = "{\"c\": 3}\n";
  const std::string archive = archive_of({{VECTORS_MEMBER, replaced},
                                          {MEMORIES_MEMBER, "replaced\n"},
                                          {MEMORIES_MEMBER, memories},
                                          {PROJECTS_MEMBER, projects},
                                          {VECTORS_MEMBER, vectors}});

  ImportLimits limits;
  ImportPlan plan = plan_import(archive, std::nullopt, limits, {});
  // The archive is not decompressed a second time: only the spooled vectors are read back.
  std::size_t blocks = 0;
  StopCheck counting = [&blocks] {
    ++blocks;
    return false;
  };
  ImportErrorList errors(10);
  ImportInput input = read_import(plan, ByteBudget::Share(), limits, counting, errors);
  EXPECT_LT(blocks, 10u);

  EXPECT_EQ(lines_of(input.memories), (std::vector<std::string>{"{\"a\": 1}", "{\"b\": 2}"}));
  EXPECT_EQ(lines_of(input.projects), (std::vector<std::string>{"{\"c\": 3}"}));
  EXPECT_TRUE(lines_of(input.audit_runs).empty());
  ASSERT_EQ(input.vectors.size(), expected.size());
  for (const auto& [id, values] : expected) {
    ASSERT_TRUE(input.vectors.contains(id)) << id;
    EXPECT_EQ(input.vectors.at(id), values) << id;
  }
  std::vector<std::string> listed = errors.finish();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0], "vector parse error: 'memory_id' must be a text");
  EXPECT_EQ(listed[1], "vector parse error: line of " + std::to_string(MAX_VECTOR_LINE_BYTES + 10) +
                           " bytes is longer than the " + std::to_string(MAX_VECTOR_LINE_BYTES) +
                           " bytes a vector line may hold");
  // Held: a reader of one record member (a block and its longest line) and each vector once (the
  // replaced line for m5 given back).
  std::uint64_t vector_bytes = 0;
  for (const auto& [id, values] : expected) vector_bytes += id.size() + values.size() * sizeof(float) + 128;
  EXPECT_EQ(input.hold.held(), (1u << 20) + 8 + vector_bytes);
}

// A spooled member's lines come out as a member held whole would give them, however its line
// breaks fall across the reader's blocks; a line longer than a line may be is cut where it is
// held and answered with its whole length.
TEST(ImportInput, SpooledLinesAreTheMembersLines) {
  TempDir dir;
  const std::string block_end(1u << 20, 'x');
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"line feeds, returns and both", "a\nb\rc\r\nd", {"a", "b", "c", "d"}},
      {"blank lines passed over", " \n\n\t\r\nx\n  \n", {"x"}},
      {"a return and line feed split by a block", block_end.substr(1) + "\r\nz\n", {block_end.substr(1), "z"}},
      {"a line longer than a block", "q" + block_end + "q\nr", {"q" + block_end + "q", "r"}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpooledMember member{std::make_unique<MemberSpool>(dir.path(), "lines", false), c.text.size()};
    member.spool->append(c.text);
    EXPECT_EQ(lines_of(member), c.lines);
  }
  SpooledMember member{std::make_unique<MemberSpool>(dir.path(), "lines", false), 0};
  member.spool->append("   " + std::string(100, 'w') + "\nshort\n");
  SpoolLineReader reader(member, 10);
  auto cut = reader.next();
  ASSERT_TRUE(cut);
  EXPECT_EQ(*cut, "   wwwwwwww");
  EXPECT_EQ(reader.length(), 103u);
  EXPECT_EQ(reader.next(), "short");
  EXPECT_EQ(reader.length(), 5u);
  EXPECT_FALSE(reader.next());
}

// Vectors that would cost more than the import may hold are refused by the survey, as the member
// total is, before anything is held.
TEST(ImportInput, VectorsBeyondTheHeldBoundAreRefusedByTheSurvey) {
  std::string vectors;
  for (int i = 0; i < 50; ++i) vectors += vector_line_of("m" + std::to_string(i), std::vector<float>(EMBED_DIMS, 0.5f));
  const std::string archive = archive_of({{MEMORIES_MEMBER, "{}\n"}, {VECTORS_MEMBER, vectors}});
  ImportLimits limits;
  limits.max_held_bytes = 50 * EMBED_DIMS * sizeof(float) / 2;
  try {
    plan_import(archive, std::nullopt, limits, {});
    FAIL() << "not refused";
  } catch (const ArchiveError& e) {
    EXPECT_EQ(std::string(e.what()),
              "archive holds more than " + std::to_string(limits.max_held_bytes) + " bytes to import at once");
  }
}

}  // namespace
}  // namespace mnera::test
