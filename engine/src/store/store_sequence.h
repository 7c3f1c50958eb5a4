// A sequence of store records read lazily, the form every store walk (export, projects, audit runs)
// takes.
#pragma once
#include <optional>

#include "common/async.h"

namespace mnera {

// A sequence read lazily from a store: each next() gives the following item, nullopt at the end.
// It reads through the store that made it and must not outlive it.
template <class T>
class StoreSequence {
 public:
  virtual ~StoreSequence() = default;
  virtual Task<std::optional<T>> next() = 0;
};

}  // namespace mnera
