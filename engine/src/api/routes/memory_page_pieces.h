// GET /api/v1/memories answered in pieces: the page is indexed first (ids and sizes, no
// contents), then its records are read a batch at a time and each batch serialized off the event
// loop, so that a page of large memories holds one batch, never the page. The bytes are those of
// ListMemoriesResponse::to_json written whole.
#pragma once
#include <memory>

#include "api/http/http_types.h"
#include "api/routes/memory_records.h"
#include "store/memory_store.h"

namespace mnera {

// The answer to `query`, whose page `index` describes.
std::shared_ptr<AnswerPieces> memory_page_pieces(std::shared_ptr<MemoryStore> store, const ListMemoriesQuery& query,
                                                 MemoryPageIndex index);

}  // namespace mnera
