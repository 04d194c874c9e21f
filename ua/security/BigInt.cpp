#include "ua/security/BigInt.h"

#include <algorithm>

#include "base/Exception.h"

// AVX-512 only where the compiler keeps 64-byte stack slots aligned: GCC for Windows does not.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(_WIN32)
#define VELA_VECTOR_MONTGOMERY 1
#include <cpuid.h>
#if defined(__GNUC__) && !defined(__clang__)
// GCC 12's intrinsics make their "undefined" registers by initialising them from themselves
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#else
#include <immintrin.h>
#endif
#endif

namespace vela::ua::security {
namespace {

__extension__ using u128 = unsigned __int128;

constexpr size_t kMaxLimbs = 128;  // moduli up to 8192 bits

void Normalize(Limbs& v) {
    while (v.size() > 1 && v.back() == 0) v.pop_back();
}

// r = a - b over n limbs; returns the borrow.
uint64_t SubN(uint64_t* r, const uint64_t* a, const uint64_t* b, size_t n) {
    uint64_t borrow = 0;
    for (size_t i = 0; i < n; ++i) {
        const u128 d = static_cast<u128>(a[i]) - b[i] - borrow;
        r[i] = static_cast<uint64_t>(d);
        borrow = static_cast<uint64_t>(d >> 64) & 1;
    }
    return borrow;
}

// Copies src into dst when mask is all ones, without branching on it.
void Select(uint64_t* dst, const uint64_t* src, size_t n, uint64_t mask) {
    for (size_t i = 0; i < n; ++i) dst[i] = (dst[i] & ~mask) | (src[i] & mask);
}

// r = 2 r mod m for r < m of n limbs; t is scratch.
void DoubleMod(uint64_t* r, uint64_t* t, const uint64_t* m, size_t n) {
    uint64_t carry = 0;
    for (size_t j = 0; j < n; ++j) {
        const uint64_t next = r[j] >> 63;
        r[j] = (r[j] << 1) | carry;
        carry = next;
    }
    const uint64_t borrow = SubN(t, r, m, n);
    Select(r, t, n, 0 - static_cast<uint64_t>(carry | (borrow ^ 1)));
}

// The scalar kernels work out the whole product first and reduce it afterwards, so that a
// square can take each cross product once. N fixes the size at compile time for the loops to
// unroll; 0 takes it from n.

// t[0, 2n) = a b
template <size_t N>
inline void MulWide(uint64_t* t, const uint64_t* a, const uint64_t* b, size_t n) {
    const size_t count = N ? N : n;
    uint64_t carry = 0;
#pragma GCC unroll 16
    for (size_t j = 0; j < count; ++j) {
        const u128 s = static_cast<u128>(a[0]) * b[j] + carry;
        t[j] = static_cast<uint64_t>(s);
        carry = static_cast<uint64_t>(s >> 64);
    }
    t[count] = carry;
    for (size_t i = 1; i < count; ++i) {
        const uint64_t ai = a[i];
        carry = 0;
#pragma GCC unroll 16
        for (size_t j = 0; j < count; ++j) {
            const u128 s = static_cast<u128>(ai) * b[j] + t[i + j] + carry;
            t[i + j] = static_cast<uint64_t>(s);
            carry = static_cast<uint64_t>(s >> 64);
        }
        t[i + count] = carry;
    }
}

// t[0, 2n) = a a: the cross products once, doubled, then the squares added on the diagonal
template <size_t N>
inline void SqrWide(uint64_t* t, const uint64_t* a, size_t n) {
    const size_t count = N ? N : n;
    t[0] = 0;
    t[2 * count - 1] = 0;
    uint64_t carry = 0;
#pragma GCC unroll 16
    for (size_t j = 1; j < count; ++j) {
        const u128 s = static_cast<u128>(a[0]) * a[j] + carry;
        t[j] = static_cast<uint64_t>(s);
        carry = static_cast<uint64_t>(s >> 64);
    }
    t[count] = carry;
    for (size_t i = 1; i + 1 < count; ++i) {
        const uint64_t ai = a[i];
        carry = 0;
#pragma GCC unroll 16
        for (size_t j = i + 1; j < count; ++j) {
            const u128 s = static_cast<u128>(ai) * a[j] + t[i + j] + carry;
            t[i + j] = static_cast<uint64_t>(s);
            carry = static_cast<uint64_t>(s >> 64);
        }
        t[i + count] = carry;
    }
    uint64_t shiftedOut = 0;
    carry = 0;
#pragma GCC unroll 16
    for (size_t i = 0; i < count; ++i) {
        const u128 square = static_cast<u128>(a[i]) * a[i];
        const uint64_t lo = t[2 * i], hi = t[2 * i + 1];
        u128 s = static_cast<u128>((lo << 1) | shiftedOut) + static_cast<uint64_t>(square) + carry;
        t[2 * i] = static_cast<uint64_t>(s);
        s = static_cast<u128>((hi << 1) | (lo >> 63)) + static_cast<uint64_t>(square >> 64) + static_cast<uint64_t>(s >> 64);
        t[2 * i + 1] = static_cast<uint64_t>(s);
        carry = static_cast<uint64_t>(s >> 64);
        shiftedOut = hi >> 63;
    }
}

// r = t R^-1 mod m for t < m R of 2n limbs; t is overwritten
template <size_t N>
inline void ReduceWide(uint64_t* r, uint64_t* t, const uint64_t* m, uint64_t n0inv, size_t n) {
    const size_t count = N ? N : n;
    // the carry out of each row waits in 'pending' for the next row instead of rippling upwards
    // for as long as the data says, so the work is the same for every value
    uint64_t pending = 0;
    for (size_t i = 0; i < count; ++i) {
        const uint64_t q = t[i] * n0inv;
        uint64_t carry = 0;
#pragma GCC unroll 16
        for (size_t j = 0; j < count; ++j) {
            const u128 s = static_cast<u128>(q) * m[j] + t[i + j] + carry;
            t[i + j] = static_cast<uint64_t>(s);
            carry = static_cast<uint64_t>(s >> 64);
        }
        const u128 s = static_cast<u128>(t[i + count]) + carry + pending;
        t[i + count] = static_cast<uint64_t>(s);
        pending = static_cast<uint64_t>(s >> 64);
    }
    uint64_t d[N ? N : kMaxLimbs];
    const uint64_t borrow = SubN(d, t + count, m, count);
    const uint64_t useDifference = 0 - static_cast<uint64_t>(pending | (borrow ^ 1));
    for (size_t i = 0; i < count; ++i) r[i] = (t[count + i] & ~useDifference) | (d[i] & useDifference);
}

template <size_t N>
void MontMulN(uint64_t* r, const uint64_t* a, const uint64_t* b, const uint64_t* m, uint64_t n0inv, size_t n) {
    uint64_t t[2 * (N ? N : kMaxLimbs)];
    MulWide<N>(t, a, b, n);
    ReduceWide<N>(r, t, m, n0inv, n);
}

template <size_t N>
void MontSqrN(uint64_t* r, const uint64_t* a, const uint64_t* m, uint64_t n0inv, size_t n) {
    uint64_t t[2 * (N ? N : kMaxLimbs)];
    SqrWide<N>(t, a, n);
    ReduceWide<N>(r, t, m, n0inv, n);
}

struct Kernels {
    void (*mul)(uint64_t* r, const uint64_t* a, const uint64_t* b, const uint64_t* m, uint64_t n0inv, size_t n);
    void (*sqr)(uint64_t* r, const uint64_t* a, const uint64_t* m, uint64_t n0inv, size_t n);
    void (*reduce)(uint64_t* r, uint64_t* t, const uint64_t* m, uint64_t n0inv, size_t n);
};

template <size_t N>
constexpr Kernels kKernels{MontMulN<N>, MontSqrN<N>, ReduceWide<N>};

// unrolled for RSA moduli and their halves from 1024 to 4096 bits
const Kernels& KernelsFor(size_t n) {
    switch (n) {
        case 8: return kKernels<8>;
        case 16: return kKernels<16>;
        case 24: return kKernels<24>;
        case 32: return kKernels<32>;
        case 48: return kKernels<48>;
        case 64: return kKernels<64>;
        default: return kKernels<0>;
    }
}

constexpr int kWindow = 5;  // exponent bits per table lookup
constexpr size_t kEntries = size_t{1} << kWindow;

// The exponent's window'th 5-bit digit, bits past its end read as zero. The positions are
// public, so the branch is too.
uint64_t WindowAt(const uint64_t* exponent, size_t limbs, size_t window) {
    uint64_t digit = 0;
    for (int k = kWindow - 1; k >= 0; --k) {
        const size_t bit = window * kWindow + static_cast<size_t>(k);
        digit = (digit << 1) | (bit < 64 * limbs ? (exponent[bit / 64] >> (bit % 64)) & 1 : 0);
    }
    return digit;
}

size_t WindowCount(size_t exponentLimbs) { return std::max<size_t>(1, (64 * exponentLimbs + kWindow - 1) / kWindow); }

// dst = entry index of a table of n-limb entries, every entry read under a mask
void SelectEntry(uint64_t* dst, const uint64_t* table, size_t n, uint64_t index) {
    std::fill(dst, dst + n, 0);
    for (uint64_t i = 0; i < kEntries; ++i) {
        const uint64_t mask = 0 - static_cast<uint64_t>(((i ^ index) - 1) >> 63);  // all ones when i == index
        const uint64_t* entry = table + i * n;
        for (size_t j = 0; j < n; ++j) dst[j] |= entry[j] & mask;
    }
}

#ifdef VELA_VECTOR_MONTGOMERY

// The vector unit's numbers: 52-bit digits in 64-bit lanes.
constexpr uint64_t kDigitMask = (uint64_t{1} << 52) - 1;

void LimbsToDigits(uint64_t* digits, size_t digitCount, const uint64_t* limbs, size_t limbCount) {
    for (size_t i = 0; i < digitCount; ++i) {
        const size_t bit = 52 * i, limb = bit / 64, shift = bit % 64;
        uint64_t d = limb < limbCount ? limbs[limb] >> shift : 0;
        if (shift > 12 && limb + 1 < limbCount) d |= limbs[limb + 1] << (64 - shift);
        digits[i] = d & kDigitMask;
    }
}

void DigitsToLimbs(uint64_t* limbs, size_t limbCount, const uint64_t* digits, size_t digitCount) {
    std::fill(limbs, limbs + limbCount, 0);
    for (size_t i = 0; i < digitCount; ++i) {
        const size_t bit = 52 * i, limb = bit / 64, shift = bit % 64;
        if (limb < limbCount) limbs[limb] |= digits[i] << shift;
        if (shift > 12 && limb + 1 < limbCount) limbs[limb + 1] |= digits[i] >> (64 - shift);
    }
}

struct VectorJob {
    const uint64_t* modulus;   // n as digits
    uint64_t k0;               // -n^-1 mod 2^52
    const uint64_t* toDomain;  // D^2 R mod n
    const uint64_t* base;      // base R^-1 mod n
    const uint64_t* rInverse;  // R^-1 mod n
    const uint64_t* exponent;
    size_t exponentLimbs;
    uint64_t* result;  // base^exponent mod n, possibly n itself for 0
};

using VectorPowFunction = void (*)(const VectorJob* jobs, int digits, size_t windows);

bool HasIfma() {
    static const bool has = [] {
        unsigned a = 0, b = 0, c = 0, d = 0;
        if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & (1u << 27))) return false;  // OSXSAVE
        if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
        if (!(b & (1u << 16)) || !(b & (1u << 21))) return false;  // AVX512F, AVX512IFMA
        uint32_t lo = 0, hi = 0;
        __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        return (lo & 0xE6) == 0xE6;  // the system saves the mask and all 512-bit registers
    }();
    return has;
}

