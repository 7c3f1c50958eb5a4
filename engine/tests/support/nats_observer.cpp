#include "support/nats_observer.h"

#include <stdexcept>

namespace mnera::test {

NatsObserver::NatsObserver(const std::string& url) {
  if (natsConnection_ConnectTo(&connection_, url.c_str()) != NATS_OK ||
      natsConnection_JetStream(&js_, connection_, nullptr) != NATS_OK) {
    if (connection_) natsConnection_Destroy(connection_);
    throw std::runtime_error("cannot connect to " + url);
  }
}

NatsObserver::~NatsObserver() {
  jsCtx_Destroy(js_);
  natsConnection_Destroy(connection_);
}

std::int64_t NatsObserver::stream_messages() {
  jsStreamInfo* info = stream_info();
  if (info == nullptr) return -1;
  auto count = static_cast<std::int64_t>(info->State.Msgs);
  jsStreamInfo_Destroy(info);
  return count;
}

std::int64_t NatsObserver::deliveries(const std::string& durable) {
  jsConsumerInfo* info = nullptr;
  if (js_GetConsumerInfo(&info, js_, "MNERA_EVENTS", durable.c_str(), nullptr, nullptr) != NATS_OK) return -1;
  auto count = static_cast<std::int64_t>(info->Delivered.Consumer);
  jsConsumerInfo_Destroy(info);
  return count;
}

std::int64_t NatsObserver::unacknowledged(const std::string& durable) {
  jsConsumerInfo* info = nullptr;
  if (js_GetConsumerInfo(&info, js_, "MNERA_EVENTS", durable.c_str(), nullptr, nullptr) != NATS_OK) return -1;
  auto count = static_cast<std::int64_t>(info->NumPending) + static_cast<std::int64_t>(info->NumAckPending);
  jsConsumerInfo_Destroy(info);
  return count;
}

jsStreamInfo* NatsObserver::stream_info() {
  jsStreamInfo* info = nullptr;
  if (js_GetStreamInfo(&info, js_, "MNERA_EVENTS", nullptr, nullptr) != NATS_OK) return nullptr;
  return info;
}

void NatsObserver::publish_raw(const std::string& subject, const std::string& body) {
  natsStatus status =
      js_Publish(nullptr, js_, subject.c_str(), body.data(), static_cast<int>(body.size()), nullptr, nullptr);
  if (status != NATS_OK) {
    throw std::runtime_error("publish on " + subject + " failed: " + natsStatus_GetText(status));
  }
}

}  // namespace mnera::test
