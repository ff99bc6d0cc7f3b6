// Where progress and failures go for the user to read: a level ("info",
// "error") and a message.  Callable from any thread; never fails.
#pragma once

#include <functional>
#include <string_view>

namespace hollowgate::logger {

using MessageCallback = std::function<void(std::string_view level, std::string_view message)>;

}  // namespace hollowgate::logger