constexpr size_t kMaxVectorRegisters = 5;  // 40 digits: moduli up to 2048 bits

#define VELA_VECTOR_CODE __attribute__((target("avx512f,avx512ifma")))

// K exponentiations side by side, each number in V registers of 8 digits. Each step of a
// multiplication waits for the last; two independent ones fill each other's waits.
template <int V, int K>
struct VectorEngine {
    __m512i m[K][V];
    __m512i mDown[K][V];  // m moved down one lane: each lane sees the next digit
    __m512i k0[K];
    int digits = 0;

    VELA_VECTOR_CODE void SetModulus(int k, const uint64_t* modulus, uint64_t inverse) {
        Load(m[k], modulus);
        Down(mDown[k], m[k]);
        k0[k] = _mm512_set1_epi64(static_cast<long long>(inverse));
    }

    VELA_VECTOR_CODE static void Down(__m512i (&down)[V], const __m512i (&x)[V]) {
#pragma GCC unroll 8
        for (int v = 0; v + 1 < V; ++v) down[v] = _mm512_alignr_epi64(x[v + 1], x[v], 1);
        down[V - 1] = _mm512_alignr_epi64(_mm512_setzero_si512(), x[V - 1], 1);
    }

    // x = a b / D mod n below 2n, for a, b below 2n; b is read digit by digit from memory; x
    // may be a. Digit by digit of b: add a b_i, add the q m that clears the lowest position,
    // move everything down one position. What a step adds is summed apart from the running
    // total, and the lowest position, which decides the next q, is worked out on its own
    // ('low') without the slow moves across the register; lane 0 of the total itself is never
    // read, only replaced at the end.
    VELA_VECTOR_CODE void Mul(__m512i (&x)[K][V], const __m512i (&a)[K][V], const uint64_t* const (&b)[K]) const {
        const __m512i zero = _mm512_setzero_si512();
        const __m512i mask = _mm512_set1_epi64(static_cast<long long>(kDigitMask));
        __m512i acc[K][V], aDown[K][V], low[K];
#pragma GCC unroll 2
        for (int k = 0; k < K; ++k) {
            Down(aDown[k], a[k]);
#pragma GCC unroll 8
            for (int v = 0; v < V; ++v) acc[k][v] = zero;
            low[k] = _mm512_madd52lo_epu64(zero, a[k][0], _mm512_set1_epi64(static_cast<long long>(b[k][0])));
        }
        for (int i = 0; i < digits; ++i) {
#pragma GCC unroll 2
            for (int k = 0; k < K; ++k) {
                const __m512i bi = _mm512_set1_epi64(static_cast<long long>(b[k][i]));
                const __m512i bNext = _mm512_set1_epi64(static_cast<long long>(i + 1 < digits ? b[k][i + 1] : 0));
                const __m512i q = _mm512_broadcastq_epi64(_mm512_castsi512_si128(_mm512_madd52lo_epu64(zero, low[k], k0[k])));
                // once q m has cleared its low 52 bits, the lowest position carries ceil(low / 2^52)
                const __m512i carry = _mm512_srli_epi64(_mm512_add_epi64(low[k], mask), 52);
                // what this step adds to the positions from the next one up, one lane down
                __m512i step[V], high[V];
#pragma GCC unroll 8
                for (int v = 0; v < V; ++v)
                    step[v] = _mm512_madd52hi_epu64(_mm512_madd52lo_epu64(zero, aDown[k][v], bi), a[k][v], bi);
                // the next lowest position: lane 1 of the total comes down within its 128 bits;
                // the carry goes in last, as it is the latest to be known
                __m512i next = _mm512_add_epi64(step[0], _mm512_add_epi64(_mm512_unpackhi_epi64(acc[k][0], acc[k][0]),
                                                                           _mm512_madd52lo_epu64(zero, a[k][0], bNext)));
                __asm__("" : "+v"(next));  // keeps the compiler from adding the carry earlier
                next = _mm512_add_epi64(next, carry);
#pragma GCC unroll 8
                for (int v = 0; v < V; ++v) {
                    high[v] = _mm512_madd52hi_epu64(zero, m[k][v], q);
                    step[v] = _mm512_add_epi64(_mm512_madd52lo_epu64(step[v], mDown[k][v], q), high[v]);
                }
                low[k] = _mm512_add_epi64(_mm512_madd52lo_epu64(next, mDown[k][0], q), high[0]);
#pragma GCC unroll 8
                for (int v = 0; v + 1 < V; ++v)
                    acc[k][v] = _mm512_add_epi64(_mm512_alignr_epi64(acc[k][v + 1], acc[k][v], 1), step[v]);
                acc[k][V - 1] = _mm512_add_epi64(_mm512_alignr_epi64(zero, acc[k][V - 1], 1), step[V - 1]);
            }
        }
#pragma GCC unroll 2
        for (int k = 0; k < K; ++k) {
            acc[k][0] = _mm512_mask_mov_epi64(acc[k][0], 1, low[k]);  // b's digit past the end is 0
            Normalise(acc[k]);
#pragma GCC unroll 8
            for (int v = 0; v < V; ++v) x[k][v] = acc[k][v];
        }
    }

