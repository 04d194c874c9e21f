/*
 * Implements AES-128 and AES-256 in CBC mode, with a portable byte-oriented cipher and x86-64
 * hardware paths chosen per call. The AesCbc constructor expands the key into encKeys_ and, on
 * CPUs with AES-NI, derives decKeys_ for the hardware decrypt path. Encrypt and Decrypt first
 * check buffer sizes, then either run AES-NI (plus VAES for decryption) or fall back to the
 * portable round functions, which use S-box tables built on first use. UseAesExtensions sets a
 * global flag that is read on every call, so it can force later calls onto the portable path.
 */
#include "ua/security/Aes.h"

#include <array>
#include <cstring>

#include "base/Exception.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#include <immintrin.h>
#define VELA_HAVE_AES_NI 1
#endif

namespace vela::ua::security {
namespace {

// Read by CpuHasAesNi and CpuHasVaes on each Encrypt or Decrypt call, so clearing it sends later
// calls to the portable code; the constructor's decKeys_ derivation ignores it.
bool allowExtensions = true;

// Multiplies by 2 in GF(2^8), reducing by the field polynomial when the top bit falls off; for
// example, 0x80 shifts to 0x00 and then becomes 0x1B.
uint8_t XTime(uint8_t x) { return static_cast<uint8_t>((x << 1) ^ ((x & 0x80) ? 0x1B : 0)); }

// Shift-and-add multiply in GF(2^8): XORs in a for each set bit of b while doubling a; for
// example, Mul(2,3) gives 2 then 2^4 = 6.
uint8_t Mul(uint8_t a, uint8_t b) {
    uint8_t r = 0;
    while (b) {
        if (b & 1) r ^= a;
        a = XTime(a);
        b >>= 1;
    }
    return r;
}

// The S-box from its definition: multiplicative inverse in GF(2^8), then the affine map.
struct Tables {
    std::array<uint8_t, 256> sbox{};
    std::array<uint8_t, 256> inv{};
    Tables() {
        for (int x = 0; x < 256; ++x) {
            uint8_t invx = 0;
            // Brute-force search for y with x*y == 1; x == 0 skips the loop and keeps inverse 0,
            // so sbox[0] comes out as 0x63.
            for (int y = 1; y < 256 && x; ++y)
                if (Mul(static_cast<uint8_t>(x), static_cast<uint8_t>(y)) == 1) {
                    invx = static_cast<uint8_t>(y);
                    break;
                }
            uint8_t s = invx;
            // Affine map: XORs the inverse with its left rotations by 1 to 4 bits.
            for (int i = 1; i <= 4; ++i) s ^= static_cast<uint8_t>((invx << i) | (invx >> (8 - i)));
            s ^= 0x63;
            sbox[x] = s;
            // Valid because the S-box is a permutation, so every entry of inv is written exactly
            // once.
            inv[s] = static_cast<uint8_t>(x);
        }
    }
};

// Function-local static, built once on first use, with initialization synchronized by the
// language.
const Tables& T() {
    static const Tables tables;
    return tables;
}

// One encryption round without the key: SubBytes and ShiftRows together, then MixColumns unless
// mix is false (the last round). The state is column-major, with s[4*c+r] holding row r of column
// c.
void SubShiftMix(uint8_t* s, bool mix) {
    const auto& sb = T().sbox;
    uint8_t t[16];
    // Row r is rotated left by r columns, so t at column 0, row 1 takes the byte from column 1,
    // row 1.
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) t[4 * c + r] = sb[s[4 * ((c + r) % 4) + r]];
    if (!mix) {
        std::memcpy(s, t, 16);
        return;
    }
    for (int c = 0; c < 4; ++c) {
        const uint8_t* a = t + 4 * c;
        // Coefficients 2,3,1,1 per row; 3*a is formed as XTime(a)^a.
        s[4 * c + 0] = static_cast<uint8_t>(XTime(a[0]) ^ (XTime(a[1]) ^ a[1]) ^ a[2] ^ a[3]);
        s[4 * c + 1] = static_cast<uint8_t>(a[0] ^ XTime(a[1]) ^ (XTime(a[2]) ^ a[2]) ^ a[3]);
        s[4 * c + 2] = static_cast<uint8_t>(a[0] ^ a[1] ^ XTime(a[2]) ^ (XTime(a[3]) ^ a[3]));
        s[4 * c + 3] = static_cast<uint8_t>((XTime(a[0]) ^ a[0]) ^ a[1] ^ a[2] ^ XTime(a[3]));
    }
}

// Inverse round in the straightforward order: InvShiftRows, InvSubBytes, add the round key, then
// InvMixColumns. This lets decryption use the unmodified encryption key schedule.
void InvShiftSubMix(uint8_t* s, const uint8_t* roundKey, bool mix) {
    const auto& inv = T().inv;
    uint8_t t[16];
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) t[4 * ((c + r) % 4) + r] = inv[s[4 * c + r]];
    for (int i = 0; i < 16; ++i) t[i] ^= roundKey[i];
    if (!mix) {
        std::memcpy(s, t, 16);
        return;
    }
    for (int c = 0; c < 4; ++c) {
        const uint8_t* a = t + 4 * c;
        s[4 * c + 0] = static_cast<uint8_t>(Mul(a[0], 14) ^ Mul(a[1], 11) ^ Mul(a[2], 13) ^ Mul(a[3], 9));
        s[4 * c + 1] = static_cast<uint8_t>(Mul(a[0], 9) ^ Mul(a[1], 14) ^ Mul(a[2], 11) ^ Mul(a[3], 13));
        s[4 * c + 2] = static_cast<uint8_t>(Mul(a[0], 13) ^ Mul(a[1], 9) ^ Mul(a[2], 14) ^ Mul(a[3], 11));
        s[4 * c + 3] = static_cast<uint8_t>(Mul(a[0], 11) ^ Mul(a[1], 13) ^ Mul(a[2], 9) ^ Mul(a[3], 14));
    }
}

