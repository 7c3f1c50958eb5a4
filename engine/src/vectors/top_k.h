// The k best of a scan without sorting what it scored: a heap of at most k items with the weakest
// on top, which most rows of a scan pass by after one comparison with that weakest. `before(a, b)`
// is the order of the answer (a comes before b); with the order of ranked answers
// (core/result_order.h: higher score, then the smaller id) the k kept and their order are exactly
// those of a partial sort of every item scored.
#pragma once
#include <algorithm>
#include <cstddef>
#include <vector>

namespace mnera {

// Keeps `item` in `heap` when it is among the `k` best offered so far.
template <class T, class Before>
void offer_top_k(std::vector<T>& heap, std::size_t k, const T& item, const Before& before) {
  if (heap.size() < k) {
    heap.push_back(item);
    std::push_heap(heap.begin(), heap.end(), before);
  } else if (k > 0 && before(item, heap.front())) {
    std::pop_heap(heap.begin(), heap.end(), before);
    heap.back() = item;
    std::push_heap(heap.begin(), heap.end(), before);
  }
}

// The `k` best of `items` (any order: a heap of offer_top_k, or heaps of several threads put
// together), best first, in place.
template <class T, class Before>
void keep_best(std::vector<T>& items, std::size_t k, const Before& before) {
  const std::size_t keep = std::min(k, items.size());
  std::partial_sort(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(keep), items.end(), before);
  items.resize(keep);
}

}  // namespace mnera
