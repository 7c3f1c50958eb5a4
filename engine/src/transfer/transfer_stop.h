// How a long import or export learns that the engine is stopping.
#pragma once
#include <functional>
#include <stdexcept>

namespace mnera {

// An import or export that ended because the engine is stopping.
class TransferStopped : public std::runtime_error {
 public:
  TransferStopped() : std::runtime_error("the engine is stopping") {}
};

// Asked between batches (and between blocks of an archive); true ends the transfer with
// TransferStopped.
using StopCheck = std::function<bool()>;

}  // namespace mnera
