// The dial function of the local service: one CONNECT request becomes a
// tunnel through a randomly chosen Shadowsocks server and the remote SOCKS5
// proxy to the destination.
#pragma once

#include <asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "logger/message_callback.hpp"
#include "net/error.hpp"
#include "net/stream.hpp"
#include "socks5/server.hpp"

namespace hollowgate::manager {

inline constexpr std::string_view kNoServerText = "no shadowsocks server in the list";

// The three values stay fixed for the life of one service instance.  The
// destination comes from the context's "hostname" entry; `address` is unused.
socks5::DialFunction MakeDialFunction(std::string proxyURL, std::vector<std::string> ssUrls, logger::MessageCallback callback);

}  // namespace hollowgate::manager
