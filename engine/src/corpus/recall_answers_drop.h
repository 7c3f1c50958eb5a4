// The drop of cached recall answers that the corpus services are handed, as the memory writer
// offers it: a service that takes memories out of recall calls it once it has done so.
#pragma once
#include <functional>

#include "common/async.h"

namespace mnera {

// Drops every cached recall answer, so that no cached answer names a memory that is gone.
using DropRecallAnswersFn = std::function<Task<void>()>;

}  // namespace mnera
