/*
 * Captures a module's records by adding an extra sink to the fan-out sink its logger writes to.
 * The sink filters by logger name, formats each match at once and stores it as a line. The capture
 * lasts from constructor to destructor, which removes the sink and puts the logger's old level
 * back.
 */
#include "support/log_capture.h"

#include <algorithm>
#include <mutex>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>

#include "core/log/log.h"

namespace qf::test {
namespace {

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  CaptureSink(std::string logger, std::string_view pattern) : logger_(std::move(logger)) {
    // The empty end-of-line string keeps newlines out of the stored lines, so count() can compare
    // whole lines with ==.
    set_formatter_(std::make_unique<spdlog::pattern_formatter>(std::string(pattern), spdlog::pattern_time_type::local, ""));
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& m) override {
    // The fan-out passes on records of the other loggers too, so the name decides what is kept.
    if (std::string_view(m.logger_name.data(), m.logger_name.size()) != logger_) return;
    spdlog::memory_buf_t out;
    formatter_->format(m, out);
    lines_.emplace_back(out.data(), out.size());
  }
  void flush_() override {}

 private:
  std::string logger_;
  std::vector<std::string> lines_;
};

}  // namespace

struct LogCapture::Impl {
  spdlog::logger* logger = nullptr;
  std::shared_ptr<CaptureSink> sink;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> fanout;
  spdlog::level::level_enum old_level{};
};

LogCapture::LogCapture(std::string_view module, std::string_view pattern) : impl_(std::make_shared<Impl>()) {
  auto& logger = log::get(module);
  impl_->logger = &logger;
  impl_->sink = std::make_shared<CaptureSink>(logger.name(), pattern);
  impl_->old_level = logger.level();
  // This also raises a more verbose logger to info, so its debug records stop until the destructor
  // runs.
  logger.set_level(spdlog::level::info);
  // Every logger writes through one shared fan-out sink, which can take
  // another sink while other threads log.
  impl_->fanout = std::dynamic_pointer_cast<spdlog::sinks::dist_sink_mt>(logger.sinks().front());
  if (impl_->fanout) impl_->fanout->add_sink(impl_->sink);
}

LogCapture::~LogCapture() {
  if (impl_->fanout) impl_->fanout->remove_sink(impl_->sink);
  impl_->logger->set_level(impl_->old_level);
}

std::vector<std::string> LogCapture::lines() const { return impl_->sink->lines(); }

bool LogCapture::contains(std::string_view level, std::string_view text) const {
  for (const auto& line : lines()) {
    // rfind with position 0 matches only at the start: level "warn" fits "warn send failed" but
    // not "info warn".
    if (line.rfind(level, 0) == 0 && line.find(text) != std::string::npos) return true;
  }
  return false;
}

std::size_t LogCapture::count(std::string_view line) const {
  auto all = lines();
  return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
}

}  // namespace qf::test
