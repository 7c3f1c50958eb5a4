// Record types: defaults, clamping, hash filling, value sets, JSON keys and coercions.
#include <gtest/gtest.h>

#include "common/validation.h"
#include "core/models.h"

namespace mnera {
namespace {

using ojson = nlohmann::ordered_json;
using namespace std::chrono;

const char* kHelloHash = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";

ojson stored_json() {
  return ojson::parse(R"({
    "id": "m1", "content": "c", "content_hash": "h", "memory_type": "fact", "importance": 0.5,
    "source_agent": "a", "project_id": "p", "created_at": "2026-03-01T10:00:00Z",
    "updated_at": "2026-03-01T10:00:00Z"
  })");
}

// The error types of a failed read, "loc:type" each; empty when the read succeeded.
template <class T>
std::vector<std::string> failures(const ojson& j) {
  try {
    T::from_json(j);
    return {};
  } catch (const ValidationError& e) {
    std::vector<std::string> out;
    for (const auto& err : e.errors()) out.push_back(err.loc.dump() + ":" + err.type);
    return out;
  }
}

TEST(Models, ImportanceIsClampedOnlyWhereDeclared) {
  struct Case {
    const char* name;
    ojson importance;  // null: member left out
    double draft;
    double candidate;
    double stored;
  };
  const std::vector<Case> cases = {
      {"above one", 1.7, 1.0, 1.0, 1.7}, {"below zero", -0.2, 0.0, 0.0, -0.2}, {"inside", 0.3, 0.3, 0.3, 0.3},
      {"integer", 1, 1.0, 1.0, 1.0},     {"absent", nullptr, 0.6, 0.5, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ojson draft = {{"content", "x"}, {"memory_type", "fact"}, {"source_agent", "a"}};
    ojson candidate = {{"content", "x"}, {"memory_type", "fact"}};
    ojson stored = stored_json();
    if (!c.importance.is_null()) {
      draft["importance"] = c.importance;
      candidate["importance"] = c.importance;
      stored["importance"] = c.importance;
      EXPECT_EQ(StoredMemoryRecord::from_json(stored).importance, c.stored);
    }
    EXPECT_EQ(MemoryDraft::from_json(draft).importance, c.draft);
    EXPECT_EQ(ExtractedMemoryCandidate::from_json(candidate).importance, c.candidate);
  }
  EXPECT_EQ(MemoryDraft::make("x", "fact", "a", 1.7).importance, 1.0);
  EXPECT_EQ(MemoryDraft::make("x", "fact", "a").importance, 0.6);
  EXPECT_EQ(clamp_importance(-3), 0.0);
}

TEST(Models, DraftHashIsFilledOnlyWhenEmpty) {
  const ojson base = {{"content", "hello"}, {"memory_type", "fact"}, {"source_agent", "a"}};
  EXPECT_EQ(MemoryDraft::from_json(base).content_hash, kHelloHash);
  ojson empty_hash = base;
  empty_hash["content_hash"] = "";
  EXPECT_EQ(MemoryDraft::from_json(empty_hash).content_hash, kHelloHash);
  ojson given = base;
  given["content_hash"] = "not-the-hash";
  EXPECT_EQ(MemoryDraft::from_json(given).content_hash, "not-the-hash");

  const MemoryDraft made = MemoryDraft::make("hello", "fact", "a");
  EXPECT_EQ(made.content_hash, kHelloHash);
  const MemoryDraft moved = made.with_project_id("p2");
  EXPECT_EQ(moved.project_id, "p2");
  EXPECT_EQ(moved.content_hash, kHelloHash);
  MemoryDraft edited = made;
  edited.content = "changed";
  fill_content_hash(edited);
  EXPECT_EQ(edited.content_hash, kHelloHash);  // a set hash is kept
  EXPECT_EQ(content_hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Models, ValuesOutsideTheirSetFail) {
  ojson stored = stored_json();
  stored["memory_type"] = "note";
  EXPECT_EQ(failures<StoredMemoryRecord>(stored), std::vector<std::string>{R"(["memory_type"]:enum)"});

  const ojson event = {{"id", "e"},           {"source", "s"},    {"event_type", "note"}, {"content", "c"},
                       {"content_hash", "h"}, {"token_count", 1}, {"timestamp", "t"}};
  EXPECT_EQ(failures<MneraEventModel>(event), std::vector<std::string>{R"(["event_type"]:enum)"});
  EXPECT_EQ(failures<MemoryFilterModel>({{"memory_type", "note"}}),
            std::vector<std::string>{R"(["memory_type"]:enum)"});
  EXPECT_THROW(MemoryDraft::make("x", "note", "a"), ValidationError);

  try {
    ExtractedMemoryCandidate::from_json(ojson{{"content", "x"}, {"memory_type", "note"}});
    FAIL();
  } catch (const ValidationError& e) {
    EXPECT_EQ(e.errors()[0].msg,
              "Input should be 'decision', 'error', 'pattern', 'entity', 'preference', 'context' "
              "or 'fact'");
  }
  EXPECT_TRUE(is_memory_type("preference"));
  EXPECT_FALSE(is_memory_type("Fact"));
  EXPECT_TRUE(is_audit_category("tag_bloat"));
  EXPECT_TRUE(is_execution_routing_decision("local_only_untracked_target"));
}

TEST(Models, DateRangeUsesTheKeysFromAndTo) {
  EXPECT_EQ(failures<DateRangeModel>({{"from_date", "2026-01-01"}, {"to_date", "2026-02-01"}}),
            (std::vector<std::string>{R"(["from"]:missing)", R"(["to"]:missing)"}));
  const DateRangeModel range = DateRangeModel::from_json(ojson{{"from", "2026-01-01"}, {"to", "2026-02-01"}});
  EXPECT_EQ(range.from_date, "2026-01-01");
  EXPECT_EQ(range.to_date, "2026-02-01");
  EXPECT_EQ(range.to_json().dump(), R"({"from":"2026-01-01","to":"2026-02-01"})");

  EXPECT_EQ(failures<MemoryFilterModel>({{"date_range", {{"from", "2026-01-01"}}}}),
            std::vector<std::string>{R"(["date_range","to"]:missing)"});
  // Both ends must read as ISO times.
  EXPECT_EQ(failures<MemoryFilterModel>({{"date_range", {{"from", "a"}, {"to", "2026-01-01"}}}}),
            std::vector<std::string>{R"(["date_range","from"]:datetime_from_date_parsing)"});
  EXPECT_EQ(failures<MemoryFilterModel>({{"date_range", "2026"}}),
            std::vector<std::string>{R"(["date_range"]:model_type)"});
}

TEST(Models, FilterDefaultsAndEmptyConditions) {
  const MemoryFilterModel none = MemoryFilterModel::from_json(ojson::object());
  EXPECT_EQ(none.to_json().dump(), R"({"memory_type":null,"source_agent":null,"project_id":null,"date_range":null,)"
                                   R"("min_importance":null,"tags":[],"include_archived":false})");
  const MemoryFilterModel blanks = MemoryFilterModel::from_json(
      ojson{{"source_agent", ""}, {"project_id", ""}, {"tags", ojson::array()}, {"min_importance", 0}});
  EXPECT_FALSE(blanks.has_source_agent());
  EXPECT_FALSE(blanks.has_project_id());
  EXPECT_FALSE(blanks.has_tags());
  EXPECT_EQ(blanks.min_importance, 0.0);  // zero is a condition
  const MemoryFilterModel set = MemoryFilterModel::from_json(
      ojson{{"project_id", "p"}, {"tags", {"a"}}, {"include_archived", true}, {"unknown", 1}});
  EXPECT_TRUE(set.has_project_id());
  EXPECT_TRUE(set.has_tags());
  EXPECT_TRUE(set.include_archived);
}

TEST(Models, StoredRecordRoundTripAndMemberOrder) {
  ojson in = stored_json();
  in["tags"] = {"b", "a"};
  in["source_session"] = nullptr;
  in["extra"] = "ignored";
  const StoredMemoryRecord rec = StoredMemoryRecord::from_json(in);
  EXPECT_EQ(rec.tags, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(rec.access_count, 0);
  EXPECT_FALSE(rec.is_archived);
  const ojson out = rec.to_json();
  std::vector<std::string> keys;
  for (const auto& [k, v] : out.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "content", "content_hash", "memory_type", "importance", "source_agent",
                                      "source_session", "project_id", "embedding_id", "supersedes", "tags",
                                      "created_at", "updated_at", "last_accessed_at", "access_count", "is_archived"}));
  EXPECT_EQ(StoredMemoryRecord::from_json(out).to_json(), out);

  // Records read without tags do not share one list.
  StoredMemoryRecord a = StoredMemoryRecord::from_json(stored_json());
  const StoredMemoryRecord b = StoredMemoryRecord::from_json(stored_json());
  a.tags.push_back("x");
  EXPECT_TRUE(b.tags.empty());

  ojson scored = out;
  scored["similarity"] = 0.75;
  EXPECT_EQ(failures<ScoredMemoryRecord>(scored), std::vector<std::string>{R"(["score"]:missing)"});
  scored["score"] = 1;
  const ScoredMemoryRecord s = ScoredMemoryRecord::from_json(scored);
  EXPECT_EQ(s.id, "m1");
  EXPECT_EQ(s.score, 1.0);
  const ojson sj = s.to_json();
  EXPECT_EQ(std::prev(sj.end()).key(), "score");
}

TEST(Models, EventMetadataDefaultsToAFreshObjectAndKeepsOrder) {
  const ojson event = ojson::parse(R"({"id": "e", "source": "s", "event_type": "memory_write",
      "content": "c", "content_hash": "h", "token_count": 2.0, "timestamp": "t"})");
  const MneraEventModel plain = MneraEventModel::from_json(event);
  EXPECT_EQ(plain.token_count, 2);
  EXPECT_EQ(plain.metadata, ojson::object());
  ojson with_meta = event;
  with_meta["metadata"] = ojson::parse(R"({"z": 1, "a": [1]})");
  EXPECT_EQ(MneraEventModel::from_json(with_meta).to_json()["metadata"].dump(), R"({"z":1,"a":[1]})");
  with_meta["metadata"] = "x";
  with_meta["token_count"] = 1.5;
  EXPECT_EQ(failures<MneraEventModel>(with_meta),
            (std::vector<std::string>{R"(["token_count"]:int_from_float)", R"(["metadata"]:dict_type)"}));
}

TEST(Models, ExtractionResponseReadsEveryCandidate) {
  const ojson answer = ojson::parse(R"({"memories": [
      {"content": "a", "memory_type": "decision", "tags": ["t"]},
      {"content": "b", "memory_type": "bogus"},
      {"memory_type": "fact"}]})");
  EXPECT_EQ(failures<ExtractionResponse>(answer),
            (std::vector<std::string>{R"(["memories",1,"memory_type"]:enum)", R"(["memories",2,"content"]:missing)"}));
  EXPECT_TRUE(ExtractionResponse::from_json(ojson::object()).memories.empty());
  const ExtractionResponse ok =
      ExtractionResponse::from_json(ojson::parse(R"({"memories": [{"content": "a", "memory_type": "decision"}]})"));
  ASSERT_EQ(ok.memories.size(), 1u);
  EXPECT_EQ(ok.to_json().dump(),
            R"({"memories":[{"content":"a","memory_type":"decision","importance":0.5,"tags":[]}]})");
}