// keys holds rounds+1 consecutive 16-byte round keys; the final round skips MixColumns.
void EncryptBlockPortable(const uint8_t* keys, int rounds, uint8_t* block) {
    for (int i = 0; i < 16; ++i) block[i] ^= keys[i];
    for (int r = 1; r <= rounds; ++r) {
        SubShiftMix(block, r != rounds);
        for (int i = 0; i < 16; ++i) block[i] ^= keys[16 * r + i];
    }
}

// Walks the schedule backwards from the last round key; round key 0 is applied in the final step,
// which skips InvMixColumns.
void DecryptBlockPortable(const uint8_t* keys, int rounds, uint8_t* block) {
    for (int i = 0; i < 16; ++i) block[i] ^= keys[16 * rounds + i];
    for (int r = rounds - 1; r >= 0; --r) InvShiftSubMix(block, keys + 16 * r, r != 0);
}

#ifdef VELA_HAVE_AES_NI
bool CpuSupportsAesNi() {
    // Probed once and cached; sse4.1 is also needed by the target attributes of the hardware
    // functions.
    static const bool has = __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse4.1");
    return has;
}

bool CpuHasAesNi() { return CpuSupportsAesNi() && allowExtensions; }

// Builds the reversed schedule that aesdec expects: the end keys are swapped and the inner keys go
// through InvMixColumns. This yields dec[0]=enc[rounds], dec[i]=aesimc(enc[rounds-i]) and
// dec[rounds]=enc[0].
__attribute__((target("aes,sse4.1"))) void InverseKeysNi(const uint8_t* enc, int rounds, uint8_t* dec) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dec), _mm_loadu_si128(reinterpret_cast<const __m128i*>(enc + 16 * rounds)));
    for (int i = 1; i < rounds; ++i)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dec + 16 * i),
                         _mm_aesimc_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(enc + 16 * (rounds - i)))));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dec + 16 * rounds), _mm_loadu_si128(reinterpret_cast<const __m128i*>(enc)));
}

