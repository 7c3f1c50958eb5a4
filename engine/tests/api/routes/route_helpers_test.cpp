// Shared REST helpers: character budget, deferred references, resource references, times.
#include <gtest/gtest.h>

#include "api/http/event_broadcaster.h"
#include "api/routes/artifact_texts.h"
#include "api/routes/char_budget.h"
#include "api/routes/live_events.h"
#include "api/routes/request_context.h"
#include "api/routes/resource_refs.h"
#include "common/errors.h"
#include "support/test_support.h"

namespace mnera::test {
namespace {

struct Item {
  std::string id;
  std::string project_id;
  std::string content;
};

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

std::vector<Item> items_of(std::vector<std::size_t> lengths, std::string_view unit = "a") {
  std::vector<Item> items;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    items.push_back({"m" + std::to_string(i), i % 2 ? "other" : "proj", repeat(unit, lengths[i])});
  }
  return items;
}

std::size_t total_cp(const std::vector<Item>& items) {
  std::size_t n = 0;
  for (const auto& i : items) n += cp_len(i.content);
  return n;
}

TEST(CharBudget, KeepsTheLongestLeadingRunThatFits) {
  struct Case {
    const char* name;
    std::vector<std::size_t> lengths;
    std::size_t kept;
    bool truncated;
    std::size_t kept_chars;
  } cases[] = {
      {"5000/5000/3000", {5000, 5000, 3000}, 2, true, 10000},
      {"exactly the budget", {6000, 4000, 2000}, 3, false, 12000},
      {"single item of the budget", {12000}, 1, false, 12000},
      {"a later item that would fit is still dropped", {11000, 2000, 10}, 1, true, 11000},
      {"empty list", {}, 0, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = bound_by_char_budget(items_of(c.lengths));
    EXPECT_EQ(result.kept.size(), c.kept);
    EXPECT_EQ(result.dropped.size(), c.lengths.size() - c.kept);
    EXPECT_EQ(result.truncated, c.truncated);
    EXPECT_EQ(total_cp(result.kept), c.kept_chars);
  }
}

TEST(CharBudget, FirstItemLongerThanTheBudgetIsCut) {
  auto result = bound_by_char_budget(items_of({12001, 10}));
  ASSERT_EQ(result.kept.size(), 1u);
  EXPECT_EQ(result.dropped.size(), 1u);
  EXPECT_TRUE(result.truncated);
  EXPECT_EQ(cp_len(result.kept[0].content), 12000u);
  EXPECT_EQ(result.kept[0].content, repeat("a", 11999) + "\u2026");

  // Code points, never bytes: an emoji is one character and is never split.
  auto emoji = bound_by_char_budget(items_of({12001}, "\U0001F600"));
  EXPECT_EQ(emoji.kept[0].content, repeat("\U0001F600", 11999) + "\u2026");
  auto fits = bound_by_char_budget(items_of({6000, 6000}, "\U0001F600"));
  EXPECT_EQ(fits.kept.size(), 2u);
  EXPECT_FALSE(fits.truncated);

  // White space at the cut goes; white space in front stays.
  std::vector<Item> spaced{{"m", "p", "  " + repeat("b", 5) + "   \n" + repeat("c", 20)}};
  auto cut = bound_by_char_budget(spaced, 10);
  EXPECT_EQ(cut.kept[0].content, "  bbbbb\u2026");
  EXPECT_EQ(cut_to_budget("abc", 0), "");
  EXPECT_EQ(cut_to_budget("abc", 1), "\u2026");
}

TEST(DeferredRefs, OnlyDroppedItemsOfTheQueryProject) {
  auto result = bound_by_char_budget(items_of({5000, 5000, 3000, 4, 9}));
  ASSERT_EQ(result.dropped.size(), 3u);  // m2 (proj), m3 (other), m4 (proj)
  auto refs = deferred_refs(result.dropped, std::string("proj"));
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs[0].to_json().dump(), R"({"memory_uri":"mnera://memory/m2","token_estimate":750})");
  EXPECT_EQ(refs[1].memory_uri, "mnera://memory/m4");
  EXPECT_EQ(refs[1].token_estimate, 3);
  EXPECT_TRUE(deferred_refs(result.dropped, std::nullopt).empty());
  EXPECT_TRUE(deferred_refs(result.dropped, std::string("global")).empty());
}

TEST(References, ParsingAndStructuredDetails) {
  EXPECT_EQ(memory_id_from_uri("mnera://memory/ abc \n"), "abc");
  EXPECT_EQ(artifact_id_from_uri("mnera://artifact/not-a-uuid"), "not-a-uuid");
  for (std::string_view bad : {"mnera://memory/", "mnera://memory/   ", "mnera://artifact/abc", "memory/abc", ""}) {
    SCOPED_TRACE(std::string(bad));
    try {
      memory_id_from_uri(bad);
      FAIL();
    } catch (const HttpError& e) {
      EXPECT_EQ(e.status(), 400);
      nlohmann::ordered_json expected = {{"code", "memory_uri_invalid"}, {"resource", "memory"}, {"memory_uri", bad}};
      EXPECT_EQ(e.detail(), expected);
    }
  }
  EXPECT_EQ(forbidden_detail("artifact", "a1").dump(),
            R"({"code":"artifact_forbidden","resource":"artifact","artifact_id":"a1"})");
  EXPECT_EQ(missing_detail("memory", "m1").dump(), R"({"code":"memory_missing","resource":"memory","memory_id":"m1"})");
  EXPECT_EQ(memory_uri("x"), "mnera://memory/x");
  EXPECT_EQ(artifact_uri("x"), "mnera://artifact/x");
  EXPECT_EQ(project_uri("x"), "mnera://project/x");
}

TEST(RestHelpers, TextsTimesAndCallerHeaders) {
  EXPECT_EQ(canonicalize_artifact_content("a\r\nb\rc\n\r\n\r"), "a\nb\nc\n\n\n");
  Instant now = parse_iso("2026-03-01T10:00:00Z");
  EXPECT_EQ(artifact_availability("2026-03-01T10:00:00+00:00", now), "expired");
  EXPECT_EQ(artifact_availability("2026-03-01T11:30:00+02:00", now), "expired");
  EXPECT_EQ(artifact_availability("2026-03-01T10:00:00.000001+00:00", now), "available");

  std::string stamp = route_timestamp();
  EXPECT_TRUE(stamp.ends_with("+00:00")) << stamp;
  EXPECT_NO_THROW(parse_iso(stamp));
  std::string whole = route_timestamp_seconds();
  EXPECT_EQ(whole.size(), std::string("2026-03-01T10:00:00+00:00").size()) << whole;

  Request req;
  EXPECT_EQ(caller_agent_id(req), "rest-api");
  EXPECT_EQ(caller_agent_id(req, "hook"), "hook");
  EXPECT_FALSE(caller_session_id(req));
  req.headers.add("X-Agent-Id", "codex");
  req.headers.add("x-session-id", "s-1");
  EXPECT_EQ(caller_agent_id(req), "codex");
  EXPECT_EQ(caller_session_id(req), "s-1");
}

TEST(LiveEvents, RelayedBusEventsCarryTheRedactedText) {
  MneraEventModel event;
  event.id = "e1";
  event.source = "extract";
  event.event_type = "memory_write";
  event.content = "deploy with password=hunter2 and GITHUB_TOKEN=ghp_" + std::string(36, 'a');
  event.content_hash = "h";
  event.token_count = 9;
  event.timestamp = "2026-03-01T10:00:00+00:00";
  auto live = bus_live_event(event, "mnera.memory.write");
  EXPECT_EQ(live["event_type"], "memory_write");
  EXPECT_EQ(live["timestamp"], "2026-03-01T10:00:00+00:00");
  EXPECT_EQ(live["payload"]["content"], "deploy with password=[REDACTED] and GITHUB_TOKEN=[REDACTED]");
  EXPECT_EQ(live["payload"]["subject"], "mnera.memory.write");
  EXPECT_EQ(live["payload"]["id"], "e1");
}

TEST(LiveEvents, PublishingShapeAndQueues) {
  AppState state;
  publish_live_event(state, "memory_write", {{"id", "x"}});  // no broadcaster: nothing happens
  state.broadcaster = std::make_shared<EventBroadcaster>();
  state.broadcaster->publish(make_live_event("x", "t", nlohmann::ordered_json::object()));  // no subscriber

  auto events = run_sync([&]() -> Task<std::vector<std::string>> {
    auto a = state.broadcaster->subscribe();
    auto b = state.broadcaster->subscribe();
    EXPECT_EQ(state.broadcaster->subscriber_count(), 2u);
    publish_live_event(state, "memory_write", {{"id", "m1"}, {"content_hash", "h"}});
    publish_live_event(state, "memory_archived", {{"memory_id", "m1"}});
    std::vector<std::string> out;
    EXPECT_EQ(a.queue().size(), 2u);
    EXPECT_EQ(b.queue().size(), 2u);
    out.push_back(*co_await a.queue().next());
    out.push_back(*co_await a.queue().next());
    co_return out;
  }());
  EXPECT_EQ(state.broadcaster->subscriber_count(), 0u);  // leaving the scope unsubscribed
  ASSERT_EQ(events.size(), 2u);
  auto first = nlohmann::ordered_json::parse(events[0]);
  EXPECT_EQ(first.begin().key(), "event_type");
  EXPECT_EQ(first["event_type"], "memory_write");
  EXPECT_TRUE(first["timestamp"].get<std::string>().ends_with("+00:00"));
  EXPECT_EQ(first["payload"].dump(), R"({"id":"m1","content_hash":"h"})");
  EXPECT_EQ(nlohmann::ordered_json::parse(events[1])["event_type"], "memory_archived");
}

TEST(LiveEvents, FullQueueDropsOnlyThatSubscriber) {
  EventBroadcaster broadcaster(3);
  run_sync([&]() -> Task<void> {
    auto slow = broadcaster.subscribe();
    auto fast = broadcaster.subscribe();
    int dropped_actions = 0;
    slow.queue().on_overflow([&] { ++dropped_actions; });
    for (int i = 0; i < 10; ++i) {
      broadcaster.publish(make_live_event("n", std::to_string(i), nlohmann::ordered_json::object()));
      while (fast.queue().size() > 0) co_await fast.queue().next();
    }
    EXPECT_TRUE(slow.queue().overflowed());
    EXPECT_EQ(dropped_actions, 1);
    EXPECT_EQ(co_await slow.queue().next(), nullptr);
    EXPECT_EQ(broadcaster.subscriber_count(), 1u);
    EXPECT_FALSE(fast.queue().overflowed());
  }());
}

}  // namespace
}  // namespace mnera::test
