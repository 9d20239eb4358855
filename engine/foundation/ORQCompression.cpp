// Compression dispatch and CRC32. The dispatch is the one place where library
// failures become a plain False: it swallows every exception of the bindings and
// of the PPM coder.
#include "engine/foundation/ORQCompression.h"

#include <cstdlib>
#include <exception>

#include <zlib.h>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define ORQ_CRC32_FOLD 1
#endif

#include "engine/foundation/ORQBZip2.h"
#include "engine/foundation/ORQPPM.h"
#include "engine/foundation/ORQZlib.h"

namespace orq {

namespace {

constexpr std::string_view AlgorithmNames[] = {"NONE", "ZLIB", "BZIP", "PPM"};

}  // namespace

uint8_t CompressionAlgorithmByName(std::string_view name) {
    // The names are ASCII, so the case mapping of any code page agrees on them.
    for (uint8_t i = 0; i < 4; ++i) {
        const std::string_view n = AlgorithmNames[i];
        if (n.size() != name.size()) continue;
        bool equal = true;
        for (size_t k = 0; k < n.size() && equal; ++k) {
            char c = name[k];
            if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
            equal = c == n[k];
        }
        if (equal) return i;
    }
    return 0;
}

bool CompressBuffer(uint8_t algorithm, uint8_t mode, const void* inBuf, int32_t inSize, uint8_t*& outBuf,
                    int32_t& outSize) {
    outBuf = nullptr;
    outSize = 0;
    if (algorithm == CompressionNone || inSize <= 0 || !inBuf) return false;
    try {
        switch (algorithm) {
        case CompressionZlib:
            ZlibCompressBuf(inBuf, inSize, outBuf, outSize, mode);
            break;
        case CompressionBZip:
            BZCompressBuf(inBuf, inSize, outBuf, outSize, mode);
            break;
        case CompressionPPM: {
            const TPPMParams params = PPMModeParams(mode);
            if (params.MaxOrder == 0) return false;
            const int64_t capacity = int64_t(inSize) + inSize / 20 + 50;
            if (capacity > INT32_MAX) return false;
            outBuf = static_cast<uint8_t*>(std::calloc(size_t(capacity), 1));
            if (!outBuf) return false;
            outSize = PPMCompress(static_cast<const uint8_t*>(inBuf), inSize, outBuf, int32_t(capacity),
                                  params.MaxOrder, params.MemoryMB);
            break;
        }
        default:
            return false;
        }
    } catch (...) {
        // The dispatch's contract: failures are False, never exceptions.
        return false;
    }
    return outSize > 0;
}

bool DecompressBuffer(uint8_t algorithm, const void* inBuf, int32_t inSize, uint8_t*& outBuf, int32_t& outSize) {
    const int32_t expected = outSize;
    outBuf = nullptr;
    outSize = 0;
    if (algorithm == CompressionNone || inSize <= 0 || !inBuf || expected <= 0) return false;
    try {
        switch (algorithm) {
        case CompressionZlib:
            ZlibDecompressBuf(inBuf, inSize, expected, outBuf, outSize);
            break;
        case CompressionBZip:
            BZDecompressBuf(inBuf, inSize, expected, outBuf, outSize);
            break;
        case CompressionPPM:
            outSize = PPMDecompressAlloc(static_cast<const uint8_t*>(inBuf), inSize, expected, outBuf);
            break;
        default:
            return false;
        }
    } catch (...) {
        // The dispatch's contract: failures are False, never exceptions.
        return false;
    }
    return outSize > 0;
}

#ifdef ORQ_CRC32_FOLD
namespace {

// The register after the first Count & ~15 bytes (Count >= 64), by carry-less
// multiplication: four 128-bit lanes folded forward 512 bits at a time, then into one
// lane, then reduced to 32 bits (Barrett). The constants are x^k mod P for the
// reflected polynomial, and P and its quotient for the reduction. A commit journal sums
// every page it captures: this runs several times faster than the table walk.
#define ORQ_FOLD_TARGET __attribute__((target("pclmul,sse4.1")))

ORQ_FOLD_TARGET inline __m128i Load128(const uint8_t* At) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(At));
}

