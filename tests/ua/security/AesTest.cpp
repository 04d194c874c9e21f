#include <gtest/gtest.h>

#include <string>

#include "HexUtil.h"
#include "ua/security/Aes.h"
#include "ua/security/Random.h"

namespace vela::ua::security {
namespace {

// Leaves the AES instructions allowed again whatever a test does, so later tests see the default.
struct PathChoice {
    explicit PathChoice(bool extensions) { UseAesExtensions(extensions); }
    ~PathChoice() { UseAesExtensions(true); }
    PathChoice(const PathChoice&) = delete;
    PathChoice& operator=(const PathChoice&) = delete;
};

class AesPaths : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(Aes, AesPaths, ::testing::Values(true, false),
                         [](const auto& p) { return p.param ? "extensions" : "portable"; });

const Bytes kZeroIv(16, 0);

TEST_P(AesPaths, Fips197SingleBlocks) {
    const PathChoice path(GetParam());
    struct Case {
        const char* key;
        const char* plain;
        const char* cipher;
    };
    // with a zero IV one CBC block is the bare cipher
    for (const Case& c : {Case{"2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734",
                               "3925841d02dc09fbdc118597196a0b32"},
                          Case{"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
                               "69c4e0d86a7b0430d8cdb78070b4c55a"},
                          Case{"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
                               "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"}}) {
        SCOPED_TRACE(c.key);
        const AesCbc aes(Hex(c.key));
        Bytes out(16);
        aes.Encrypt(kZeroIv, Hex(c.plain), out);
        EXPECT_EQ(out, Hex(c.cipher));
        aes.Decrypt(kZeroIv, Hex(c.cipher), out);
        EXPECT_EQ(out, Hex(c.plain));
    }
}

TEST_P(AesPaths, Sp80038aCbcBothWays) {
    const PathChoice path(GetParam());
    const Bytes iv = Hex("000102030405060708090a0b0c0d0e0f");
    const Bytes plain = Hex("6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
                            "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710");
    struct Case {
        const char* key;
        const char* cipher;
    };
    for (const Case& c : {Case{"2b7e151628aed2a6abf7158809cf4f3c",
                               "7649abac8119b246cee98e9b12e9197d 5086cb9b507219ee95db113a917678b2"
                               "73bed6b8e3c1743b7116e69e22229516 3ff1caa1681fac09120eca307586e1a7"},
                          Case{"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
                               "f58c4c04d6e5f1ba779eabfb5f7bfbd6 9cfc4e967edb808d679f777bc6702c7d"
                               "39f23369a9d9bacfa530e26304231461 b2eb05e2c39be9fcda6c19078c6a9d1b"}}) {
        SCOPED_TRACE(c.key);
        const AesCbc aes(Hex(c.key));
        const Bytes cipher = Hex(c.cipher);
        Bytes out(plain.size());
        aes.Encrypt(iv, plain, out);
        EXPECT_EQ(out, cipher);
        aes.Decrypt(iv, cipher, out);
        EXPECT_EQ(out, plain);

        Bytes buffer = plain;
        aes.Encrypt(iv, buffer, buffer);
        EXPECT_EQ(buffer, cipher);
        aes.Decrypt(iv, buffer, buffer);
        EXPECT_EQ(buffer, plain);

        // a run taken up mid-stream chains from the cipher block before it
        const std::span<const uint8_t> rest(cipher.data() + 16, 48);
        Bytes tail(48);
        aes.Decrypt(std::span<const uint8_t>(cipher.data(), 16), rest, tail);
        EXPECT_EQ(tail, Bytes(plain.begin() + 16, plain.end()));
    }
}

// One block per call never reaches the interleaved code, so it is the reference for whole runs.
Bytes EncryptBlockByBlock(const AesCbc& aes, const Bytes& iv, const Bytes& plain) {
    Bytes out(plain.size()), chain = iv;
    for (size_t b = 0; b < plain.size(); b += 16) {
        aes.Encrypt(chain, std::span<const uint8_t>(plain.data() + b, 16), std::span<uint8_t>(out.data() + b, 16));
        chain.assign(out.begin() + static_cast<std::ptrdiff_t>(b), out.begin() + static_cast<std::ptrdiff_t>(b + 16));
    }
    return out;
}

Bytes DecryptBlockByBlock(const AesCbc& aes, const Bytes& iv, const Bytes& cipher) {
    Bytes out(cipher.size()), chain = iv;
    for (size_t b = 0; b < cipher.size(); b += 16) {
        aes.Decrypt(chain, std::span<const uint8_t>(cipher.data() + b, 16), std::span<uint8_t>(out.data() + b, 16));
        chain.assign(cipher.begin() + static_cast<std::ptrdiff_t>(b), cipher.begin() + static_cast<std::ptrdiff_t>(b + 16));
    }
    return out;
}

// Every count up to three of the widest groups, so each group size and each tail after them runs,
// on both paths, in place and not, at odd addresses too; the two paths must agree throughout.
TEST(AesCbcLengths, EveryTailOnBothPaths) {
    for (size_t keySize : {16u, 32u}) {
        const AesCbc aes(RandomBytes(keySize));
        const Bytes iv = RandomBytes(16);
        for (size_t blocks = 0; blocks <= 48; ++blocks) {
            SCOPED_TRACE("key " + std::to_string(keySize) + " bytes, " + std::to_string(blocks) + " blocks");
            const Bytes plain = RandomBytes(16 * blocks);
            Bytes reference;
            {
                const PathChoice path(false);
                reference = EncryptBlockByBlock(aes, iv, plain);
            }
            for (bool extensions : {true, false}) {
                SCOPED_TRACE(extensions ? "extensions" : "portable");
                const PathChoice path(extensions);
                EXPECT_EQ(EncryptBlockByBlock(aes, iv, plain), reference);
                EXPECT_EQ(DecryptBlockByBlock(aes, iv, reference), plain);

                Bytes cipher(plain.size() + 16, 0xa5);  // the spare block must stay untouched
                aes.Encrypt(iv, plain, cipher);
                EXPECT_EQ(Bytes(cipher.begin(), cipher.begin() + static_cast<std::ptrdiff_t>(plain.size())), reference);
                EXPECT_EQ(Bytes(cipher.end() - 16, cipher.end()), Bytes(16, 0xa5));

                Bytes out(plain.size() + 16, 0x5a);
                aes.Decrypt(iv, reference, out);
                EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(plain.size())), plain);
                EXPECT_EQ(Bytes(out.end() - 16, out.end()), Bytes(16, 0x5a));

                Bytes inPlace = reference;
                aes.Decrypt(iv, inPlace, inPlace);
                EXPECT_EQ(inPlace, plain);
                aes.Encrypt(iv, inPlace, inPlace);
                EXPECT_EQ(inPlace, reference);

                // unaligned input and output, and in place at an unaligned address
                Bytes oddIn(plain.size() + 1), oddOut(plain.size() + 3);
                std::copy(reference.begin(), reference.end(), oddIn.begin() + 1);
                const std::span<const uint8_t> in(oddIn.data() + 1, plain.size());
                aes.Decrypt(iv, in, std::span<uint8_t>(oddOut.data() + 3, plain.size()));
                EXPECT_EQ(Bytes(oddOut.begin() + 3, oddOut.end()), plain);
                EXPECT_EQ(Bytes(in.begin(), in.end()), reference);  // out of place leaves the input alone
                const std::span<uint8_t> odd(oddIn.data() + 1, plain.size());
                aes.Decrypt(iv, odd, odd);
                EXPECT_EQ(Bytes(odd.begin(), odd.end()), plain);
            }
        }
    }
}

// Decryption that is split anywhere and resumed from the last cipher block gives the same text.
TEST_P(AesPaths, SplitRunsResume) {
    const PathChoice path(GetParam());
    const AesCbc aes(RandomBytes(32));
    const Bytes iv = RandomBytes(16), plain = RandomBytes(16 * 40);
    Bytes cipher(plain.size());
    aes.Encrypt(iv, plain, cipher);
    for (size_t split = 0; split <= 40; split += 3) {
        SCOPED_TRACE(split);
        const size_t cut = 16 * split;
        Bytes out(plain.size());
        aes.Decrypt(iv, std::span<const uint8_t>(cipher.data(), cut), std::span<uint8_t>(out.data(), cut));
        const std::span<const uint8_t> resume = split == 0 ? std::span<const uint8_t>(iv)
                                                           : std::span<const uint8_t>(cipher.data() + cut - 16, 16);
        aes.Decrypt(resume, std::span<const uint8_t>(cipher.data() + cut, plain.size() - cut),
                    std::span<uint8_t>(out.data() + cut, plain.size() - cut));
        EXPECT_EQ(out, plain);
    }
}

}  // namespace
}  // namespace vela::ua::security