__attribute__((target("aes,sse4.1"))) void CbcEncryptNi(const uint8_t* keys, int rounds, const uint8_t* iv,
                                                        const uint8_t* in, uint8_t* out, size_t blocks) {
    __m128i k[15];
    for (int i = 0; i <= rounds; ++i) k[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(keys + 16 * i));
    __m128i chain = _mm_loadu_si128(reinterpret_cast<const __m128i*>(iv));
    // Blocks run one after another, since each input is XORed with the previous ciphertext; block
    // b is loaded before its output is stored, so out may equal in.
    for (size_t b = 0; b < blocks; ++b) {
        __m128i x = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * b)), chain);
        x = _mm_xor_si128(x, k[0]);
        for (int r = 1; r < rounds; ++r) x = _mm_aesenc_si128(x, k[r]);
        chain = _mm_aesenclast_si128(x, k[rounds]);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * b), chain);
    }
}

bool CpuHasVaes() {
    static const bool has = [] {
        unsigned a = 0, b = 0, c = 0, d = 0;
        // leaf 7: ECX bit 9 is VAES; AVX2 support (with the OS's state saving) comes from the compiler
        return __builtin_cpu_supports("avx2") && __get_cpuid_count(7, 0, &a, &b, &c, &d) && (c & (1u << 9)) != 0;
    }();
    // The hardware result is cached, but allowExtensions is rechecked on every call.
    return has && allowExtensions;
}

inline __m128i Load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void Store(uint8_t* p, __m128i x) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), x); }

// Copies one 16-byte round key into both 128-bit lanes so each lane decrypts its own block.
__attribute__((target("avx2"))) inline __m256i RoundKey256(const uint8_t* keys, int r) {
    return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(keys + 16 * r)));
}

// Sixteen blocks per pass, two to a register: eight registers cover the instruction's latency on
// both AES units. Round keys are broadcast where used, not kept in an array, because mingw-w64 gcc
// does not align 32-byte stack slots. Gives the number of blocks done.
__attribute__((target("vaes,avx2,aes,sse4.1"))) size_t CbcDecryptVaes(const uint8_t* keys, int rounds, __m128i& chain,
                                                                       const uint8_t* in, uint8_t* out, size_t blocks) {
    constexpr int kRegs = 8;
    constexpr size_t kBlocks = 2 * kRegs;
    size_t b = 0;
    for (; b + kBlocks <= blocks; b += kBlocks) {
        const uint8_t* p = in + 16 * b;
        // Register j holds blocks 2j (low lane) and 2j+1 (high lane).
        __m256i x[kRegs];
        const __m256i first = RoundKey256(keys, 0);
#pragma GCC unroll 8
        for (int j = 0; j < kRegs; ++j)
            x[j] = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * j)), first);
        for (int r = 1; r < rounds; ++r) {
            const __m256i k = RoundKey256(keys, r);
#pragma GCC unroll 8
            for (int j = 0; j < kRegs; ++j) x[j] = _mm256_aesdec_epi128(x[j], k);
        }
        const __m256i last = RoundKey256(keys, rounds);
#pragma GCC unroll 8
        for (int j = 0; j < kRegs; ++j) x[j] = _mm256_aesdeclast_epi128(x[j], last);
        // every cipher block is read before the first store, as out may be in
        x[0] = _mm256_xor_si256(x[0], _mm256_set_m128i(Load(p), chain));
#pragma GCC unroll 8
        // The load at offset 32j-16 pairs ciphertext blocks 2j-1 and 2j with plaintext blocks 2j
        // and 2j+1; for x[0], the set above puts the incoming chain in the low lane and ciphertext
        // block 0 in the high lane.
        for (int j = 1; j < kRegs; ++j)
            x[j] = _mm256_xor_si256(x[j], _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * j - 16)));
        chain = Load(p + 16 * (kBlocks - 1));