// A lane moved 128 (or 512) bits on, plus what stands there.
ORQ_FOLD_TARGET inline __m128i Fold128(__m128i Lane, __m128i By, __m128i Next) {
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(Lane, By, 0x00), _mm_clmulepi64_si128(Lane, By, 0x11)),
                         Next);
}

ORQ_FOLD_TARGET uint32_t FoldCRC32(uint32_t Crc, const uint8_t* P, size_t Count) {
    const __m128i fold512 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);
    const __m128i fold128 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
    const __m128i fold64 = _mm_set_epi64x(0, 0x0163cd6124);
    const __m128i barrett = _mm_set_epi64x(0x01f7011641, 0x01db710641);
    const __m128i low32 = _mm_setr_epi32(-1, 0, -1, 0);
    __m128i a = _mm_xor_si128(Load128(P), _mm_cvtsi32_si128(static_cast<int32_t>(Crc)));
    __m128i b = Load128(P + 16), c = Load128(P + 32), d = Load128(P + 48);
    P += 64;
    Count -= 64;
    for (; Count >= 64; P += 64, Count -= 64) {
        a = Fold128(a, fold512, Load128(P));
        b = Fold128(b, fold512, Load128(P + 16));
        c = Fold128(c, fold512, Load128(P + 32));
        d = Fold128(d, fold512, Load128(P + 48));
    }
    a = Fold128(a, fold128, b);
    a = Fold128(a, fold128, c);
    a = Fold128(a, fold128, d);
    for (; Count >= 16; P += 16, Count -= 16) a = Fold128(a, fold128, Load128(P));
    // 128 bits to 64, then to 32 plus the reduction.
    __m128i x = _mm_xor_si128(_mm_srli_si128(a, 8), _mm_clmulepi64_si128(a, fold128, 0x10));
    x = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x, low32), fold64, 0x00), _mm_srli_si128(x, 4));
    __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x, low32), barrett, 0x10);
    t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), barrett, 0x00);
    return static_cast<uint32_t>(_mm_extract_epi32(_mm_xor_si128(x, t), 1));
}

bool CanFoldCRC32() {
    static const bool can = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return can;
}

}  // namespace
#endif

uint32_t CRC32(uint32_t crc, const void* buffer, int32_t count) {
    if (!buffer || count <= 0) return crc;
    const auto* bytes = static_cast<const Bytef*>(buffer);
#ifdef ORQ_CRC32_FOLD
    if (count >= 64 && CanFoldCRC32()) {
        const auto folded = static_cast<size_t>(count) & ~size_t{15};
        crc = FoldCRC32(crc, bytes, folded);
        bytes += folded;
        count -= static_cast<int32_t>(folded);
        if (count == 0) return crc;
    }
#endif
    return ~uint32_t(crc32(~crc, bytes, uInt(count)));
}

uint32_t CRC32Resume(uint32_t Crc, uint32_t Crc0, int64_t Count) {
    if (Count <= 0) return Crc;
    // zlib's combine shifts its first value through Count zero bytes and adds the
    // second: with no inversion at either end that is exactly the resumed register.
    return uint32_t(crc32_combine(Crc, Crc0, static_cast<z_off_t>(Count)));
}

TCRC32Shift::TCRC32Shift(int64_t Count) : FCount(Count) {
    if (Count <= 0) return;
    // zlib's combine with a second value of 0 is the shift alone.
    const uLong op = crc32_combine_gen(static_cast<z_off_t>(Count));
    for (int place = 0; place < 4; ++place)
        for (uint32_t value = 0; value < 256; ++value)
            FTable[place][value] = uint32_t(crc32_combine_op(uLong{value} << (8 * place), 0, op));
}

}  // namespace orq