    // Every lane back below 2^52 without branches: one round of carries leaves each lane at
    // most 2^52 + 2^8, and the single carries still to come ripple through lanes of all ones
    // as in an integer addition over the lane masks.
    VELA_VECTOR_CODE static void Normalise(__m512i (&x)[V]) {
        const __m512i mask = _mm512_set1_epi64(static_cast<long long>(kDigitMask));
        const __m512i zero = _mm512_setzero_si512();
        __m512i carry[V];
#pragma GCC unroll 8
        for (int v = 0; v < V; ++v) {
            carry[v] = _mm512_srli_epi64(x[v], 52);
            x[v] = _mm512_and_si512(x[v], mask);
        }
#pragma GCC unroll 8
        for (int v = V - 1; v > 0; --v) carry[v] = _mm512_alignr_epi64(carry[v], carry[v - 1], 7);
        carry[0] = _mm512_alignr_epi64(carry[0], zero, 7);
        uint64_t generate = 0, propagate = 0;
#pragma GCC unroll 8
        for (int v = V - 1; v >= 0; --v) {
            x[v] = _mm512_add_epi64(x[v], carry[v]);
            generate = (generate << 8) | _mm512_cmpgt_epu64_mask(x[v], mask);
            propagate = (propagate << 8) | _mm512_cmpeq_epu64_mask(x[v], mask);
        }
        const uint64_t incoming = ((generate << 1) + propagate) ^ propagate;
        const __m512i one = _mm512_set1_epi64(1);
#pragma GCC unroll 8
        for (int v = 0; v < V; ++v) {
            const __mmask8 lanes = static_cast<__mmask8>(incoming >> (8 * v));
            x[v] = _mm512_and_si512(_mm512_mask_add_epi64(x[v], lanes, x[v], one), mask);
        }
    }

