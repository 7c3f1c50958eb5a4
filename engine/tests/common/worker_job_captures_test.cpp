#include <gtest/gtest.h>

#include "common/db.h"
#include "support/test_support.h"

namespace mnera {
namespace {

// Jobs that own heap captures must be moved to the worker and released exactly once.
TEST(DbWorker, JobsOwningTheirCapturesRunAndReleaseThemOnce) {
  test::TempDir dir;
  std::string path = dir.file("t.db");
  DbWorker worker([path] { return std::make_unique<Db>(path); });
  auto task = [&](std::string text, std::vector<int> numbers) -> Task<std::string> {
    auto job = [text = std::move(text), numbers = std::move(numbers)](Db& db) {
      auto st = db.prepare("SELECT ? || ?");
      st.bind_all(text, static_cast<std::int64_t>(numbers.size()));
      st.step();
      auto joined = st.text(0);
      st.reset();
      return joined;
    };
    co_return co_await worker.run(std::move(job));
  };
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(test::run_sync(task(std::string(40, 'x'), std::vector<int>(100, i))), std::string(40, 'x') + "100");
  }
  auto pooled = test::run_sync(run_blocking([owned = std::string(64, 'y')] { return owned.size(); }));
  EXPECT_EQ(pooled, 64u);
}

}  // namespace
}  // namespace mnera