#pragma GCC unroll 8
        for (int j = 0; j < kRegs; ++j) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 16 * b + 32 * j), x[j]);
    }
    // Always a multiple of 16; for example, with 37 blocks it returns 32 and leaves 5 blocks for
    // the 128-bit groups.
    return b;
}

// N blocks per pass from block b on; eight hide the latency, the smaller groups shorten the tail.
template <int N>
__attribute__((target("aes,sse4.1"), always_inline)) inline size_t CbcDecryptGroups(const __m128i* k, int rounds,
                                                                                      __m128i& chain, const uint8_t* in,
                                                                                      uint8_t* out, size_t b, size_t blocks) {
    // Continues from b and returns the first block not done, so calls with smaller N can be
    // chained.
    for (; b + N <= blocks; b += N) {
        const uint8_t* p = in + 16 * b;
        __m128i x[N];
#pragma GCC unroll 8
        for (int j = 0; j < N; ++j) x[j] = _mm_xor_si128(Load(p + 16 * j), k[0]);
        for (int r = 1; r < rounds; ++r) {
            const __m128i key = k[r];
#pragma GCC unroll 8
            for (int j = 0; j < N; ++j) x[j] = _mm_aesdec_si128(x[j], key);
        }
#pragma GCC unroll 8
        for (int j = 0; j < N; ++j) x[j] = _mm_aesdeclast_si128(x[j], k[rounds]);
        // every cipher block is read before the first store, as out may be in
        x[0] = _mm_xor_si128(x[0], chain);
#pragma GCC unroll 8
        for (int j = 1; j < N; ++j) x[j] = _mm_xor_si128(x[j], Load(p + 16 * (j - 1)));
        chain = Load(p + 16 * (N - 1));
#pragma GCC unroll 8
        for (int j = 0; j < N; ++j) Store(out + 16 * (b + j), x[j]);
    }
    return b;
}

__attribute__((target("aes,sse4.1"))) void CbcDecryptNi(const uint8_t* keys, int rounds, const uint8_t* iv,
                                                        const uint8_t* in, uint8_t* out, size_t blocks) {
    __m128i k[15];
    for (int i = 0; i <= rounds; ++i) k[i] = Load(keys + 16 * i);
    __m128i chain = Load(iv);
    size_t b = 0;
    // chain is passed by reference through every stage so each stage picks up the last ciphertext
    // of the one before. Without VAES, 37 blocks go 8→32, 4→36, 2→36 (no pair left), 1→37.
    if (CpuHasVaes()) b = CbcDecryptVaes(keys, rounds, chain, in, out, blocks);
    b = CbcDecryptGroups<8>(k, rounds, chain, in, out, b, blocks);
    b = CbcDecryptGroups<4>(k, rounds, chain, in, out, b, blocks);
    b = CbcDecryptGroups<2>(k, rounds, chain, in, out, b, blocks);
    CbcDecryptGroups<1>(k, rounds, chain, in, out, b, blocks);
}
#endif

// Empty input passes the check and results in no blocks; out may be longer than in, and only
// in.size() bytes of it are written.
void CheckSizes(std::span<const uint8_t> iv, std::span<const uint8_t> in, std::span<uint8_t> out) {
    if (iv.size() != 16 || in.size() % 16 != 0 || out.size() < in.size())
        throw Exception("Native Security Error: the AES input is not whole 16-byte blocks");
}

}  // namespace

// Takes effect on the next Encrypt or Decrypt call; constructed objects need no rebuild.
void UseAesExtensions(bool allow) { allowExtensions = allow; }

