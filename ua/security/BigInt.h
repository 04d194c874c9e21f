#pragma once
// Unsigned big integers for RSA: 64-bit limbs, least significant first, and Montgomery
// arithmetic modulo an odd number. The private-key path works with fixed operand sizes and
// without branches or table indexes that depend on secret values.
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace vela::ua::security {

using Limbs = std::vector<uint64_t>;

Limbs LimbsFromBytes(std::span<const uint8_t> bigEndian, size_t limbs = 0);  // 0: as many as needed
std::vector<uint8_t> LimbsToBytes(const Limbs& value, size_t length);        // big-endian, fixed length
size_t BitLength(const Limbs& value);
int Compare(const Limbs& a, const Limbs& b);  // same sizes not required
Limbs Multiply(const Limbs& a, const Limbs& b);
Limbs Add(const Limbs& a, const Limbs& b);

// The instructions Montgomery arithmetic may use. Every choice gives the same numbers; the
// choice is there so that tests reach each path on one machine.
enum class MontgomeryUnits {
    kPortable,  // plain C++
    kBest,      // exponentiations on AVX-512 IFMA where the processor has it (moduli up to 2048 bits)
};

// Arithmetic modulo an odd modulus in the Montgomery domain (R = 2^(64 n)).
class Montgomery {
public:
    explicit Montgomery(const Limbs& modulus, MontgomeryUnits units = MontgomeryUnits::kBest);
    size_t Size() const { return n_.size(); }
    const Limbs& Modulus() const { return n_; }
    // Whether Pow runs on the vector unit.
    bool UsesVectorUnit() const { return digits_ != 0; }
    // a * b / R mod n, for a, b < n of Size() limbs.
    Limbs Mul(const Limbs& a, const Limbs& b) const;
    // The same on raw limbs (Size() each); r may be a or b. No allocation.
    void MulInto(uint64_t* r, const uint64_t* a, const uint64_t* b) const;
    // a * a / R mod n; r may be a. No allocation.
    void SqrInto(uint64_t* r, const uint64_t* a) const;
    // Any value below n * R (up to 2 Size() limbs) into the Montgomery domain: x * R mod n.
    Limbs ToMont(const Limbs& x) const;
    Limbs FromMont(const Limbs& x) const;
    // base^exponent mod n (base in normal form, any size below n * R). With constantTime the
    // exponent's bits only decide values, not the sequence of operations or memory accesses.
    Limbs Pow(const Limbs& base, const Limbs& exponent, bool constantTime) const;
    // Two constant-time exponentiations, each modulo its own object, as for the two halves of
    // an RSA private operation; the vector unit interleaves them when the moduli have the same
    // size, which hides most of its latency.
    static std::pair<Limbs, Limbs> PowPair(const Montgomery& first, const Limbs& base1, const Limbs& exponent1,
                                           const Montgomery& second, const Limbs& base2, const Limbs& exponent2);
    // a - b mod n for a, b < n of Size() limbs; the wrap-around is added under a mask.
    Limbs SubMod(const Limbs& a, const Limbs& b) const;
    // a^-1 mod n in normal form, nothing when a shares a factor with n. The running time follows
    // a, so a must not be secret: blind it with a random factor first.
    std::optional<Limbs> InverseVartime(const Limbs& a) const;

private:
    Limbs Reduce(const Limbs& t) const;  // t * R^-1 mod n for t < n * R
    Limbs PowScalar(const Limbs& base, const Limbs& exponent) const;
    // count (1 or 2) exponentiations side by side on the vector unit, each modulo its own
    // object, all with the same digits_: constant-time, or for one public exponent bit by bit.
    static void PowVector(const Montgomery* const mods[], const Limbs* const bases[], const Limbs* const exponents[],
                          Limbs results[], int count, bool publicExponent);

    Limbs n_;
    uint64_t n0inv_;  // -n^-1 mod 2^64
    Limbs r2_;        // R^2 mod n
    // The vector unit's own form: 52-bit digits, 8 to a register, and its Montgomery radix
    // D = 2^(52 digits_), at least 4n so that results below 2n need no final subtraction.
    size_t digits_ = 0;    // 0 when the vector unit is not used
    Limbs vecModulus_;     // n as digits, zero up to whole registers
    Limbs vecToDomain_;    // D^2 R mod n as digits: takes x R^-1 to x D
    uint64_t vecK0_ = 0;  // -n^-1 mod 2^52
};

}  // namespace vela::ua::security
