// Long texts are redacted off the event loop: the write path hands a text of more than
// REDACTION_INLINE_BYTES to the blocking pool, so the loop's thread reads none of it (the scans
// count what they read per thread), while a short text is redacted at once on the loop.
#include "common/secret_scans.h"
#include "common/secrets.h"
#include "memory/memory_writer_fixture.h"

namespace mnera::test {
namespace {

TEST_F(IngestTest, LongTextsAreRedactedOnTheBlockingPool) {
  struct Case {
    const char* name;
    std::size_t bytes;
    bool on_this_thread;
  };
  const std::vector<Case> cases = {
      {"short text, at once", 4 * 1024, true},
      {"just above the limit, off the loop", REDACTION_INLINE_BYTES + 1, false},
      {"a megabyte, off the loop", 1 << 20, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string head = "Deploy " + std::to_string(++n) + " with DB_PASSWORD=hunter2\n";
    std::string text = head;
    while (text.size() < c.bytes) text += "INFO request ok path=/api/v1/recall took=12ms\n";
    text.resize(c.bytes);
    for (bool from_bus : {false, true}) {
      SCOPED_TRACE(from_bus ? "from the bus" : "from a route");
      const std::string sent = (from_bus ? "bus " : "route ") + text;
      auto consumer = make_consumer();
      reset_scan_work();
      IngestResult result =
          from_bus
              ? run_sync(consumer->process_event(write_event(sent, {{"memory_type", "fact"}})))
              : run_sync(consumer->write({"agent", sent, std::nullopt, MemoryWriteMetadata{.memory_type = "fact"}}));
      EXPECT_EQ(scan_work() > 0, c.on_this_thread);
      EXPECT_TRUE(result.secrets_stripped);
      auto stored = find(result.memory_id);
      ASSERT_TRUE(stored);
      EXPECT_EQ(stored->content.find("hunter2"), std::string::npos);
      EXPECT_EQ(stored->content.size(), sent.size() + REDACTION_MARKER.size() - 7);
    }
  }
}

}  // namespace
}  // namespace mnera::test
