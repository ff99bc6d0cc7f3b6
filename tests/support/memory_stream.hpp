// An in-memory Stream: records every Write as one piece and serves reads
// from a prepared input, in pieces no larger than `readPiece`.
#pragma once

#include <algorithm>
#include <vector>

#include "net/stream.hpp"

namespace hollowgate::test {

class MemoryStream final : public Stream {
public:
    explicit MemoryStream(std::vector<std::byte> input = {}, std::size_t readPiece = SIZE_MAX)
        : input_(std::move(input)), readPiece_(readPiece) {}

    asio::awaitable<Result<std::size_t>> ReadSome(std::span<std::byte> buf) override {
        if (pos_ == input_.size()) co_return Fail(FromErrorCode(asio::error::eof));
        std::size_t n = std::min({buf.size(), readPiece_, input_.size() - pos_});
        std::copy_n(input_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
        pos_ += n;
        co_return n;
    }
    asio::awaitable<Result<void>> Write(std::span<const std::byte> data) override {
        if (closed_) co_return Fail("use of closed connection");
        writes_->emplace_back(data.begin(), data.end());
        co_return Result<void>{};
    }
    void Close() override { closed_ = true; }
    Result<asio::ip::tcp::endpoint> LocalEndpoint() const override { return asio::ip::tcp::endpoint{}; }
    Result<asio::ip::tcp::endpoint> RemoteEndpoint() const override { return asio::ip::tcp::endpoint{}; }

    // Shared so a test can look after the stream was moved into a tunnel.
    std::shared_ptr<std::vector<std::vector<std::byte>>> Writes() const { return writes_; }

private:
    std::vector<std::byte> input_;
    std::size_t readPiece_;
    std::size_t pos_ = 0;
    bool closed_ = false;
    std::shared_ptr<std::vector<std::vector<std::byte>>> writes_ = std::make_shared<std::vector<std::vector<std::byte>>>();
};

}  // namespace hollowgate::test
