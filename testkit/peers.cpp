/*
 * Starts real servers as child processes and keeps them for as long as their objects live. Each
 * constructor picks a port with FreePort, puts it on the program's command line and lets Listening
 * wait until it accepts connections. SsServerSpeaks uses the same command line, but takes a failed
 * start as its answer and remembers it.
 */
#include "testkit/peers.hpp"

#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace hollowgate::testkit {

namespace {

// A peer started on `port`, listening, or an exception naming it.
std::unique_ptr<Child> Listening(const std::string& name, std::vector<std::string> argv, std::uint16_t port) {
    auto child = std::make_unique<Child>(name, std::move(argv));
    // On the throw, `child` goes out of scope and its destructor stops and reaps the process.
    if (!WaitForPort(port, child.get())) throw std::runtime_error(name + " did not start");
    return child;
}

// ss-server on 127.0.0.1:port with the method and password.
std::vector<std::string> SsServerArgv(const std::string& method, const std::string& password, std::uint16_t port) {
    return {"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k", password, "-m", method, "-t", "60"};
}

}  // namespace

HttpServer::HttpServer(const std::string& directory) : port_(FreePort()) {
    proc_ =
        Listening("http.server",
                  {"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", directory, std::to_string(port_)}, port_);
}

SsServer::SsServer(const std::string& method, const std::string& password) : method_(method), password_(password), port_(FreePort()) {
    proc_ = Listening("ss-server (" + method + ")", SsServerArgv(method, password, port_), port_);
}

// The encoding keeps characters such as ':' and '@' in the password from being read as separators.
std::string SsServer::Url() const { return "ss://" + method_ + ":" + PercentEncode(password_) + "@127.0.0.1:" + std::to_string(port_); }

bool SsServerSpeaks(const std::string& method) {
    static std::mutex mutex;
    static std::map<std::string, bool> known;
    // Held during the probe too, so callers asking at the same time wait for one result.
    std::lock_guard lock(mutex);
    if (auto it = known.find(method); it != known.end()) return it->second;
    auto port = FreePort();
    Child child("ss-server (" + method + ")", SsServerArgv(method, "probe", port));
    return known[method] = WaitForPort(port, &child);
}

Microsocks::Microsocks(const std::string& user, const std::string& password) : port_(FreePort()) {
    proc_ = Listening("microsocks", {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port_), "-u", user, "-P", password}, port_);
}

}  // namespace hollowgate::testkit
