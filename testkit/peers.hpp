// Real peers on 127.0.0.1 as child processes: ss-server, microsocks with a
// user and password, python3's http.server.  Each starts on a free port
// and is listening when its constructor returns; it throws otherwise.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "testkit/process.hpp"

namespace hollowgate::testkit {

// python3's http.server, serving a directory.
class HttpServer {
public:
    explicit HttpServer(const std::string& directory);
    std::uint16_t Port() const { return port_; }
    std::string Url(const std::string& file) const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + file; }

private:
    std::uint16_t port_;
    std::unique_ptr<Child> proc_;
};

// ss-server with the given method and password.
class SsServer {
public:
    SsServer(const std::string& method, const std::string& password);
    std::uint16_t Port() const { return port_; }
    std::string Url() const;  // ss://method:password@127.0.0.1:port, the password percent-encoded

private:
    std::string method_, password_;
    std::uint16_t port_;
    std::unique_ptr<Child> proc_;
};

// Whether this machine's ss-server starts with `method`: Debian 13's, built
// on mbedTLS 3, has no RC4 and no Blowfish.  Asked once per method.
bool SsServerSpeaks(const std::string& method);

// microsocks with a user and password.
class Microsocks {
public:
    Microsocks(const std::string& user, const std::string& password);
    std::uint16_t Port() const { return port_; }

private:
    std::uint16_t port_;
    std::unique_ptr<Child> proc_;
};

}  // namespace hollowgate::testkit
