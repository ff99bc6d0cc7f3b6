/*
 * Runs one io_context on its own thread until destruction stops and joins it.
 */
#include "net/io_runtime.hpp"

namespace hollowgate::net {

IoRuntime::IoRuntime() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}

IoRuntime::~IoRuntime() {
    work_.reset();
    io_.stop();
    thread_.join();
}

}  // namespace hollowgate::net