    VELA_VECTOR_CODE static void Load(__m512i (&x)[V], const uint64_t* digits) {
#pragma GCC unroll 8
        for (int v = 0; v < V; ++v) x[v] = _mm512_loadu_si512(digits + 8 * v);
    }

    VELA_VECTOR_CODE static void Store(uint64_t* digits, const __m512i (&x)[V]) {
#pragma GCC unroll 8
        for (int v = 0; v < V; ++v) _mm512_storeu_si512(digits + 8 * v, x[v]);
    }

    // x[k] = table[k][window's digit of job k], every entry read under a mask
    VELA_VECTOR_CODE static void Select(__m512i (&x)[K][V], const uint64_t (&table)[K][kEntries][8 * V], const VectorJob* jobs,
                                        size_t window) {
        for (int k = 0; k < K; ++k) {
            const uint64_t digit = WindowAt(jobs[k].exponent, jobs[k].exponentLimbs, window);
            const __m512i wanted = _mm512_set1_epi64(static_cast<long long>(digit));
#pragma GCC unroll 8
            for (int v = 0; v < V; ++v) x[k][v] = _mm512_setzero_si512();
            for (size_t i = 0; i < kEntries; ++i) {
                const __mmask8 hit = _mm512_cmpeq_epi64_mask(_mm512_set1_epi64(static_cast<long long>(i)), wanted);
#pragma GCC unroll 8
                for (int v = 0; v < V; ++v)
                    x[k][v] = _mm512_mask_mov_epi64(x[k][v], hit, _mm512_load_si512(table[k][i] + 8 * v));
            }
        }
    }
};

