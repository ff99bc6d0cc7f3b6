// The AEAD chunk writer and reader at full 16383-byte chunks, beside raw
// OpenSSL EVP sealing and opening the same bytes in the same kind of buffer:
// the floor any implementation pays.  Prints each pair's ratio at the end.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "shadowsocks/aead.hpp"
#include "shadowsocks/kdf.hpp"
#include "shadowsocks/method.hpp"

namespace {

using namespace hollowgate::shadowsocks;

constexpr std::size_t kPayload = kMaxPayload;
// Enough chunks that the reader's input is not all in cache, as a socket's is not.
constexpr std::size_t kStreamChunks = 512;

const char* const kMethods[] = {"chacha20-ietf-poly1305", "aes-256-gcm", "aes-128-gcm"};

const EVP_CIPHER* evpFor(const std::string& name) {
    if (name == "chacha20-ietf-poly1305") return EVP_chacha20_poly1305();
    if (name == "aes-256-gcm") return EVP_aes_256_gcm();
    return EVP_aes_128_gcm();
}

auto* uc(std::byte* p) { return reinterpret_cast<unsigned char*>(p); }

std::vector<std::byte> masterKey(const Method& m) { return BytesToKey("benchmark password", m.keyLength).value(); }

// One nonce-keyed seal of the whole payload and its tag: what a chunk's
// payload costs at the least.
void RawEvpSeal(benchmark::State& state, const char* name) {
    const EVP_CIPHER* cipher = evpFor(name);
    std::array<unsigned char, 32> key{};
    std::array<unsigned char, 12> nonce{};
    auto buf = std::make_unique<std::byte[]>(kMaxChunk);
    std::memset(buf.get(), 0x5a, kMaxChunk);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), nonce.data());
    for (auto _ : state) {
        int len = 0;
        ++nonce[0];
        EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data());
        EVP_EncryptUpdate(ctx, uc(buf.get()), &len, uc(buf.get()), static_cast<int>(kPayload));
        EVP_EncryptFinal_ex(ctx, uc(buf.get()) + len, &len);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagSize, buf.get() + kPayload);
        benchmark::DoNotOptimize(buf.get());
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
}

// A whole chunk (length block and payload) sealed where the relay put the payload.
void WriterSeal(benchmark::State& state, const char* name) {
    const Method& m = *FindMethod(name);
    std::vector<std::byte> salt(m.saltLength, std::byte{7});
    auto writer = AeadWriter::Make(m, masterKey(m), salt);
    auto space = writer->Slot(0);
    std::memset(space.data(), 0x5a, space.size());
    for (auto _ : state) benchmark::DoNotOptimize(writer->SealSlots(kPayload).value().data());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
}

// Sealed chunks of one direction, salt first, as a server would send them.
struct Wire {
    std::vector<std::byte> bytes;
    std::vector<std::byte> salt;
};

Wire sealedStream(const Method& m) {
    Wire w;
    w.salt.assign(m.saltLength, std::byte{9});
    auto writer = AeadWriter::Make(m, masterKey(m), w.salt);
    std::vector<std::byte> payload(kPayload, std::byte{0x5a});
    w.bytes = w.salt;
    for (std::size_t i = 0; i < kStreamChunks; ++i) {
        auto chunk = writer->SealChunk(payload).value();
        w.bytes.insert(w.bytes.end(), chunk.begin(), chunk.end());
    }
    return w;
}

