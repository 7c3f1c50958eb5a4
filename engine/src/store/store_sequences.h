// The two kinds of lazy sequence the stores hand out, independent of the database underneath:
// a keyset-paged walk over memories and a list read by one job at the first step.
#pragma once
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/async.h"
#include "store/memory_store.h"

namespace mnera {

// Where the next page of a walk starts: after the row with this stored created_at and id.
struct PageCursor {
  std::string created_at;
  std::string id;
};

// One page of a walk, oldest first, and the stored created_at text of its last row.
struct ExportPage {
  std::vector<StoredMemoryRecord> records;
  std::string last_created_at;
};

// Every memory a page reader gives, page after page: the reader gets the cursor after the last
// row read (none for the first page) and answers at most `page_size` rows after it, so rows
// written or deleted during the walk move no other row in or out of a page. A short page ends it.
class PagedMemorySequence : public StoreSequence<StoredMemoryRecord> {
 public:
  using ReadPage = std::function<Task<ExportPage>(std::optional<PageCursor> after)>;
  PagedMemorySequence(ReadPage read, std::size_t page_size) : read_(std::move(read)), page_size_(page_size) {}

  Task<std::optional<StoredMemoryRecord>> next() override {
    if (pos_ == page_.size()) {
      if (done_) co_return std::nullopt;
      auto page = co_await read_(after_);
      page_ = std::move(page.records);
      pos_ = 0;
      done_ = page_.size() < page_size_;
      if (page_.empty()) co_return std::nullopt;
      after_ = PageCursor{std::move(page.last_created_at), page_.back().id};
    }
    co_return std::move(page_[pos_++]);
  }

 private:
  const ReadPage read_;
  const std::size_t page_size_;
  std::vector<StoredMemoryRecord> page_;
  std::size_t pos_ = 0;
  bool done_ = false;
  std::optional<PageCursor> after_;
};

// A sequence whose items are all read by one load at the first next().
template <class T>
class LoadedSequence : public StoreSequence<T> {
 public:
  using Load = std::function<Task<std::vector<T>>()>;
  explicit LoadedSequence(Load load) : load_(std::move(load)) {}

  Task<std::optional<T>> next() override {
    if (!items_) items_ = co_await load_();
    if (pos_ == items_->size()) co_return std::nullopt;
    co_return std::move((*items_)[pos_++]);
  }

 private:
  const Load load_;
  std::optional<std::vector<T>> items_;
  std::size_t pos_ = 0;
};

}  // namespace mnera
