#include "support/echo_through.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include <algorithm>

namespace hollowgate::test {

using namespace asio::experimental::awaitable_operators;

asio::awaitable<Result<std::vector<std::byte>>> EchoThrough(Stream& s, const std::vector<std::byte>& data) {
    auto writer = [&]() -> asio::awaitable<Result<void>> {
        std::size_t off = 0, step = 1;
        while (off < data.size()) {
            std::size_t n = std::min(step, data.size() - off);
            auto r = co_await s.Write(std::span(data).subspan(off, n));
            if (!r) co_return r;
            off += n;
            step = step * 3 + 7;
            if (step > 100000) step = 1;
        }
        co_return Result<void>{};
    };
    auto reader = [&]() -> asio::awaitable<Result<std::vector<std::byte>>> {
        std::vector<std::byte> got;
        std::vector<std::byte> buf(32 * 1024);
        while (got.size() < data.size()) {
            auto n = co_await s.ReadSome(buf);
            if (!n) co_return Fail(n.error());
            got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
        }
        co_return got;
    };
    auto [w, r] = co_await (writer() && reader());
    if (!w) co_return Fail(w.error());
    co_return r;
}

}  // namespace hollowgate::test