AesCbc::AesCbc(std::span<const uint8_t> key) {
    // Only 16- and 32-byte keys are accepted; 24-byte keys are rejected.
    if (key.size() != 16 && key.size() != 32) throw Exception("Native Security Error: unknown AES function");
    // nk is the key length in 32-bit words, giving 10 rounds and 44 schedule words (176 bytes) for
    // a 16-byte key, and 14 rounds and 60 words (240 bytes) for a 32-byte key.
    const int nk = static_cast<int>(key.size() / 4);
    rounds_ = nk + 6;
    const int words = 4 * (rounds_ + 1);
    uint8_t* w = encKeys_;
    std::memcpy(w, key.data(), key.size());
    // Doubled by XTime after each use; a 16-byte key uses ten values, the last two being 0x1B and
    // 0x36 after wrapping.
    uint8_t rcon = 1;
    const auto& sb = T().sbox;
    for (int i = nk; i < words; ++i) {
        uint8_t t[4];
        std::memcpy(t, w + 4 * (i - 1), 4);
        // At the start of each key-length stride, the previous word is rotated by one byte, put
        // through the S-box, and its first byte XORed with rcon.
        if (i % nk == 0) {
            const uint8_t first = t[0];
            t[0] = static_cast<uint8_t>(sb[t[1]] ^ rcon);
            t[1] = sb[t[2]];
            t[2] = sb[t[3]];
            t[3] = sb[first];
            rcon = XTime(rcon);
        } else if (nk > 6 && i % nk == 4) {
            for (uint8_t& b : t) b = sb[b];
        }
        for (int j = 0; j < 4; ++j) w[4 * i + j] = static_cast<uint8_t>(w[4 * (i - nk) + j] ^ t[j]);
    }
#ifdef VELA_HAVE_AES_NI
    // decKeys_ is filled only here, and only on AES-NI CPUs; the portable decrypt path reads
    // encKeys_ instead.
    if (CpuSupportsAesNi()) InverseKeysNi(encKeys_, rounds_, decKeys_);
#endif
}

void AesCbc::Encrypt(std::span<const uint8_t> iv, std::span<const uint8_t> in, std::span<uint8_t> out) const {
    CheckSizes(iv, in, out);
#ifdef VELA_HAVE_AES_NI
    if (CpuHasAesNi()) {
        CbcEncryptNi(encKeys_, rounds_, iv.data(), in.data(), out.data(), in.size() / 16);
        return;
    }
#endif
    uint8_t chain[16];
    std::memcpy(chain, iv.data(), 16);
    // chain carries the previous ciphertext; the input block is folded into chain before out is
    // written, so out may equal in.
    for (size_t b = 0; b < in.size(); b += 16) {
        for (int i = 0; i < 16; ++i) chain[i] ^= in[b + i];
        EncryptBlockPortable(encKeys_, rounds_, chain);
        std::memcpy(out.data() + b, chain, 16);
    }
}

void AesCbc::Decrypt(std::span<const uint8_t> iv, std::span<const uint8_t> in, std::span<uint8_t> out) const {
    CheckSizes(iv, in, out);
#ifdef VELA_HAVE_AES_NI
    if (CpuHasAesNi()) {
        CbcDecryptNi(decKeys_, rounds_, iv.data(), in.data(), out.data(), in.size() / 16);
        return;
    }
#endif
    uint8_t chain[16], cipher[16], block[16];
    std::memcpy(chain, iv.data(), 16);
    for (size_t b = 0; b < in.size(); b += 16) {
        // The ciphertext is saved before out is written, so in-place decryption still chains on
        // the original ciphertext.
        std::memcpy(cipher, in.data() + b, 16);
        std::memcpy(block, cipher, 16);
        DecryptBlockPortable(encKeys_, rounds_, block);
        for (int i = 0; i < 16; ++i) out[b + i] = static_cast<uint8_t>(block[i] ^ chain[i]);
        std::memcpy(chain, cipher, 16);
    }
}

}  // namespace vela::ua::security
