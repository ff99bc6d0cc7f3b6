/*
 * Makes spdlog's default logger hand its lines to a function. SetProcessLoggerOutput wraps the
 * function in a sink and installs a new logger around it, so a pointer taken earlier from
 * ProcessLogger keeps writing to the old output.
 */
#include "logger/process_logger.hpp"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <mutex>
#include <string>

namespace hollowgate::logger {

namespace {

class OutputSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit OutputSink(LineOutput output) : output_(std::move(output)) {}

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        // Takes the raw payload, so spdlog's pattern adds nothing. base_sink holds its mutex here:
        // output_ must not log back through this logger.
        std::string line(msg.payload.data(), msg.payload.size());
        if (line.empty() || line.back() != '\n') line.push_back('\n');
        output_(line);
    }
    void flush_() override {}

private:
    LineOutput output_;
};

}  // namespace

void SetProcessLoggerOutput(LineOutput output) {
    auto logger = std::make_shared<spdlog::logger>("", std::make_shared<OutputSink>(std::move(output)));
    // spdlog's own default, info, would discard debug and trace lines.
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(std::move(logger));
}

std::shared_ptr<spdlog::logger> ProcessLogger() { return spdlog::default_logger(); }

}  // namespace hollowgate::logger
