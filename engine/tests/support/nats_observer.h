// A plain JetStream client of a test or benchmark, beside the engine's bus: publishes raw bodies
// as any other client of the server would, and reads the engine's stream and durable consumers.
#pragma once
#include <nats/nats.h>

#include <cstdint>
#include <string>

namespace mnera::test {

class NatsObserver {
 public:
  // Connects to `url`; throws std::runtime_error when the server cannot be reached.
  explicit NatsObserver(const std::string& url);
  ~NatsObserver();
  NatsObserver(const NatsObserver&) = delete;
  NatsObserver& operator=(const NatsObserver&) = delete;

  // Messages held by the stream "MNERA_EVENTS"; -1 when it does not exist.
  std::int64_t stream_messages();
  // Deliveries made by the durable consumer so far; -1 when it does not exist.
  std::int64_t deliveries(const std::string& durable);
  // Events of the durable consumer not yet acknowledged (not yet delivered, or delivered and not
  // yet acknowledged); -1 when it does not exist.
  std::int64_t unacknowledged(const std::string& durable);
  // The stream's information (the caller destroys it), null when it does not exist.
  jsStreamInfo* stream_info();
  // Publishes `body` through JetStream and waits for the server's acknowledgement; throws
  // std::runtime_error when no stream captures the subject or the server does not answer.
  void publish_raw(const std::string& subject, const std::string& body);

 private:
  natsConnection* connection_ = nullptr;
  jsCtx* js_ = nullptr;
};

}  // namespace mnera::test
