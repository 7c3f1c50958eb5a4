// The guard put around every route for stores that cannot keep U+0000 in text (the server-mode
// store): a request holding such text is answered 422 before the route runs.
#pragma once
#include <memory>

#include "api/http/router.h"

namespace mnera {

class MemoryStore;

// Every route of `routes` added to `router`, each refusing text that holds U+0000 when the memory
// store cannot keep it (null: nothing is refused).
void add_refusing_nul_text(Router& router, const Router& routes, std::shared_ptr<MemoryStore> memory_store);

}  // namespace mnera
