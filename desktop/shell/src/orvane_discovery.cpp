#include "orvane_discovery.h"

namespace mnera::shell {

nlohmann::ordered_json discover_orvane_engine() {
  return {{"available", false}, {"compatible", false}, {"version", nullptr},
          {"protocol", nullptr}, {"reason", "discovery is not built yet"}, {"foreign_engine", false}};
}

}  // namespace mnera::shell
