// The program-wide line logger (spdlog's default logger) and its output.
// Lines carry no prefix of their own: no date, time or source position.
#pragma once

#include <spdlog/logger.h>

#include <functional>
#include <memory>
#include <string_view>

namespace hollowgate::logger {

// Receives each logged line once, with one line break at its end.
using LineOutput = std::function<void(std::string_view bytes)>;

// Replaces the process logger's output; every logging call becomes one call
// of `output`.  Safe to call again to replace it once more.
void SetProcessLoggerOutput(LineOutput output);

std::shared_ptr<spdlog::logger> ProcessLogger();

}  // namespace hollowgate::logger
