#include "api/routes/nul_text_guard.h"

#include "api/http/request_validation.h"
#include "common/nul_text.h"
#include "store/memory_store.h"

namespace mnera {

namespace {

// Every text of the request that holds U+0000: path and query values and the JSON body's texts.
FieldErrorList nul_texts_of(const Request& request) {
  FieldErrorList errors;
  for (const auto& [name, value] : request.path_params) {
    if (holds_nul(value)) errors.add(nul_text_error({"path", name}, value));
  }
  for (const auto& [name, value] : request.query) {
    if (holds_nul(value)) errors.add(nul_text_error({"query", name}, value));
  }
  errors.append(nul_text_errors(request.body_json, {"body"}));
  return errors;
}

// With a store that cannot keep U+0000 (it would cut the text there without a word), a request
// holding such text is answered 422, naming each value, before the route runs; a text the route
// reads from elsewhere (an upload) and hands to the store is answered 422 as well.
Handler refusing_nul_text(Handler route, std::shared_ptr<MemoryStore> store) {
  return [route = std::move(route), store = std::move(store)](Request& request) -> Task<Response> {
    if (!store || store->keeps_nul_text()) {
      co_return co_await route(request);
    }
    if (auto errors = nul_texts_of(request); !errors.empty()) co_return validation_response(errors);
    try {
      co_return co_await route(request);
    } catch (const NulTextError&) {
      // answered below (no co_return inside a handler)
    }
    FieldError error = nul_text_error({"body"}, "");
    error.input = nullptr;
    co_return validation_response({std::move(error)});
  };
}

}  // namespace

void add_refusing_nul_text(Router& router, const Router& routes, std::shared_ptr<MemoryStore> memory_store) {
  for (const Route& route : routes.routes()) {
    router.add(route.method, route.pattern, refusing_nul_text(route.handler, memory_store), route.options);
  }
}

}  // namespace mnera
