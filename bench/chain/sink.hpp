// The far end of the chain: serves downloads, checks uploads and echoes, on
// 127.0.0.1 and [::1], one thread, until SIGTERM or SIGINT.
#pragma once

#include <cstdint>

namespace chainbench {

int RunSink(std::uint16_t port);

}  // namespace chainbench
