// In-memory Streams for tests that need no socket: MemoryStream plays a peer
// whose bytes are all known up front; MemoryPipe is a service's end of a
// connection whose other end the test drives piece by piece.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/error.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <memory>
#include <span>
#include <vector>

#include "net/io.hpp"
#include "net/stream.hpp"

namespace hollowgate::test {

// Records every Write as one piece and serves reads from a prepared input,
// in pieces no larger than `readPiece`.  A half-close is recorded, and later
// writes fail.
class MemoryStream final : public net::Stream {
public:
    explicit MemoryStream(std::vector<std::byte> input = {}, std::size_t readPiece = SIZE_MAX)
        : input_(std::move(input)), readPiece_(readPiece) {}

    asio::awaitable<net::Result<std::size_t>> ReadSome(std::span<std::byte> buf) override {
        if (pos_ == input_.size()) co_return net::Fail(net::FromErrorCode(asio::error::eof));
        std::size_t n = std::min({buf.size(), readPiece_, input_.size() - pos_});
        std::copy_n(input_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
        pos_ += n;
        co_return n;
    }
    asio::awaitable<net::Result<void>> Write(std::span<const std::byte> data) override {
        if (closed_ || *writeEnded_) co_return net::Fail("use of closed connection");
        writes_->emplace_back(data.begin(), data.end());
        co_return net::Result<void>{};
    }
    net::Result<void> CloseWrite() override {
        *writeEnded_ = true;
        return {};
    }
    void Close() override { closed_ = true; }
    net::Result<asio::ip::tcp::endpoint> LocalEndpoint() const override { return asio::ip::tcp::endpoint{}; }
    net::Result<asio::ip::tcp::endpoint> RemoteEndpoint() const override { return asio::ip::tcp::endpoint{}; }

    // Shared so a test can look after the stream was moved into a tunnel.
    std::shared_ptr<std::vector<std::vector<std::byte>>> Writes() const { return writes_; }
    std::shared_ptr<const bool> WriteEnded() const { return writeEnded_; }

private:
    std::vector<std::byte> input_;
    std::size_t readPiece_;
    std::size_t pos_ = 0;
    bool closed_ = false;
    std::shared_ptr<std::vector<std::vector<std::byte>>> writes_ = std::make_shared<std::vector<std::vector<std::byte>>>();
    std::shared_ptr<bool> writeEnded_ = std::make_shared<bool>(false);
};

// The service's end of an in-memory connection.  The test sends bytes in
// pieces and ends its side; the service's reads wait while nothing is there,
// as on a socket, but cost no system call.  What the service writes, and how
// it ended its sending side, stay for the test to look at.  One executor,
// one thread: the test's calls run there too.
class MemoryPipe final : public net::Stream {
public:
    // How the service's sending side ended, as its peer would see it.
    enum class End { Open, Ended, Reset };

    explicit MemoryPipe(const asio::any_io_executor& ex) : wake_(ex) {}

    // The test's end.  Send is false once the service has closed the
    // connection (a write to a closed socket fails too).
    bool Send(std::span<const std::byte> data) {
        if (closed_) return false;
        inbound_.insert(inbound_.end(), data.begin(), data.end());
        Changed();
        return true;
    }
    void EndSending() {
        inboundEnded_ = true;
        Changed();
    }
    const std::vector<std::byte>& Received() const { return outbound_; }
    End SendingEnd() const { return end_; }
    bool Closed() const { return closed_; }

    asio::awaitable<net::Result<std::size_t>> ReadSome(std::span<std::byte> buf) override {
        if (auto r = co_await WaitReadable(); !r) co_return net::Fail(r.error());
        if (pos_ == inbound_.size()) co_return net::Fail(net::FromErrorCode(asio::error::eof));
        std::size_t n = std::min(buf.size(), inbound_.size() - pos_);
        std::copy_n(inbound_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
        pos_ += n;
        // Everything read: the buffer starts again rather than grow.
        if (pos_ == inbound_.size()) {
            inbound_.clear();
            pos_ = 0;
        }
        co_return n;
    }
    // Returns when bytes are there, the test has ended its side, or the
    // connection was closed (then a failure).
    asio::awaitable<net::Result<void>> WaitReadable() override {
        while (!closed_ && pos_ == inbound_.size() && !inboundEnded_) {
            wake_.expires_at(asio::steady_timer::time_point::max());
            (void)co_await wake_.async_wait(net::kUseTuple);
        }
        if (closed_) co_return net::Fail(net::FromErrorCode(asio::error::operation_aborted));
        co_return net::Result<void>{};
    }
    asio::awaitable<net::Result<void>> Write(std::span<const std::byte> data) override {
        if (end_ != End::Open) co_return net::Fail(net::FromErrorCode(asio::error::broken_pipe));
        outbound_.insert(outbound_.end(), data.begin(), data.end());
        co_return net::Result<void>{};
    }
    net::Result<void> CloseWrite() override {
        if (end_ == End::Open) end_ = End::Ended;
        return {};
    }
    void Close() override {
        if (closed_) return;
        closed_ = true;
        if (end_ == End::Open) end_ = End::Ended;
        Changed();
    }
    void Abort() override {
        if (!closed_) end_ = End::Reset;
        Close();
    }
    net::Result<asio::ip::tcp::endpoint> LocalEndpoint() const override { return asio::ip::tcp::endpoint{}; }
    net::Result<asio::ip::tcp::endpoint> RemoteEndpoint() const override { return asio::ip::tcp::endpoint{}; }

private:
    // Wakes the read that waits, if one does; it looks at the state again.
    void Changed() { wake_.cancel(); }

    asio::steady_timer wake_;
    std::vector<std::byte> inbound_;
    std::size_t pos_ = 0;
    bool inboundEnded_ = false;
    std::vector<std::byte> outbound_;
    End end_ = End::Open;
    bool closed_ = false;
};

}  // namespace hollowgate::test
