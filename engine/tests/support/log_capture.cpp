#include "support/log_capture.h"

#include <mutex>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace mnera::test {

class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> messages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    messages_.emplace_back(msg.payload.data(), msg.payload.size());
  }
  void flush_() override {}

 private:
  std::vector<std::string> messages_;  // guarded by mutex_
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()), previous_(spdlog::default_logger()) {
  auto logger = std::make_shared<spdlog::logger>("capture", sink_);
  logger->set_level(spdlog::level::trace);
  spdlog::set_default_logger(logger);
}

LogCapture::~LogCapture() { spdlog::set_default_logger(previous_); }

std::vector<std::string> LogCapture::messages() const { return sink_->messages(); }

std::string LogCapture::text() const {
  std::string out;
  for (const auto& m : messages()) {
    if (!out.empty()) out += '\n';
    out += m;
  }
  return out;
}

bool LogCapture::contains(std::string_view needle) const {
  for (const auto& m : messages()) {
    if (m.find(needle) != std::string::npos) return true;
  }
  return false;
}

}  // namespace mnera::test