// Fixed 5-bit windows as in the scalar code; the table lives in the vector unit's domain.
template <int V, int K>
VELA_VECTOR_CODE void PowVectorK(const VectorJob* jobs, int digits, size_t windows) {
    using Engine = VectorEngine<V, K>;
    Engine engine;
    engine.digits = digits;
    for (int k = 0; k < K; ++k) engine.SetModulus(k, jobs[k].modulus, jobs[k].k0);
    alignas(64) uint64_t table[K][kEntries][8 * V];
    alignas(64) uint64_t operand[K][8 * V];
    const uint64_t* b[K];
    __m512i x[K][V], y[K][V];
    // D and base D from R^-1 and base R^-1
    for (int k = 0; k < K; ++k) {
        Engine::Load(y[k], jobs[k].toDomain);
        b[k] = jobs[k].rInverse;
    }
    engine.Mul(x, y, b);
    for (int k = 0; k < K; ++k) {
        Engine::Store(table[k][0], x[k]);
        b[k] = jobs[k].base;
    }
    engine.Mul(x, y, b);
    for (int k = 0; k < K; ++k) {
        Engine::Store(table[k][1], x[k]);
        b[k] = table[k][1];
    }
    for (size_t i = 2; i < kEntries; ++i) {
        engine.Mul(x, x, b);
        for (int k = 0; k < K; ++k) Engine::Store(table[k][i], x[k]);
    }
    Engine::Select(x, table, jobs, windows - 1);
    for (size_t w = windows - 1; w-- > 0;) {
        for (int k = 0; k < K; ++k) b[k] = operand[k];
        for (int s = 0; s < kWindow; ++s) {
            for (int k = 0; k < K; ++k) Engine::Store(operand[k], x[k]);
            engine.Mul(x, x, b);
        }
        Engine::Select(y, table, jobs, w);
        for (int k = 0; k < K; ++k) Engine::Store(operand[k], y[k]);
        engine.Mul(x, x, b);
    }
    // out of the domain: times 1 / D, which leaves at most n
    for (int k = 0; k < K; ++k) {
        std::fill(operand[k], operand[k] + 8 * V, 0);
        operand[k][0] = 1;
        b[k] = operand[k];
    }
    engine.Mul(x, x, b);
    for (int k = 0; k < K; ++k) Engine::Store(jobs[k].result, x[k]);
}

// For public exponents: left to right, square and multiply bit by bit from below the top one.
template <int V>
VELA_VECTOR_CODE void PowVectorPublic(const VectorJob* job, int digits, size_t bits) {
    using Engine = VectorEngine<V, 1>;
    Engine engine;
    engine.digits = digits;
    engine.SetModulus(0, job->modulus, job->k0);
    alignas(64) uint64_t base[8 * V], operand[8 * V];
    const uint64_t* b[1] = {job->base};
    __m512i x[1][V];
    Engine::Load(x[0], job->toDomain);
    engine.Mul(x, x, b);
    Engine::Store(base, x[0]);
    for (size_t bit = bits - 1; bit-- > 0;) {
        Engine::Store(operand, x[0]);
        b[0] = operand;
        engine.Mul(x, x, b);
        if ((job->exponent[bit / 64] >> (bit % 64)) & 1) {
            b[0] = base;
            engine.Mul(x, x, b);
        }
    }
    std::fill(operand, operand + 8 * V, 0);
    operand[0] = 1;
    b[0] = operand;
    engine.Mul(x, x, b);
    Engine::Store(job->result, x[0]);
}

template <int V>
constexpr VectorPowFunction kVectorPow[2] = {PowVectorK<V, 1>, PowVectorK<V, 2>};

using VectorPublicFunction = void (*)(const VectorJob* job, int digits, size_t bits);
constexpr VectorPublicFunction kVectorPublic[] = {PowVectorPublic<1>, PowVectorPublic<2>, PowVectorPublic<3>, PowVectorPublic<4>,
                                                  PowVectorPublic<5>};

VectorPowFunction VectorPowFor(size_t registers, int count) {
    switch (registers) {
        case 1: return kVectorPow<1>[count - 1];
        case 2: return kVectorPow<2>[count - 1];
        case 3: return kVectorPow<3>[count - 1];
        case 4: return kVectorPow<4>[count - 1];
        default: return kVectorPow<5>[count - 1];
    }
}

#endif  // VELA_VECTOR_MONTGOMERY

}  // namespace

Limbs LimbsFromBytes(std::span<const uint8_t> bytes, size_t limbs) {
    const size_t needed = std::max<size_t>(1, (bytes.size() + 7) / 8);
    Limbs v(std::max(needed, limbs), 0);
    for (size_t i = 0; i < bytes.size(); ++i) {
        const size_t bit = 8 * (bytes.size() - 1 - i);
        v[bit / 64] |= static_cast<uint64_t>(bytes[i]) << (bit % 64);
    }
    if (limbs) {
        for (size_t i = limbs; i < v.size(); ++i)
            if (v[i]) throw Exception("Native Security Error: the number is too large");
        v.resize(limbs);
    }
    return v;
}

std::vector<uint8_t> LimbsToBytes(const Limbs& value, size_t length) {
    std::vector<uint8_t> out(length, 0);
    for (size_t i = 0; i < length; ++i) {
        const size_t bit = 8 * i;
        const size_t limb = bit / 64;
        if (limb < value.size()) out[length - 1 - i] = static_cast<uint8_t>(value[limb] >> (bit % 64));
    }
    return out;
}