TEST(Models, IngestResultRequiresEveryMember) {
  EXPECT_EQ(failures<IngestResult>({{"memory_id", "m"}}),
            (std::vector<std::string>{R"(["duplicate"]:missing)", R"(["secrets_stripped"]:missing)"}));
  const IngestResult r =
      IngestResult::from_json(nlohmann::json{{"memory_id", "m"}, {"duplicate", true}, {"secrets_stripped", false}});
  EXPECT_EQ(r.to_json().dump(), R"({"memory_id":"m","duplicate":true,"secrets_stripped":false})");
}

TEST(Models, UuidAndDateTimeValuesBecomeText) {
  UuidValue id;
  const std::array<std::uint8_t, 16> bytes{0x12, 0x3E, 0x45, 0x67, 0xE8, 0x9B, 0x12, 0xD3,
                                           0xA4, 0x56, 0x42, 0x66, 0x14, 0x17, 0x40, 0x00};
  id.bytes = bytes;
  EXPECT_EQ(coerce_uuid_to_string(id), "123e4567-e89b-12d3-a456-426614174000");

  const auto ten = sys_days{year{2026} / March / 1} + hours{10};
  struct Case {
    DateTimeValue value;
    const char* text;
  };
  const std::vector<Case> cases = {
      {{ten, std::nullopt}, "2026-03-01T10:00:00"},
      {{ten + microseconds{120000}, std::nullopt}, "2026-03-01T10:00:00.120000"},
      {{ten, minutes{0}}, "2026-03-01T10:00:00+00:00"},
      {{ten + microseconds{5}, minutes{120}}, "2026-03-01T10:00:00.000005+02:00"},
      {{ten, minutes{-330}}, "2026-03-01T10:00:00-05:30"},
  };
  for (const auto& c : cases) EXPECT_EQ(coerce_datetime_to_iso(c.value), c.text);
}

}  // namespace
}  // namespace mnera
