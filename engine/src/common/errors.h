// Engine failures travel as exceptions; the REST layer turns an HttpError into its JSON answer.
#pragma once
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace mnera {

// A failure with the HTTP status and `detail` of its case: answered as {"detail": detail}.
class HttpError : public std::runtime_error {
 public:
  HttpError(int status, nlohmann::ordered_json detail)
      : std::runtime_error(detail.is_string() ? detail.get<std::string>() : detail.dump()),
        status_(status),
        detail_(std::move(detail)) {}
  int status() const { return status_; }
  const nlohmann::ordered_json& detail() const { return detail_; }

 private:
  int status_;
  nlohmann::ordered_json detail_;
};

}  // namespace mnera
