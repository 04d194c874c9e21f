#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <thread>

#include "HexUtil.h"
#include "base/Exception.h"
#include "ua/security/Random.h"
#include "ua/security/X509.h"

namespace vela::ua::security {
namespace {

Bytes ReadFile(const std::string& name) {
    std::ifstream in(std::string(VELA_KEYS_DIR) + "/" + name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

TEST(Certificates, ThumbprintUriValidityAndKey) {
    const TX509Certificate cert = TX509Certificate::Load(ReadFile("cert2048.der"));
    // the same thumbprint as "openssl x509 -fingerprint -sha1" printed when the file was made
    EXPECT_EQ(cert.ThumbprintHEX(), "E14F28AB5B9BD49F3B04FED9159754EB104F5860");
    EXPECT_EQ(cert.fThumbPrint.size(), 20u);
    EXPECT_EQ(cert.ApplicationUri(), "urn:vela:test:2048");
    EXPECT_EQ(cert.fPublicKey.SizeBits(), 2048u);
    EXPECT_EQ(cert.fPublicKey.SizeBytes(), 256u);
    EXPECT_EQ(cert.fVersion, 2);
    EXPECT_TRUE(cert.isSelfIssued());
    EXPECT_EQ(NameText(cert.fSubject), "CN=Vela Test 2048, O=Vela");
    EXPECT_LT(cert.notBefore, cert.notAfter);
    EXPECT_EQ(DecodeDateTime(cert.notAfter).year, 2036);
    EXPECT_NE(cert.ToString().find("Thumbprint: E14F28AB"), std::string::npos);
}

TEST(Certificates, FarFutureValidityUsesGeneralizedTime) {
    const TX509Certificate cert = TX509Certificate::Load(ReadFile("cert_far.der"));
    EXPECT_GE(DecodeDateTime(cert.notAfter).year, 2050);
    EXPECT_EQ(cert.ApplicationUri(), "");  // no subject alternative name
}

TEST(Certificates, CorruptDataGivesClearErrors) {
    const Bytes good = ReadFile("cert2048.der");
    for (size_t cut : {size_t{0}, size_t{1}, size_t{10}, good.size() / 2, good.size() - 1}) {
        const Bytes truncated(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut));
        try {
            TX509Certificate::Load(truncated);
            FAIL() << cut;
        } catch (const vela::Exception& e) {
            EXPECT_EQ(std::string(e.what()).rfind("Certificate Error: ", 0), 0u) << e.what();
        }
    }
    Bytes flipped = good;
    flipped[0] = 0x31;
    EXPECT_THROW(TX509Certificate::Load(flipped), vela::Exception);
}

TEST(PrivateKeys, Pkcs8AndPkcs1GiveTheSameKey) {
    const TRSAPrivateKey a = LoadPrivateKey(ReadFile("key2048.pem"));
    const TRSAPrivateKey b = LoadPrivateKey(ReadFile("key2048.pkcs1.pem"));
    EXPECT_EQ(a.fModulus, b.fModulus);
    EXPECT_EQ(a.fPrivateExponent, b.fPrivateExponent);
    EXPECT_EQ(a.fCoefficient, b.fCoefficient);
    const TX509Certificate cert = TX509Certificate::Load(ReadFile("cert2048.der"));
    EXPECT_EQ(a.fModulus, cert.fPublicKey.fModulus);
}

TEST(PrivateKeys, PasswordsAndBrokenDataAreRefused) {
    try {
        LoadPrivateKey(ReadFile("key2048.encrypted.pem"), "secret");
        FAIL();
    } catch (const vela::Exception& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Native Security Error: Encrypted Private key with password not supported use openssl "
                                              "EncryptionAlgorithm is: 1.2.840.113549.1.5.13", 0),
                  0u)
            << e.what();
    }
    EXPECT_THROW(LoadPrivateKey(ReadFile("key2048.pem"), "any"), vela::Exception);  // even unencrypted
    try {
        LoadPrivateKey(Text("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"));
        FAIL();
    } catch (const vela::Exception& e) {
        EXPECT_EQ(std::string(e.what()), "Native Security Error: Could not load Private key without password");
    }
}

struct RsaCase {
    int bits;
    TRSAPadding padding;
    THashAlgorithm hash;
};

void PrintTo(const RsaCase& c, std::ostream* os) { *os << c.bits; }

class RsaRoundTrips : public ::testing::TestWithParam<RsaCase> {};

TEST_P(RsaRoundTrips, EncryptDecryptSignVerify) {
    const auto& c = GetParam();
    const TRSAPrivateKey key = LoadPrivateKey(ReadFile("key" + std::to_string(c.bits) + ".pem"));
    const TRSAPublicKey& pub = key;
    if (c.padding != TRSAPadding::rpPSS) {
        const size_t block = RSABlockSize(pub.SizeBytes(), c.padding, c.hash);
        for (size_t length : {size_t{0}, size_t{1}, block}) {
            const Bytes message = RandomBytes(length);
            const Bytes cipher = RsaEncrypt(pub, c.padding, c.hash, message);
            EXPECT_EQ(cipher.size(), pub.SizeBytes());
            const auto plain = RsaDecrypt(key, c.padding, c.hash, cipher);
            ASSERT_TRUE(plain.has_value()) << length;
            EXPECT_EQ(*plain, message);
            Bytes tampered = cipher;
            tampered[tampered.size() / 2] ^= 1;
            EXPECT_FALSE(RsaDecrypt(key, c.padding, c.hash, tampered).has_value());
        }
        EXPECT_THROW(RsaEncrypt(pub, c.padding, c.hash, Bytes(block + 1)), vela::Exception);
    }
    if (c.padding != TRSAPadding::rpOAEP) {
        const Bytes data = Text("the chunk to sign");
        const Bytes signature = RsaSign(key, c.padding, c.hash, data);
        EXPECT_EQ(signature.size(), pub.SizeBytes());
        EXPECT_TRUE(RsaVerify(pub, c.padding, c.hash, data, signature));
        EXPECT_FALSE(RsaVerify(pub, c.padding, c.hash, Text("another chunk"), signature));
        Bytes bad = signature;
        bad[5] ^= 0x40;
        EXPECT_FALSE(RsaVerify(pub, c.padding, c.hash, data, bad));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Keys, RsaRoundTrips,
    ::testing::Values(RsaCase{1024, TRSAPadding::rpPKCS, THashAlgorithm::SHA1}, RsaCase{1024, TRSAPadding::rpOAEP, THashAlgorithm::SHA1},
                      RsaCase{1024, TRSAPadding::rpPSS, THashAlgorithm::SHA256}, RsaCase{2048, TRSAPadding::rpPKCS, THashAlgorithm::SHA256},
                      RsaCase{2048, TRSAPadding::rpOAEP, THashAlgorithm::SHA1}, RsaCase{2048, TRSAPadding::rpOAEP, THashAlgorithm::SHA256},
                      RsaCase{2048, TRSAPadding::rpPSS, THashAlgorithm::SHA256}, RsaCase{4096, TRSAPadding::rpOAEP, THashAlgorithm::SHA256},
                      RsaCase{4096, TRSAPadding::rpPSS, THashAlgorithm::SHA256}, RsaCase{4096, TRSAPadding::rpPKCS, THashAlgorithm::SHA1}),
    [](const auto& p) { return "case" + std::to_string(p.index); });

TEST(Rsa, BlockSizes) {
    EXPECT_EQ(RSABlockSize(256, TRSAPadding::rpOAEP, THashAlgorithm::SHA1), 214u);
    EXPECT_EQ(RSABlockSize(256, TRSAPadding::rpOAEP, THashAlgorithm::SHA256), 190u);
    EXPECT_EQ(RSABlockSize(256, TRSAPadding::rpPKCS, THashAlgorithm::SHA1), 245u);
    EXPECT_EQ(RSABlockSize(256, TRSAPadding::rpPSS, THashAlgorithm::SHA256), 0u);
}

TEST(Rsa, PrivateOperationWithAndWithoutTheCrtAgree) {
    const TRSAPrivateKey key = LoadPrivateKey(ReadFile("key1024.pem"));
    TRSAPrivateKey plain = key;
    plain.fPrime1.clear();
    const Bytes input = RsaPublicOp(key, Bytes(key.SizeBytes() - 1, 0x42));
    const Bytes expected = [&] {
        Bytes b(key.SizeBytes(), 0x42);
        b[0] = 0;
        return b;
    }();
    EXPECT_EQ(RsaPrivateOp(key, input), expected);
    EXPECT_EQ(RsaPrivateOp(plain, input), expected);
}

// Each private operation draws a new blinding factor; whatever it is, the result must not change.
TEST(Rsa, BlindedPrivateOperationIsRightOnEveryRun) {
    for (int bits : {1024, 2048, 4096}) {
        const TRSAPrivateKey key = LoadPrivateKey(ReadFile("key" + std::to_string(bits) + ".pem"));
        TRSAPrivateKey withoutCrt = key;
        withoutCrt.fPrime1.clear();
        const size_t k = key.SizeBytes();
        Bytes one(k, 0), nMinusOne = key.fModulus;
        one.back() = 1;
        nMinusOne.back() -= 1;  // the modulus is odd
        std::vector<Bytes> messages = {Bytes(k, 0), one, nMinusOne};
        for (int run = 0; run < 12; ++run) {
            Bytes m = RandomBytes(k);
            m[0] = 0;
            messages.push_back(m);
        }
        for (const Bytes& m : messages) {
            const Bytes c = RsaPublicOp(key, m);
            EXPECT_EQ(RsaPrivateOp(key, c), m) << bits;
            if (bits < 4096) {
                EXPECT_EQ(RsaPrivateOp(withoutCrt, c), m) << bits;
            }
        }
        // PKCS #1 v1.5 signatures are deterministic, so blinding must leave them byte for byte
        const Bytes data = Text("signed again and again");
        const Bytes first = RsaSign(key, TRSAPadding::rpPKCS, THashAlgorithm::SHA256, data);
        EXPECT_TRUE(RsaVerify(key, TRSAPadding::rpPKCS, THashAlgorithm::SHA256, data, first));
        for (int run = 0; run < 8; ++run)
            EXPECT_EQ(RsaSign(key, TRSAPadding::rpPKCS, THashAlgorithm::SHA256, data), first) << bits;
    }
}

TEST(Rsa, PrivateOperationNeedsThePublicExponent) {
    TRSAPrivateKey key = LoadPrivateKey(ReadFile("key1024.pem"));
    const Bytes c = RsaPublicOp(key, Bytes(key.SizeBytes() - 1, 7));
    key.fpublicExponent.clear();  // nothing to blind with
    EXPECT_THROW(RsaPrivateOp(key, c), vela::Exception);
}

TEST(Rsa, PublicOperationRefusesUnusableKeys) {
    TRSAPublicKey key = LoadPrivateKey(ReadFile("key1024.pem"));
    const Bytes input(key.SizeBytes() - 1, 7);
    key.fpublicExponent = Bytes(1000, 0xFF);
    EXPECT_THROW(RsaPublicOp(key, input), vela::Exception);
    key.fModulus.clear();
    key.fpublicExponent = {1, 0, 1};
    EXPECT_THROW(RsaPublicOp(key, input), vela::Exception);
}

TEST(Rsa, KeyProblems) {
    TRSAPublicKey key = LoadPrivateKey(ReadFile("key2048.pem"));
    EXPECT_EQ(RsaPublicKeyProblem(key), "");
    EXPECT_EQ(RsaPublicKeyProblem(key, {1024, 2048}), "");
    EXPECT_EQ(RsaPublicKeyProblem(key, {3072, 4096}), "a 2048-bit RSA key; 3072 to 4096 bits are allowed");
    key.fpublicExponent = {3};
    EXPECT_EQ(RsaPublicKeyProblem(key), "");
    key.fpublicExponent = {0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(RsaPublicKeyProblem(key), "");
    key.fpublicExponent = {1, 0, 0, 0, 1};
    EXPECT_EQ(RsaPublicKeyProblem(key), "an RSA public exponent above 2^32 (33 bits)");
    key.fpublicExponent = {0, 0, 1};
    EXPECT_EQ(RsaPublicKeyProblem(key), "the RSA public exponent 1");
    key.fpublicExponent = {0};
    EXPECT_EQ(RsaPublicKeyProblem(key), "an empty RSA public exponent");
    key.fModulus = {0, 0};
    EXPECT_EQ(RsaPublicKeyProblem(key), "an empty RSA modulus");
}

TEST(BigNumbers, InverseModN) {
    const TRSAPrivateKey key = LoadPrivateKey(ReadFile("key2048.pem"));
    const Montgomery modN(LimbsFromBytes(key.fModulus));
    Limbs one(modN.Size(), 0);
    one[0] = 1;
    for (int run = 0; run < 20; ++run) {
        Bytes raw = RandomBytes(key.SizeBytes());
        raw[0] = static_cast<uint8_t>(run);  // below n; run 0 tries a tiny value
        if (run == 0) {
            std::fill(raw.begin(), raw.end(), 0);
            raw.back() = 2;
        }
        const Limbs a = LimbsFromBytes(raw, modN.Size());
        const auto inverse = modN.InverseVartime(a);
        ASSERT_TRUE(inverse.has_value()) << run;
        EXPECT_EQ(modN.Mul(modN.ToMont(a), *inverse), one) << run;
    }
    EXPECT_FALSE(modN.InverseVartime(Limbs(modN.Size(), 0)).has_value());
    EXPECT_FALSE(modN.InverseVartime(LimbsFromBytes(key.fPrime1, modN.Size())).has_value());
    EXPECT_FALSE(modN.InverseVartime(modN.Modulus()).has_value());
    EXPECT_EQ(*modN.InverseVartime(one), one);
}

TEST(BigNumbers, SubtractionModNWrapsWithoutBranches) {
    const Montgomery mod(Limbs{101});
    EXPECT_EQ(mod.SubMod({7}, {3}), Limbs{4});
    EXPECT_EQ(mod.SubMod({3}, {7}), Limbs{97});
    EXPECT_EQ(mod.SubMod({0}, {100}), Limbs{1});
    EXPECT_EQ(mod.SubMod({5}, {5}), Limbs{0});
}

// Reference arithmetic for the tests below: bit by bit, sharing nothing with the Montgomery code.

// x mod n by shifting x in one bit at a time and subtracting n whenever the remainder reaches it
Limbs ModReference(const Limbs& x, const Limbs& n) {
    Limbs r(n.size() + 1, 0);
    Limbs wideN = n;
    wideN.push_back(0);
    for (size_t bit = BitLength(x); bit-- > 0;) {
        for (size_t i = r.size(); i-- > 1;) r[i] = (r[i] << 1) | (r[i - 1] >> 63);
        r[0] = (r[0] << 1) | ((x[bit / 64] >> (bit % 64)) & 1);
        if (Compare(r, wideN) >= 0) {
            uint64_t borrow = 0;
            for (size_t i = 0; i < r.size(); ++i) {
                const uint64_t d = r[i] - wideN[i] - borrow;
                borrow = (r[i] < wideN[i] || (r[i] == wideN[i] && borrow)) ? 1 : 0;
                r[i] = d;
            }
        }
    }
    r.resize(n.size());
    return r;
}

Limbs PowReference(const Limbs& base, const Limbs& exponent, const Limbs& n) {
    Limbs r(n.size(), 0), b = ModReference(base, n);
    r[0] = 1;
    for (size_t bit = BitLength(exponent); bit-- > 0;) {
        r = ModReference(Multiply(r, r), n);
        if ((exponent[bit / 64] >> (bit % 64)) & 1) r = ModReference(Multiply(r, b), n);
    }
    return r;
}

Limbs RandomLimbs(size_t count) {
    const Bytes raw = RandomBytes(8 * count);
    return LimbsFromBytes(raw, count);
}

// Odd moduli of the given size: random, all ones (R - 1, where the reductions carry the most)
// and one with a top limb of 1, barely longer than a limb less (a short one for a single limb).
std::vector<Limbs> TestModuli(size_t limbs) {
    Limbs random = RandomLimbs(limbs), ones(limbs, ~uint64_t{0}), low = RandomLimbs(limbs);
    random[0] |= 1;
    random.back() |= uint64_t{1} << 63;
    if (limbs > 1) low.back() = 1;
    else low[0] = (low[0] >> 40) | (uint64_t{1} << 23);
    low[0] |= 1;
    return {random, ones, low};
}

Limbs MinusOne(const Limbs& n) {
    Limbs r = n;
    r[0] -= 1;  // n is odd
    return r;
}

const MontgomeryUnits kAllUnits[] = {MontgomeryUnits::kPortable, MontgomeryUnits::kBest};

TEST(BigNumbers, MultiplicationAndSquaringAgainstReference) {
    for (size_t limbs : {1, 2, 3, 5, 8, 15, 16, 17, 24, 31, 32, 33, 64}) {
        Limbs r(limbs + 1, 0);  // R, to take the Montgomery factor back out in the reference
        r.back() = 1;
        for (const Limbs& n : TestModuli(limbs)) {
            const Montgomery mod(n, MontgomeryUnits::kPortable);
            std::vector<Limbs> values = {Limbs(limbs, 0), MinusOne(n), Limbs(limbs, 0)};
            values[2][0] = 1;
            for (int run = 0; run < 4; ++run) values.push_back(ModReference(RandomLimbs(limbs), n));
            Limbs mostlyOnes(limbs, ~uint64_t{0});  // long carry runs through the doubled cross products
            mostlyOnes.back() = n.back() - 1;
            if (n.back() > 1) values.push_back(mostlyOnes);
            for (size_t i = 0; i < values.size(); ++i) {
                const Limbs& a = values[i];
                const Limbs& b = values[(i + 3) % values.size()];
                Limbs square(limbs), product(limbs), inPlace = a;
                mod.SqrInto(square.data(), a.data());
                mod.MulInto(product.data(), a.data(), b.data());
                mod.SqrInto(inPlace.data(), inPlace.data());
                EXPECT_LT(Compare(square, n), 0) << limbs << " limbs, value " << i;
                EXPECT_LT(Compare(product, n), 0) << limbs << " limbs, value " << i;
                EXPECT_EQ(ModReference(Multiply(square, r), n), ModReference(Multiply(a, a), n))
                    << limbs << " limbs, value " << i;
                EXPECT_EQ(ModReference(Multiply(product, r), n), ModReference(Multiply(a, b), n))
                    << limbs << " limbs, value " << i;
                EXPECT_EQ(inPlace, square) << limbs << " limbs, value " << i;
                EXPECT_EQ(mod.FromMont(mod.ToMont(a)), a) << limbs << " limbs, value " << i;
            }
        }
    }
}

// Exponents that stress the fixed windows: nothing, single bits, windows of all zeros and of
// all ones, a top window that is partly past the end, and random ones of every length.
std::vector<Limbs> TestExponents(size_t limbs) {
    std::vector<Limbs> exponents = {Limbs{0}, Limbs{1}, Limbs{2}, Limbs(limbs, ~uint64_t{0}), Limbs(limbs, 0),
                                    Limbs(limbs, 0x07C1F07C1F07C1F0), Limbs(limbs, 0xF83E0F83E0F83E0F)};
    exponents[4].back() = uint64_t{1} << 63;  // one bit on top of all-zero windows
    exponents[4][0] = 1;
    exponents.push_back(RandomLimbs(limbs));
    exponents.push_back(RandomLimbs(1));
    return exponents;
}

// base^e by plain left-to-right square and multiply on the (separately checked) multiplication
Limbs PowByMultiplication(const Montgomery& mod, const Limbs& base, const Limbs& exponent) {
    Limbs one(mod.Size(), 0);
    one[0] = 1;
    Limbs r = mod.ToMont(one);
    const Limbs b = mod.ToMont(base);
    for (size_t bit = BitLength(exponent); bit-- > 0;) {
        r = mod.Mul(r, r);
        if ((exponent[bit / 64] >> (bit % 64)) & 1) r = mod.Mul(r, b);
    }
    return mod.FromMont(r);
}

TEST(BigNumbers, PowerAgainstReference) {
    for (size_t limbs : {1, 2, 3, 4}) {
        for (const Limbs& n : TestModuli(limbs)) {
            for (MontgomeryUnits units : kAllUnits) {
                const Montgomery mod(n, units);
                for (const Limbs& base : {Limbs{0}, Limbs{1}, MinusOne(n), RandomLimbs(limbs), RandomLimbs(2 * limbs)}) {
                    for (const Limbs& exponent : TestExponents(limbs)) {
                        const Limbs expected = PowReference(base, exponent, n);
                        EXPECT_EQ(mod.Pow(base, exponent, true), expected) << limbs << " limbs";
                        EXPECT_EQ(mod.Pow(base, exponent, false), expected) << limbs << " limbs";
                    }
                }
            }
        }
    }
}

TEST(BigNumbers, PowerOfEverySizeAgainstSquareAndMultiply) {
    for (size_t limbs : {5, 8, 16, 17, 24, 32, 33}) {
        const std::vector<Limbs> moduli = TestModuli(limbs);
        for (size_t shape = 0; shape < (limbs <= 16 ? moduli.size() : 1); ++shape) {
            const Limbs& n = moduli[shape];
            const Montgomery reference(n, MontgomeryUnits::kPortable), best(n, MontgomeryUnits::kBest);
            // the base as given may be anything below n R
            std::vector<Limbs> bases = {MinusOne(n), RandomLimbs(2 * limbs), Limbs{0}, Limbs{1}, RandomLimbs(limbs)};
            std::vector<Limbs> exponents = TestExponents(limbs);
            if (limbs > 16) {  // the small cases are covered; the reference takes its time
                bases.resize(2);
                exponents.erase(exponents.begin() + 1, exponents.begin() + 3);
            }
            for (const Limbs& exponent : exponents) {
                for (const Limbs& base : bases) {
                    const Limbs expected = PowByMultiplication(reference, ModReference(base, n), exponent);
                    EXPECT_EQ(reference.Pow(base, exponent, true), expected) << limbs << " limbs, shape " << shape;
                    EXPECT_EQ(best.Pow(base, exponent, true), expected)
                        << limbs << " limbs, shape " << shape << ", vector " << best.UsesVectorUnit();
                    EXPECT_EQ(best.Pow(base, exponent, false), expected) << limbs << " limbs, shape " << shape;
                }
            }
        }
    }
}

TEST(BigNumbers, PowerPairMatchesSinglePowers) {
    for (int bits : {1024, 2048, 4096}) {
        const TRSAPrivateKey key = LoadPrivateKey(ReadFile("key" + std::to_string(bits) + ".pem"));
        const Limbs p = LimbsFromBytes(key.fPrime1), q = LimbsFromBytes(key.fPrime2), n = LimbsFromBytes(key.fModulus);
        const Montgomery modP(p), modQ(q), modN(n), portableP(p, MontgomeryUnits::kPortable),
            portableQ(q, MontgomeryUnits::kPortable);
        for (int run = 0; run < 4; ++run) {
            const Limbs x = ModReference(RandomLimbs(n.size()), n);
            const Limbs dP = run == 0 ? Limbs(p.size(), ~uint64_t{0}) : LimbsFromBytes(key.fExponent1, p.size());
            const Limbs dQ = run == 1 ? Limbs(q.size(), 0) : LimbsFromBytes(key.fExponent2, q.size());
            const auto [m1, m2] = Montgomery::PowPair(modP, x, dP, modQ, x, dQ);
            EXPECT_EQ(m1, portableP.Pow(x, dP, true)) << bits;
            EXPECT_EQ(m2, portableQ.Pow(x, dQ, true)) << bits;
            // moduli of different sizes go one after the other
            const auto [r1, r2] = Montgomery::PowPair(modP, x, dP, modN, x, dQ);
            EXPECT_EQ(r1, m1) << bits;
            EXPECT_EQ(r2, modN.Pow(x, dQ, false)) << bits;
        }
    }
    EXPECT_FALSE(Montgomery(Limbs{101}, MontgomeryUnits::kPortable).UsesVectorUnit());
}

// Every private operation squares the key's blinding pair for the next one and draws a fresh
// pair now and then; across many operations, and from two threads at once, every result must
// stay right.
TEST(Rsa, BlindingPairStaysRightAcrossManyOperations) {
    const TRSAPrivateKey key = LoadPrivateKey(ReadFile("key1024.pem"));
    for (int run = 0; run < 100; ++run) {
        Bytes m = RandomBytes(key.SizeBytes());
        m[0] = 0;
        ASSERT_EQ(RsaPrivateOp(key, RsaPublicOp(key, m)), m) << run;
    }
}

TEST(Rsa, BlindingPairSharedByTwoThreads) {
    for (int bits : {1024, 2048}) {
        const TRSAPrivateKey key = LoadPrivateKey(ReadFile("key" + std::to_string(bits) + ".pem"));
        std::vector<std::vector<std::pair<Bytes, Bytes>>> work(2);  // (plain, cipher)
        for (auto& list : work) {
            for (int run = 0; run < 80; ++run) {
                Bytes m = RandomBytes(key.SizeBytes());
                m[0] = 0;
                list.emplace_back(m, RsaPublicOp(key, m));
            }
        }
        int wrong[2] = {0, 0};
        auto worker = [&](int index) {
            for (const auto& [m, c] : work[static_cast<size_t>(index)])
                if (RsaPrivateOp(key, c) != m) ++wrong[index];
        };
        std::thread other(worker, 1);
        worker(0);
        other.join();
        EXPECT_EQ(wrong[0], 0) << bits;
        EXPECT_EQ(wrong[1], 0) << bits;
    }
}

// The worked-out state belongs to the numbers, not to the object that holds them.
TEST(Rsa, ChangedKeyNumbersAreNoticed) {
    const TRSAPrivateKey small = LoadPrivateKey(ReadFile("key1024.pem")), large = LoadPrivateKey(ReadFile("key2048.pem"));
    const auto roundTrip = [](const TRSAPrivateKey& key) {
        Bytes m = RandomBytes(key.SizeBytes());
        m[0] = 0;
        return RsaPrivateOp(key, RsaPublicOp(key, m)) == m;
    };
    TRSAPrivateKey key = small;
    EXPECT_TRUE(roundTrip(key));
    key = large;
    EXPECT_TRUE(roundTrip(key));
    key.fModulus = small.fModulus;  // field by field, in place
    key.fpublicExponent = small.fpublicExponent;
    key.fPrivateExponent = small.fPrivateExponent;
    key.fPrime1 = small.fPrime1;
    key.fPrime2 = small.fPrime2;
    key.fExponent1 = small.fExponent1;
    key.fExponent2 = small.fExponent2;
    key.fCoefficient = small.fCoefficient;
    EXPECT_TRUE(roundTrip(key));
    key.fPrime1.clear();  // down to d alone
    EXPECT_TRUE(roundTrip(key));
    const TRSAPrivateKey copy = key;
    EXPECT_TRUE(roundTrip(copy));
}

// A CRT half gone wrong (a fault, or numbers that do not belong together) would make the
// result give away a factor of n: such a result is never released, the operation falls back
// to d.
TEST(Rsa, WrongCrtHalfNeverLeavesTheOperation) {
    const TRSAPrivateKey good = LoadPrivateKey(ReadFile("key2048.pem"));
    Bytes m = RandomBytes(good.SizeBytes());
    m[0] = 0;
    const Bytes c = RsaPublicOp(good, m);
    for (int field = 0; field < 3; ++field) {
        TRSAPrivateKey key = good;
        Bytes& number = field == 0 ? key.fExponent1 : field == 1 ? key.fExponent2 : key.fCoefficient;
        number.back() ^= 0x10;
        EXPECT_EQ(RsaPrivateOp(key, c), m) << field;
        EXPECT_EQ(RsaPrivateOp(key, c), m) << field;
    }
}

}  // namespace
}  // namespace vela::ua::security

#include "ua/security/KeySources.h"

namespace vela::ua::security {
namespace {

TEST(KeySources, HandlerThenResourcesThenKeyPair) {
    TuaKeypair pair;
    EXPECT_TRUE(pair.IsEmpty());
    try {
        FindClientKeyMaterial(nullptr, pair);
        FAIL();
    } catch (const vela::Exception& e) {
        EXPECT_EQ(std::string(e.what()), "OPC UA security: public or private key not defined");
    }
    // a base name gives the key from ".pem" and the certificate from ".der"
    const std::string base = testing::TempDir() + "client";
    const Bytes pem = ReadFile("key2048.pem");
    std::ofstream(base + ".pem", std::ios::binary) << std::string(pem.begin(), pem.end());
    const Bytes der = ReadFile("cert2048.der");
    std::ofstream(base + ".der", std::ios::binary).write(reinterpret_cast<const char*>(der.data()), static_cast<std::streamsize>(der.size()));
    pair.LoadCertificateFromFile(base + ".cfg");
    EXPECT_FALSE(pair.IsEmpty());
    EXPECT_EQ(pair.fPublicKey, der);
    EXPECT_EQ(FindClientKeyMaterial(nullptr, pair).certificate, der);
    const ClientKeyMaterial fromHandler{Bytes{1}, Bytes{2}};
    EXPECT_EQ(FindClientKeyMaterial([&] { return std::optional<ClientKeyMaterial>(fromHandler); }, pair).certificate, Bytes{2});
    EXPECT_EQ(FindClientKeyMaterial([] { return std::optional<ClientKeyMaterial>(); }, pair).certificate, der);
}

TEST(KeySources, ResourcesAndFiles) {
    try {
        LoadIdentityFile("RES:\\MyKey");
        FAIL();
    } catch (const vela::Exception& e) {
        EXPECT_EQ(std::string(e.what()), "Resource file not found: RES:\\MyKey");
    }
    EXPECT_EQ(LoadIdentityFile(std::string(VELA_KEYS_DIR) + "/cert2048.der"), ReadFile("cert2048.der"));
    EXPECT_THROW(LoadIdentityFile(std::string(VELA_KEYS_DIR) + "/missing.der"), vela::Exception);
}

}  // namespace
}  // namespace vela::ua::security

namespace vela::ua::security {
namespace {

// Made by node-opcua's PKI (tools/ua-peer/make-pki-certificate.js).
TEST(Certificates, NodeOpcuaPkiCertificate) {
    const TX509Certificate cert = TX509Certificate::Load(ReadFile("pki_cert.der"));
    EXPECT_EQ(cert.ThumbprintHEX(), "C142E4A17C0083FD5F03FEE043512CF9EBF631B8");
    EXPECT_EQ(cert.ApplicationUri(), "urn:vela:pki:test");
    EXPECT_EQ(cert.fPublicKey.SizeBits(), 2048u);
    EXPECT_EQ(DecodeDateTime(cert.notBefore), (DateTimeParts{2025, 1, 1, 0, 0, 0, 0}));
    EXPECT_EQ(DecodeDateTime(cert.notAfter), (DateTimeParts{2034, 12, 30, 0, 0, 0, 0}));
    const TRSAPrivateKey key = LoadPrivateKey(ReadFile("pki_key.pem"));
    EXPECT_EQ(key.fModulus, cert.fPublicKey.fModulus);
    const Bytes data = Text("signed by a node-opcua key");
    EXPECT_TRUE(RsaVerify(cert.fPublicKey, TRSAPadding::rpPSS, THashAlgorithm::SHA256, data,
                          RsaSign(key, TRSAPadding::rpPSS, THashAlgorithm::SHA256, data)));
}

}  // namespace
}  // namespace vela::ua::security

#include "ua/security/SecurityBackend.h"

namespace vela::ua::security {
namespace {

TEST(Backends, SelectingOneThatIsNotBuiltFailsClearly) {
    EXPECT_TRUE(IsSecurityBackendAvailable(TuaSecurityLib::uaSNative));
    EXPECT_EQ(CreateSecurityBackend(TuaSecurityLib::uaSNative)->Library(), TuaSecurityLib::uaSNative);
#ifndef VELA_HAVE_OPENSSL
    EXPECT_FALSE(IsSecurityBackendAvailable(TuaSecurityLib::uaSOpenSSL));
    try {
        CreateSecurityBackend(TuaSecurityLib::uaSOpenSSL);
        FAIL();
    } catch (const vela::Exception& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Could not load OpenSSL : ", 0), 0u);
    }
#else
    EXPECT_EQ(CreateSecurityBackend(TuaSecurityLib::uaSOpenSSL)->Library(), TuaSecurityLib::uaSOpenSSL);
#endif
}

}  // namespace
}  // namespace vela::ua::security
