// The AEAD chunk writer and reader at full 16383-byte chunks, beside raw
// OpenSSL EVP sealing and opening the same bytes in the same kind of buffer:
// the floor any implementation pays; and beside raw EVP making both of a
// chunk's AEAD calls (length block and payload).  Prints the ratios at the
// end.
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

const EVP_CIPHER* EvpFor(const std::string& name) {
    if (name == "chacha20-ietf-poly1305") return EVP_chacha20_poly1305();
    if (name == "aes-256-gcm") return EVP_aes_256_gcm();
    return EVP_aes_128_gcm();
}

auto* AsUchar(std::byte* p) { return reinterpret_cast<unsigned char*>(p); }

std::vector<std::byte> MasterKey(const Method& m) { return BytesToKey("benchmark password", m.keyLength).value(); }

void SetNonce(std::array<unsigned char, 12>& nonce, std::size_t counter) {
    nonce[0] = static_cast<unsigned char>(counter);
    nonce[1] = static_cast<unsigned char>(counter >> 8);
}

// One raw EVP seal of n bytes in place, the tag right after them.
void EvpSeal(EVP_CIPHER_CTX* ctx, const std::array<unsigned char, 12>& nonce, std::byte* p, std::size_t n) {
    int len = 0;
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data());
    EVP_EncryptUpdate(ctx, AsUchar(p), &len, AsUchar(p), static_cast<int>(n));
    EVP_EncryptFinal_ex(ctx, AsUchar(p) + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagSize, p + n);
}

// One raw EVP open of the n bytes before the tag, in place.
bool EvpOpen(EVP_CIPHER_CTX* ctx, const std::array<unsigned char, 12>& nonce, std::byte* p, std::size_t n) {
    int len = 0;
    EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data());
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagSize, p + n);
    EVP_DecryptUpdate(ctx, AsUchar(p), &len, AsUchar(p), static_cast<int>(n));
    return EVP_DecryptFinal_ex(ctx, AsUchar(p) + len, &len) == 1;
}

// One nonce-keyed seal of the whole payload and its tag: what a chunk's
// payload costs at the least.  With `lengthToo`, first the chunk's 2-byte
// length block as well: the two AEAD calls the wire asks of every chunk,
// both through EVP.
void RawEvpSeal(benchmark::State& state, const char* name, bool lengthToo) {
    const EVP_CIPHER* cipher = EvpFor(name);
    std::array<unsigned char, 32> key{};
    std::array<unsigned char, 12> nonce{};
    auto buf = std::make_unique<std::byte[]>(kMaxChunk);
    std::memset(buf.get(), 0x5a, kMaxChunk);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), nonce.data());
    for (auto _ : state) {
        ++nonce[0];
        if (lengthToo) {
            EvpSeal(ctx, nonce, buf.get(), 2);
            ++nonce[0];
            EvpSeal(ctx, nonce, buf.get() + kLengthBlock, kPayload);
        } else {
            EvpSeal(ctx, nonce, buf.get(), kPayload);
        }
        benchmark::DoNotOptimize(buf.get());
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
}