size_t BitLength(const Limbs& value) {
    for (size_t i = value.size(); i-- > 0;)
        if (value[i]) return 64 * i + 64 - static_cast<size_t>(__builtin_clzll(value[i]));
    return 0;
}

int Compare(const Limbs& a, const Limbs& b) {
    const size_t n = std::max(a.size(), b.size());
    for (size_t i = n; i-- > 0;) {
        const uint64_t x = i < a.size() ? a[i] : 0, y = i < b.size() ? b[i] : 0;
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

Limbs Multiply(const Limbs& a, const Limbs& b) {
    Limbs r(a.size() + b.size(), 0);
    for (size_t i = 0; i < a.size(); ++i) {
        uint64_t carry = 0;
        for (size_t j = 0; j < b.size(); ++j) {
            const u128 t = static_cast<u128>(a[i]) * b[j] + r[i + j] + carry;
            r[i + j] = static_cast<uint64_t>(t);
            carry = static_cast<uint64_t>(t >> 64);
        }
        r[i + b.size()] = carry;
    }
    return r;
}

Limbs Add(const Limbs& a, const Limbs& b) {
    const size_t n = std::max(a.size(), b.size());
    Limbs r(n + 1, 0);
    uint64_t carry = 0;
    for (size_t i = 0; i < n; ++i) {
        const u128 t = static_cast<u128>(i < a.size() ? a[i] : 0) + (i < b.size() ? b[i] : 0) + carry;
        r[i] = static_cast<uint64_t>(t);
        carry = static_cast<uint64_t>(t >> 64);
    }
    r[n] = carry;
    return r;
}

Montgomery::Montgomery(const Limbs& modulus, MontgomeryUnits units) : n_(modulus) {
    Normalize(n_);
    if ((n_[0] & 1) == 0 || BitLength(n_) < 2) throw Exception("Native Security Error: the modulus must be odd");
    // Newton iteration for n^-1 mod 2^64
    uint64_t inv = 1;
    for (int i = 0; i < 6; ++i) inv *= 2 - n_[0] * inv;
    n0inv_ = ~inv + 1;
    // R^2 mod n: R mod n by doubling the top power of two below n up to R, then 2^s R by s
    // more doublings, then j Montgomery squarings (s 2^j = 64 size) give R R.
    if (n_.size() > kMaxLimbs) throw Exception("Native Security Error: the modulus is too large");
    const size_t n = n_.size();
    const size_t bitsOfN = BitLength(n_);
    Limbs x(n, 0), t(n);
    x[(bitsOfN - 1) / 64] = uint64_t{1} << ((bitsOfN - 1) % 64);
    for (size_t i = bitsOfN - 1; i < 64 * n; ++i) DoubleMod(x.data(), t.data(), n_.data(), n);  // now R mod n
    const size_t total = 64 * n;
    const int j = __builtin_ctzll(total);
    const size_t s = total >> j;
    for (size_t i = 0; i < s; ++i) DoubleMod(x.data(), t.data(), n_.data(), n);  // 2^s R mod n
    for (int i = 0; i < j; ++i) SqrInto(x.data(), x.data());
    r2_ = x;
#ifdef VELA_VECTOR_MONTGOMERY
    const size_t digits = (64 * n + 2 + 51) / 52;  // 4n below D
    const size_t registers = (digits + 7) / 8;
    if (units == MontgomeryUnits::kBest && registers <= kMaxVectorRegisters && HasIfma()) {
        digits_ = digits;
        vecK0_ = n0inv_ & kDigitMask;
        vecModulus_.assign(8 * registers, 0);
        LimbsToDigits(vecModulus_.data(), vecModulus_.size(), n_.data(), n);
        // D^2 mod n by doubling R^2 mod n, then into the scalar Montgomery domain
        for (size_t i = 128 * n; i < 104 * digits; ++i) DoubleMod(x.data(), t.data(), n_.data(), n);
        x = ToMont(x);
        vecToDomain_.assign(8 * registers, 0);
        LimbsToDigits(vecToDomain_.data(), vecToDomain_.size(), x.data(), n);
    }
#else
    (void)units;
#endif
}

Limbs Montgomery::Reduce(const Limbs& t) const {
    const size_t n = n_.size();
    uint64_t wide[2 * kMaxLimbs] = {};
    std::copy(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(std::min(t.size(), 2 * n)), wide);
    Limbs r(n);
    KernelsFor(n).reduce(r.data(), wide, n_.data(), n0inv_, n);
    return r;
}

void Montgomery::MulInto(uint64_t* r, const uint64_t* a, const uint64_t* b) const {
    KernelsFor(n_.size()).mul(r, a, b, n_.data(), n0inv_, n_.size());
}

void Montgomery::SqrInto(uint64_t* r, const uint64_t* a) const {
    KernelsFor(n_.size()).sqr(r, a, n_.data(), n0inv_, n_.size());
}

Limbs Montgomery::Mul(const Limbs& a, const Limbs& b) const {
    const size_t n = n_.size();
    Limbs aa(a), bb(b), r(n);
    aa.resize(n, 0);
    bb.resize(n, 0);
    MulInto(r.data(), aa.data(), bb.data());
    return r;
}

Limbs Montgomery::ToMont(const Limbs& x) const {
    // x R^-1 first (any x below n R), then two multiplications by R^2 give x R
    return Mul(Mul(Reduce(x), r2_), r2_);
}

Limbs Montgomery::FromMont(const Limbs& x) const { return Reduce(x); }

Limbs Montgomery::Pow(const Limbs& base, const Limbs& exponent, bool constantTime) const {
    // (the exponent's length is only looked at when it is public)
    if (constantTime || (digits_ != 0 && BitLength(exponent) > 0)) {
        if (digits_ == 0) return PowScalar(base, exponent);
        const Montgomery* mods[] = {this};
        const Limbs* bases[] = {&base};
        const Limbs* exponents[] = {&exponent};
        Limbs result[1];
        PowVector(mods, bases, exponents, result, 1, !constantTime);
        return result[0];
    }
    // left to right from the top bit, which needs no multiplication
    const size_t bits = BitLength(exponent);
    Limbs r = bits ? ToMont(base) : Reduce(r2_);  // R^2 / R is 1 in the domain
    const Limbs b = r;
    for (size_t bit = bits > 0 ? bits - 1 : 0; bit-- > 0;) {
        SqrInto(r.data(), r.data());
        if ((exponent[bit / 64] >> (bit % 64)) & 1) MulInto(r.data(), r.data(), b.data());
    }
    return FromMont(r);
}

Limbs Montgomery::PowScalar(const Limbs& base, const Limbs& exponent) const {
    // fixed 5-bit windows over every bit position of the exponent's limbs: the same squarings
    // and multiplications for every exponent of that size, the table entry picked by reading
    // all entries under masks
    const size_t n = n_.size();
    std::vector<uint64_t> table(kEntries * n);
    const Limbs one = Reduce(r2_), b = ToMont(base);
    std::copy(one.begin(), one.end(), table.begin());
    std::copy(b.begin(), b.end(), table.begin() + static_cast<std::ptrdiff_t>(n));
    for (size_t i = 2; i < kEntries; ++i) MulInto(&table[i * n], &table[(i - 1) * n], b.data());
    const size_t windows = WindowCount(exponent.size());
    Limbs r(n);
    uint64_t pick[kMaxLimbs];
    SelectEntry(r.data(), table.data(), n, WindowAt(exponent.data(), exponent.size(), windows - 1));
    for (size_t w = windows - 1; w-- > 0;) {
        for (int s = 0; s < kWindow; ++s) SqrInto(r.data(), r.data());
        SelectEntry(pick, table.data(), n, WindowAt(exponent.data(), exponent.size(), w));
        MulInto(r.data(), r.data(), pick);
    }
    return FromMont(r);
}

std::pair<Limbs, Limbs> Montgomery::PowPair(const Montgomery& first, const Limbs& base1, const Limbs& exponent1,
                                            const Montgomery& second, const Limbs& base2, const Limbs& exponent2) {
    if (first.digits_ != 0 && first.digits_ == second.digits_) {
        const Montgomery* mods[] = {&first, &second};
        const Limbs* bases[] = {&base1, &base2};
        const Limbs* exponents[] = {&exponent1, &exponent2};
        Limbs results[2];
        PowVector(mods, bases, exponents, results, 2, false);
        return {std::move(results[0]), std::move(results[1])};
    }
    return {first.Pow(base1, exponent1, true), second.Pow(base2, exponent2, true)};
}

void Montgomery::PowVector(const Montgomery* const mods[], const Limbs* const bases[], const Limbs* const exponents[],
                           Limbs results[], int count, bool publicExponent) {
#ifdef VELA_VECTOR_MONTGOMERY
    const size_t digits = mods[0]->digits_, width = mods[0]->vecModulus_.size();
    std::vector<uint64_t> scratch(3 * width * static_cast<size_t>(count));
    VectorJob jobs[2];
    size_t exponentLimbs = 0;
    for (int k = 0; k < count; ++k) {
        const Montgomery& mod = *mods[k];
        const size_t n = mod.n_.size();
        uint64_t* base = &scratch[3 * width * static_cast<size_t>(k)];
        uint64_t* rInverse = base + width;
        const Limbs reduced = mod.Reduce(*bases[k]);
        LimbsToDigits(base, width, reduced.data(), n);
        Limbs one(n, 0);
        one[0] = 1;
        const Limbs inverse = mod.Reduce(one);
        LimbsToDigits(rInverse, width, inverse.data(), n);
        jobs[k] = {mod.vecModulus_.data(), mod.vecK0_, mod.vecToDomain_.data(), base, rInverse,
                   exponents[k]->data(), exponents[k]->size(), rInverse + width};
        exponentLimbs = std::max(exponentLimbs, exponents[k]->size());
    }
    if (publicExponent)
        kVectorPublic[width / 8 - 1](jobs, static_cast<int>(digits), BitLength(*exponents[0]));
    else
        VectorPowFor(width / 8, count)(jobs, static_cast<int>(digits), WindowCount(exponentLimbs));
    for (int k = 0; k < count; ++k) {
        const Montgomery& mod = *mods[k];
        const size_t n = mod.n_.size();
        Limbs r(n), d(n);
        DigitsToLimbs(r.data(), n, jobs[k].result, width);
        // n itself stands for 0
        const uint64_t borrow = SubN(d.data(), r.data(), mod.n_.data(), n);
        Select(r.data(), d.data(), n, 0 - (borrow ^ 1));
        results[k] = std::move(r);
    }
#else
    (void)publicExponent;
    for (int k = 0; k < count; ++k) results[k] = mods[k]->PowScalar(*bases[k], *exponents[k]);
#endif
}

Limbs Montgomery::SubMod(const Limbs& a, const Limbs& b) const {
    const size_t n = n_.size();
    Limbs r(n), wrapped(n);
    const uint64_t borrow = SubN(r.data(), a.data(), b.data(), n);
    uint64_t carry = 0;
    for (size_t i = 0; i < n; ++i) {
        const u128 s = static_cast<u128>(r[i]) + n_[i] + carry;
        wrapped[i] = static_cast<uint64_t>(s);
        carry = static_cast<uint64_t>(s >> 64);
    }
    Select(r.data(), wrapped.data(), n, 0 - borrow);
    return r;
}

std::optional<Limbs> Montgomery::InverseVartime(const Limbs& a) const {
    // Kaliski's almost inverse: n = u s + v r throughout, and only subtractions and shifts until
    // r gives 2^k / a; then 2^k comes out 63 bits at a time, each step adding the multiple of n
    // that clears the low bits, as a Montgomery reduction does.
    if (Compare(a, n_) >= 0) return std::nullopt;
    const size_t n = n_.size();
    Limbs u(n_), v(a), r(n + 1, 0), s(n + 1, 0);
    v.resize(n, 0);
    s[0] = 1;
    size_t lu = n, lv = n, k = 0;
    const auto trim = [](const Limbs& w, size_t& length) {
        while (length > 0 && w[length - 1] == 0) --length;
    };
    const auto shiftLeft = [n](Limbs& x, unsigned bits) {  // x stays below 2^(64 n + 1)
        for (size_t i = n + 1; i-- > 1;) x[i] = (x[i] << bits) | (x[i - 1] >> (64 - bits));
        x[0] <<= bits;
    };
    const auto add = [n](Limbs& x, const Limbs& y) {
        uint64_t carry = 0;
        for (size_t i = 0; i <= n; ++i) {
            const u128 t = static_cast<u128>(x[i]) + y[i] + carry;
            x[i] = static_cast<uint64_t>(t);
            carry = static_cast<uint64_t>(t >> 64);
        }
    };
    // w becomes odd; its partner doubles as often
    const auto makeOdd = [&](Limbs& w, size_t& length, Limbs& partner) {
        size_t zeros = 0;
        while (w[zeros / 64] == 0) zeros += 64;
        zeros += static_cast<size_t>(__builtin_ctzll(w[zeros / 64]));
        k += zeros;
        while (zeros > 0) {
            const unsigned bits = static_cast<unsigned>(std::min<size_t>(zeros, 63));
            zeros -= bits;
            for (size_t i = 0; i < length; ++i)
                w[i] = (w[i] >> bits) | (i + 1 < length ? w[i + 1] << (64 - bits) : 0);
            trim(w, length);
            shiftLeft(partner, bits);
        }
    };
    trim(v, lv);
    if (lv == 0) return std::nullopt;
    makeOdd(v, lv, r);
    for (;;) {
        const bool uGreater = lu != lv ? lu > lv : [&] {
            for (size_t i = lu; i-- > 0;)
                if (u[i] != v[i]) return u[i] > v[i];
            return false;
        }();
        if (uGreater) {
            SubN(u.data(), u.data(), v.data(), lu);
            trim(u, lu);
            add(r, s);
            makeOdd(u, lu, s);
        } else {
            SubN(v.data(), v.data(), u.data(), lv);
            trim(v, lv);
            add(s, r);
            if (lv == 0) {
                shiftLeft(r, 1);
                ++k;
                break;
            }
            makeOdd(v, lv, r);
        }
    }
    if (lu != 1 || u[0] != 1) return std::nullopt;  // a shares a factor with n
    // r <= 2n here: one subtraction brings it below n, and n - r is 2^k / a
    Limbs x(n), t(n + 1);
    Limbs modulus(n_);
    modulus.push_back(0);
    if (Compare(r, modulus) >= 0) SubN(r.data(), r.data(), modulus.data(), n + 1);
    SubN(x.data(), n_.data(), r.data(), n);
    while (k > 0) {
        const unsigned bits = static_cast<unsigned>(std::min<size_t>(k, 63));
        k -= bits;
        const uint64_t m = (x[0] * n0inv_) & ((uint64_t{1} << bits) - 1);
        uint64_t carry = 0;
        for (size_t i = 0; i < n; ++i) {
            const u128 sum = static_cast<u128>(m) * n_[i] + x[i] + carry;
            t[i] = static_cast<uint64_t>(sum);
            carry = static_cast<uint64_t>(sum >> 64);
        }
        t[n] = carry;
        for (size_t i = 0; i < n; ++i) x[i] = (t[i] >> bits) | (t[i + 1] << (64 - bits));
        if (Compare(x, n_) >= 0) SubN(x.data(), x.data(), n_.data(), n);
    }
    return x;
}

}  // namespace vela::ua::security
