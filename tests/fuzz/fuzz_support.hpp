// What the fuzz targets share: taking fields off the input, running a
// coroutine to its end, and failing loudly when an invariant breaks.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/stream.hpp"

namespace hollowgate::fuzz {

// A broken invariant is a finding like a sanitizer report: abort, so that
// libFuzzer keeps the input and the replay test fails on it.
#define FUZZ_CHECK(cond)                                                                  \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                 \
        }                                                                                 \
    } while (false)

// Takes fields off the front of the input; past its end every field is zero
// or empty, so any input means something.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : rest_(reinterpret_cast<const std::byte*>(data), size) {}

    std::uint8_t Byte() {
        if (rest_.empty()) return 0;
        auto b = std::to_integer<std::uint8_t>(rest_.front());
        rest_ = rest_.subspan(1);
        return b;
    }
    std::uint16_t Uint16() {
        std::uint16_t hi = Byte();
        return static_cast<std::uint16_t>(hi << 8 | Byte());
    }
    std::span<const std::byte> Bytes(std::size_t n) {
        auto out = rest_.first(std::min(n, rest_.size()));
        rest_ = rest_.subspan(out.size());
        return out;
    }
    std::span<const std::byte> Rest() { return Bytes(rest_.size()); }
    bool Empty() const { return rest_.empty(); }

private:
    std::span<const std::byte> rest_;
};

inline std::string Text(std::span<const std::byte> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
inline std::vector<std::byte> Vec(std::span<const std::byte> b) { return {b.begin(), b.end()}; }
inline std::span<const std::byte> AsBytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// Read and write sizes where chunk, IV and block boundaries fall everywhere.
inline std::size_t PieceSize(std::uint8_t selector) {
    static constexpr std::size_t kSizes[] = {SIZE_MAX, 1, 2, 3, 7, 16, 17, 64, 100, 4096, 16383, 16384, 16385};
    return kSizes[selector % std::size(kSizes)];
}

// Runs the coroutine on io until it is done.  Nothing here may take time: a
// coroutine still pending after the guard is a hang, reported as a finding.
template <typename T>
T Run(asio::io_context& io, asio::awaitable<T> aw) {
    std::optional<T> result;
    std::exception_ptr failure;
    asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e, T value) {
        failure = e;
        if (!e) result.emplace(std::move(value));
    });
    io.restart();
    io.run_for(std::chrono::seconds(10));
    if (failure) std::rethrow_exception(failure);
    if (!result) {
        std::fprintf(stderr, "hang: the coroutine did not finish\n");
        std::abort();
    }
    return std::move(*result);
}

struct ReadOutcome {
    std::vector<std::byte> payload;
    std::string error;
};

// Reads into a buffer of `bufferSize` until the stream fails or ends.  With
// `inPlace`, a stream that hands out gulps is read that way every other
// time, so the two ways take turns inside one chunk.
inline asio::awaitable<ReadOutcome> ReadAll(net::Stream& s, std::size_t bufferSize, bool inPlace = false) {
    ReadOutcome out;
    std::vector<std::byte> buf(bufferSize);
    for (bool gulp = inPlace;; gulp = inPlace && !gulp) {
        auto* gulps = gulp ? dynamic_cast<net::GulpSource*>(&s) : nullptr;
        if (gulps != nullptr) {
            auto pieces = co_await gulps->ReadGulp();
            if (!pieces) {
                out.error = pieces.error().Text();
                co_return out;
            }
            std::size_t total = 0;
            for (const auto& p : *pieces) {
                const auto* b = static_cast<const std::byte*>(p.data());
                out.payload.insert(out.payload.end(), b, b + p.size());
                total += p.size();
            }
            FUZZ_CHECK(total > 0);
            continue;
        }
        auto n = co_await s.ReadSome(buf);
        if (!n) {
            out.error = n.error().Text();
            co_return out;
        }
        FUZZ_CHECK(*n > 0 && *n <= buf.size());
        out.payload.insert(out.payload.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
}

// Writes `data` in pieces of `piece` bytes; every write must succeed.  With
// `inPlace`, a stream that offers write slots is filled through them every
// other time.
inline asio::awaitable<bool> WriteInPieces(net::Stream& s, std::span<const std::byte> data, std::size_t piece, bool inPlace = false) {
    auto* sink = dynamic_cast<net::SlotSink*>(&s);
    for (bool slots = inPlace; !data.empty(); slots = inPlace && !slots) {
        auto room = slots && sink != nullptr ? sink->WriteSlots() : net::Slots();
        if (!room.empty()) {
            auto now = data.first(std::min(piece, data.size()));
            const std::size_t n = asio::buffer_copy(room, asio::buffer(now.data(), now.size()));
            FUZZ_CHECK(n > 0);
            FUZZ_CHECK(co_await sink->CommitSlots(n));
            data = data.subspan(n);
            continue;
        }
        auto now = data.first(std::min(piece, data.size()));
        data = data.subspan(now.size());
        FUZZ_CHECK(co_await s.Write(now));
    }
    co_return true;
}

}  // namespace hollowgate::fuzz
