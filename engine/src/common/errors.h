// Engine failures travel as exceptions; the REST layer turns an HttpError into its JSON answer.
#pragma once
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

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

// A store that cannot serve now (its server cannot be reached, its disk is full): answered 503 with
// the message, which names the store, the cause and what to do, and never holds a secret.
class StoreUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A change sent to a store whose connection was lost before its answer, while the store could not
// be asked whether the change was made: it may or may not have been. Answered 503 like
// StoreUnavailable; a caller must not undo what it wrote beside the change.
class StoreOutcomeUnknown : public StoreUnavailable {
 public:
  using StoreUnavailable::StoreUnavailable;
};

// The answer's detail when the embedded database cannot be written because its disk is full.
inline constexpr std::string_view DISK_FULL_DETAIL =
    "memory store unavailable: the disk that holds the database is full; free space on it, then try again";

}  // namespace mnera
