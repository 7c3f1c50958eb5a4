// The fuzz targets linked into the replay program, by name.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace mnera::fuzz {

struct FuzzTarget {
  const char* name;  // the target's file name without ".cpp"
  int (*run)(const std::uint8_t* data, std::size_t size);
};

// Every target, in file name order.
const std::vector<FuzzTarget>& fuzz_targets();

}  // namespace mnera::fuzz
