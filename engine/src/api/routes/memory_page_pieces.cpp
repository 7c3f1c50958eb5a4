#include "api/routes/memory_page_pieces.h"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

namespace mnera {

namespace {

// A batch takes memories until their texts reach this many bytes (at least one memory) or it
// holds BATCH_MEMORIES of them.
constexpr std::uint64_t BATCH_TEXT_BYTES = 256 * 1024;
constexpr std::size_t BATCH_MEMORIES = 50;
// What a memory may hold while its batch is made, beyond its texts: the record's other members
// and its JSON tree.
constexpr std::uint64_t MEMORY_OVERHEAD_BYTES = 4096;
// Making a batch holds each text as read, as a JSON tree and as written; a text written as JSON
// takes at most six times its bytes (a control character becomes \u00XX).
constexpr std::uint64_t TEXT_COPIES = 8;

// What making and holding a batch of memories whose texts take `text_bytes` may hold.
std::uint64_t batch_bound(std::uint64_t text_bytes, std::size_t memories) {
  return TEXT_COPIES * text_bytes + MEMORY_OVERHEAD_BYTES * (memories + 1);
}

class MemoryPagePieces final : public AnswerPieces {
 public:
  MemoryPagePieces(std::shared_ptr<MemoryStore> store, const ListMemoriesQuery& query, MemoryPageIndex index)
      : store_(std::move(store)), index_(std::move(index)) {
    // The answer without its memories gives the bytes before and after them.
    ListMemoriesResponse frame;
    frame.total = index_.total;
    frame.page = query.page;
    frame.page_size = query.page_size;
    frame.has_more = static_cast<std::int64_t>(query.page) * query.page_size < index_.total;
    std::string whole = wire_json(frame.to_json());
    const auto gap = whole.find("[]");
    head_ = whole.substr(0, gap + 1);
    tail_ = whole.substr(gap + 1);
    plan_batches();
  }

  std::uint64_t next_bound() const override { return next_ < batches_.size() ? batches_[next_].bound : 0; }
  std::uint64_t largest_bound() const override { return largest_; }

  Task<std::string> next() override {
    const Batch& batch = batches_[next_];
    std::vector<std::string> ids;
    for (std::size_t i = batch.begin; i < batch.end; ++i) ids.push_back(index_.memories[i].id);
    std::vector<StoredMemoryRecord> records = co_await store_->get_memories_by_ids(std::move(ids));
    std::string prefix = next_ == 0 ? head_ : std::string();
    std::string suffix = next_ + 1 == batches_.size() ? tail_ : std::string();
    ++next_;
    auto make = [records = std::move(records), prefix = std::move(prefix), suffix = std::move(suffix),
                 written = &written_]() mutable {
      std::string out = std::move(prefix);
      for (auto& record : records) {
        // A memory archived since the page was indexed is no longer listed.
        if (record.is_archived) continue;
        if (*written) out += ',';
        out += wire_json(record.to_json());
        *written = true;
        std::string().swap(record.content);  // given back as it goes
      }
      out += suffix;
      return out;
    };
    co_return co_await run_blocking(std::move(make));
  }

 private:
  struct Batch {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::uint64_t bound = 0;
  };

  void plan_batches() {
    const auto& memories = index_.memories;
    std::size_t begin = 0;
    do {
      std::size_t end = begin;
      std::uint64_t text = 0;
      while (end < memories.size() && (end == begin || (text < BATCH_TEXT_BYTES && end - begin < BATCH_MEMORIES))) {
        text += memories[end].bytes;
        ++end;
      }
      std::uint64_t bound = batch_bound(text, end - begin) + head_.size() + tail_.size();
      batches_.push_back({begin, end, bound});
      largest_ = std::max(largest_, bound);
      begin = end;
    } while (begin < memories.size());
  }

  std::shared_ptr<MemoryStore> store_;
  MemoryPageIndex index_;
  std::string head_;  // the answer's bytes before its first memory
  std::string tail_;  // and after its last
  std::vector<Batch> batches_;
  std::size_t next_ = 0;
  std::uint64_t largest_ = 0;
  bool written_ = false;  // a memory has been written (the next one follows a comma)
};

}  // namespace

std::shared_ptr<AnswerPieces> memory_page_pieces(std::shared_ptr<MemoryStore> store, const ListMemoriesQuery& query,
                                                 MemoryPageIndex index) {
  return std::make_shared<MemoryPagePieces>(std::move(store), query, std::move(index));
}

}  // namespace mnera