// A whole chunk (length block and payload) sealed where the relay put the payload.
void WriterSeal(benchmark::State& state, const char* name) {
    const Method& m = *FindMethod(name);
    std::vector<std::byte> salt(m.saltLength, std::byte{7});
    auto writer = AeadWriter::Make(m, MasterKey(m), salt);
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

Wire SealedStream(const Method& m) {
    Wire w;
    w.salt.assign(m.saltLength, std::byte{9});
    auto writer = AeadWriter::Make(m, MasterKey(m), w.salt);
    std::vector<std::byte> payload(kPayload, std::byte{0x5a});
    w.bytes = w.salt;
    for (std::size_t i = 0; i < kStreamChunks; ++i) {
        auto chunk = writer->SealChunk(payload).value();
        w.bytes.insert(w.bytes.end(), chunk.begin(), chunk.end());
    }
    return w;
}

// Receiving a chunk (one copy, standing in for the socket's) and opening it
// in place: the least a reader does.  With `lengthToo`, the chunk's sealed
// length block comes first and is opened too.
void RawEvpOpen(benchmark::State& state, const char* name, bool lengthToo) {
    const EVP_CIPHER* cipher = EvpFor(name);
    std::array<unsigned char, 32> key{};
    std::array<unsigned char, 12> nonce{};
    const std::size_t stride = lengthToo ? kMaxChunk : kPayload + kTagSize;
    const std::size_t payloadAt = lengthToo ? kLengthBlock : 0;
    const std::size_t noncesPerChunk = lengthToo ? 2 : 1;
    // Chunks sealed by raw EVP with the same key and nonces.
    std::vector<std::byte> wire(kStreamChunks * stride, std::byte{0x5a});
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), nonce.data());
    for (std::size_t i = 0; i < kStreamChunks; ++i) {
        std::byte* c = wire.data() + i * stride;
        std::size_t counter = i * noncesPerChunk;
        if (lengthToo) {
            SetNonce(nonce, counter++);
            EvpSeal(ctx, nonce, c, 2);
        }
        SetNonce(nonce, counter);
        EvpSeal(ctx, nonce, c + payloadAt, kPayload);
    }
    EVP_DecryptInit_ex(ctx, cipher, nullptr, key.data(), nonce.data());
    auto buf = std::make_unique<std::byte[]>(kMaxChunk);
    std::size_t i = 0;
    bool ok = true;
    for (auto _ : state) {
        std::memcpy(buf.get(), wire.data() + i * stride, stride);
        std::size_t counter = i * noncesPerChunk;
        if (lengthToo) {
            SetNonce(nonce, counter++);
            ok = EvpOpen(ctx, nonce, buf.get(), 2) && ok;
        }
        SetNonce(nonce, counter);
        ok = EvpOpen(ctx, nonce, buf.get() + payloadAt, kPayload) && ok;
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
    const Wire wire = SealedStream(m);
    auto key = MasterKey(m);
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
        const std::string method = m;
        benchmark::RegisterBenchmark(("raw_evp_seal/" + method).c_str(), RawEvpSeal, m, false);
        benchmark::RegisterBenchmark(("raw_evp_chunk_seal/" + method).c_str(), RawEvpSeal, m, true);
        benchmark::RegisterBenchmark(("writer_seal/" + method).c_str(), WriterSeal, m);
        benchmark::RegisterBenchmark(("raw_evp_open/" + method).c_str(), RawEvpOpen, m, false);
        benchmark::RegisterBenchmark(("raw_evp_chunk_open/" + method).c_str(), RawEvpOpen, m, true);
        benchmark::RegisterBenchmark(("reader_open/" + method).c_str(), ReaderOpen, m);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    // Against the payload's seal or open alone (the target), and against
    // raw EVP making both of a chunk's AEAD calls.
    std::printf("\n%-24s %12s %12s %8s %18s %18s\n", "method", "writer/raw", "reader/raw", "target", "writer/raw chunk",
                "reader/raw chunk");
    for (const char* m : kMethods) {
        auto ratio = [&](const char* ours, const char* raw) {
            auto o = reporter.rates.find(std::string(ours) + "/" + m);
            auto r = reporter.rates.find(std::string(raw) + "/" + m);
            return (o == reporter.rates.end() || r == reporter.rates.end() || r->second == 0) ? 0.0 : 100.0 * o->second / r->second;
        };
        double w = ratio("writer_seal", "raw_evp_seal"), r = ratio("reader_open", "raw_evp_open");
        double wc = ratio("writer_seal", "raw_evp_chunk_seal"), rc = ratio("reader_open", "raw_evp_chunk_open");
        if (w == 0 && r == 0) continue;
        std::printf("%-24s %11.1f%% %11.1f%% %8s %17.1f%% %17.1f%%\n", m, w, r, ">=95%", wc, rc);
    }
    return 0;
}