// Receiving a chunk (one copy, standing in for the socket's) and opening it
// in place: the least a reader does.
void RawEvpOpen(benchmark::State& state, const char* name) {
    const EVP_CIPHER* cipher = evpFor(name);
    std::array<unsigned char, 32> key{};
    std::array<unsigned char, 12> nonce{};
    // Chunks sealed by raw EVP with the same key and nonces.
    std::vector<std::byte> wire(kStreamChunks * (kPayload + kTagSize), std::byte{0x5a});
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), nonce.data());
    for (std::size_t i = 0; i < kStreamChunks; ++i) {
        std::byte* c = wire.data() + i * (kPayload + kTagSize);
        int len = 0;
        nonce[0] = static_cast<unsigned char>(i);
        nonce[1] = static_cast<unsigned char>(i >> 8);
        EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data());
        EVP_EncryptUpdate(ctx, uc(c), &len, uc(c), static_cast<int>(kPayload));
        EVP_EncryptFinal_ex(ctx, uc(c) + len, &len);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagSize, c + kPayload);
    }
    EVP_DecryptInit_ex(ctx, cipher, nullptr, key.data(), nonce.data());
    auto buf = std::make_unique<std::byte[]>(kMaxChunk);
    std::size_t i = 0;
    bool ok = true;
    for (auto _ : state) {
        const std::byte* c = wire.data() + i * (kPayload + kTagSize);
        std::memcpy(buf.get(), c, kPayload + kTagSize);
        int len = 0;
        nonce[0] = static_cast<unsigned char>(i);
        nonce[1] = static_cast<unsigned char>(i >> 8);
        EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data());
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagSize, buf.get() + kPayload);
        EVP_DecryptUpdate(ctx, uc(buf.get()), &len, uc(buf.get()), static_cast<int>(kPayload));
        ok = EVP_DecryptFinal_ex(ctx, uc(buf.get()) + len, &len) == 1 && ok;
        i = (i + 1) % kStreamChunks;
    }
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) state.SkipWithError("raw open failed");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
}

// The reader as the tunnel drives it: receive into its buffer (the one copy),
// open the length block and the payload, hand the payload out in place.
void ReaderOpen(benchmark::State& state, const char* name) {
    const Method& m = *FindMethod(name);
    const Wire wire = sealedStream(m);
    auto key = masterKey(m);
    auto reader = std::make_unique<AeadReader>(m, key);
    std::size_t pos = 0;
    auto receive = [&](std::size_t n) {
        auto space = reader->ReceiveSpace();
        n = std::min({n, space.size(), wire.bytes.size() - pos});
        std::memcpy(space.data(), wire.bytes.data() + pos, n);
        reader->Received(n);
        pos += n;
    };
    receive(m.saltLength);
    for (auto _ : state) {
        if (pos == wire.bytes.size()) {
            state.PauseTiming();
            reader = std::make_unique<AeadReader>(m, key);
            pos = 0;
            receive(m.saltLength);
            state.ResumeTiming();
        }
        AeadReader::Status status;
        while ((status = reader->Advance()) == AeadReader::Status::NeedMore) receive(kLengthBlock + kPayload + kTagSize);
        if (status != AeadReader::Status::Ready) {
            state.SkipWithError("reader failed");
            break;
        }
        auto payload = reader->Payload();
        benchmark::DoNotOptimize(payload.data());
        reader->Consume(payload.size());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
}

// Keeps every run's throughput so the pairs can be compared at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& r : runs) {
            auto it = r.counters.find("bytes_per_second");
            if (it == r.counters.end()) continue;
            // With repetitions, the median stands for the benchmark.
            if (r.run_type == Run::RT_Iteration) rates.try_emplace(r.run_name.str(), it->second);
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") rates[r.run_name.str()] = it->second;
        }
    }
    std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
    for (const char* m : kMethods) {
        benchmark::RegisterBenchmark(("raw_evp_seal/" + std::string(m)).c_str(), RawEvpSeal, m);
        benchmark::RegisterBenchmark(("writer_seal/" + std::string(m)).c_str(), WriterSeal, m);
        benchmark::RegisterBenchmark(("raw_evp_open/" + std::string(m)).c_str(), RawEvpOpen, m);
        benchmark::RegisterBenchmark(("reader_open/" + std::string(m)).c_str(), ReaderOpen, m);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\n%-24s %14s %14s %8s\n", "method", "writer/raw", "reader/raw", "target");
    for (const char* m : kMethods) {
        auto ratio = [&](const char* ours, const char* raw) {
            auto o = reporter.rates.find(std::string(ours) + "/" + m);
            auto r = reporter.rates.find(std::string(raw) + "/" + m);
            return (o == reporter.rates.end() || r == reporter.rates.end() || r->second == 0) ? 0.0 : 100.0 * o->second / r->second;
        };
        double w = ratio("writer_seal", "raw_evp_seal"), r = ratio("reader_open", "raw_evp_open");
        if (w == 0 && r == 0) continue;
        std::printf("%-24s %13.1f%% %13.1f%% %8s\n", m, w, r, ">=95%");
    }
    return 0;
}
