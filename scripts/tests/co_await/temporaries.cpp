// Shapes the co_await check must report, each on the line of its co_await and marked with the
// kinds it must be reported for: a lambda or a braced temporary inside the awaited expression, and
// a co_await in a branch of a conditional.

Task<void> lambdas(DbWorker& worker, std::string text, asio::any_io_executor ex) {
  co_await worker.run([&](Db& db) { db.exec("SELECT 1"); });  // expect: lambda: reference captures
  co_await worker.run(  // expect: lambda: owning capture, over several lines
      [owned = std::move(text)](Db& db) {
        db.exec(owned);
      });
  co_await run_blocking([this] { close(); });  // expect: lambda: this capture, no parameter list
  co_await run_blocking([=]() mutable { return ++counter; });  // expect: lambda: copy capture, mutable
  int n = co_await run_on<int>(ex, [] { return 1; });  // expect: lambda: template call
  co_await (timer.async_wait(use_awaitable) || run_blocking([&] { poll(); }));  // expect: lambda: grouped
  co_await worker.run(std::move(job), []<class T>(T t) { t.done(); });  // expect: lambda: template lambda
  co_await self->pool().template run<void>([&] {});  // expect: lambda: through a member template
  co_return co_await worker.run(  // expect: lambda: co_return of a multi-line call
      std::move(first),
      [&](Db& db) -> int { return db.changes(); });
}

Task<void> braced(MemoryStore& store, DbWorker& worker) {
  co_await store.save(Record{id, text});  // expect: braced: aggregate of a named type
  co_await worker.run_grouped(std::move(job), {}, Durability::lazy);  // expect: braced: empty braces
  co_await send(Options{  // expect: braced: designated initialiser over several lines
      .attempts = 3,
      .label = "x",
  });
  auto hits = co_await search(query, {.limit = 5});  // expect: braced: braced argument
  co_await Notice{"done"};  // expect: braced: braced operand
  co_await limit(1'000, {});  // expect: braced: after a digit separator
}

Task<int> conditionals(bool ready, bool cached, int value) {
  int x = ready ? co_await fetch_a() : co_await fetch_b();  // expect: conditional: both branches
  int y = cached ? value : co_await fetch_b();  // expect: conditional: the second branch only
  use(ready ? wrap(co_await fetch_a()) : 0);  // expect: conditional: inside a call in a branch
  co_return cached  // the statement runs on
      ? value
      : co_await fetch_b();  // expect: conditional: over several lines
  int z = ready ? co_await run_blocking([&] { return 1; }) : 0;  // expect: lambda, conditional: both
}
