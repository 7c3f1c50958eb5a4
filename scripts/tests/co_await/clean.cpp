// Shapes the co_await check must leave alone: named locals moved in, subscripts, conditionals
// beside (not around) a co_await, and lambdas, braces and co_await only in comments, strings and
// statements of their own.

Task<void> named_locals(DbWorker& worker, std::string text) {
  auto job = [owned = std::move(text)](Db& db) { db.exec(owned); };
  co_await worker.run(std::move(job));
  std::function<void()> nothing_after;
  co_await worker.run_grouped(std::move(job), std::move(nothing_after), Durability::lazy);
  Record record{id, text};
  co_await store.save(std::move(record));
  co_await obj->template run<int>(std::move(job));
  auto wait_until = [&](Instant deadline) -> Task<void> { co_await timer.async_wait(use_awaitable); };
  co_await wait_until(deadline);
}

Task<void> subscripts_and_groups(std::vector<Handler>& handlers, Event event) {
  co_await handlers[0](event);
  co_await handlers.at(1).items[2].run();
  co_await (read_some(stream) || late.async_wait(use_awaitable));
  if (auto found = co_await lookup(hash)) {
    use(*found);
  }
  while (co_await next()) {
    Record r{1, 2};
  }
  co_await std::move(task);
}

Task<int> conditionals(bool ready, int a, int b) {
  int n = ready ? a : b;
  co_await f(n);
  co_await f(ready ? a : b);
  if (ready ? a : b) co_await f(1);
  co_await g(ready ? a : b, co_await f(2));
  h(ready ? a : b, co_await f(3));
  int x = 0;
  if (ready) {
    x = co_await f(a);
  } else {
    x = co_await f(b);
  }
  auto task = ready ? [&]() -> Task<void> { co_await f(4); } : idle;
  co_return x;
}

void text_only() {
  // co_await worker.run([&](Db& db) { db.exec("x"); });
  /* co_await f({}); ready ? co_await a : co_await b; */
  const char* s = "co_await worker.run([&] { return Record{1}; })";
  const char* r = R"sql(say "co_await f({})" ? co_await g : 1)sql";
  char c = '{';
  long big = 1'000'000;
  char q = '?';
}

Task<void> after_the_statement() {
  co_await flush();
  auto job = [&] { return 1; };
  Options options{.attempts = 3};
  bool ok = big > 3 ? true : false;
  co_await flush();
}
