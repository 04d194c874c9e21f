// The built-in crypto back-end against OpenSSL's, side by side.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>

#include "ua/security/BigInt.h"
#include "ua/security/Hmac.h"
#include "ua/security/Random.h"
#include "ua/security/SecurityBackend.h"
#include "ua/security/X509.h"

namespace {

using namespace vela::ua::security;

// Reads a whole key file from VELA_KEYS_DIR; a file that cannot be opened yields empty bytes.
Bytes ReadFile(const std::string& name) {
    std::ifstream in(std::string(VELA_KEYS_DIR) + "/" + name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Loads both halves of a key pair of the given size into one back-end. The certificate goes in as
// the remote key and the private key with an empty password, so each RSA case below can sign,
// verify, encrypt or decrypt with it.
std::unique_ptr<uaMessageSecurityImpl> Loaded(TuaSecurityLib lib, int bits) {
    auto b = CreateSecurityBackend(lib);
    const Bytes cert = ReadFile("cert" + std::to_string(bits) + ".der");
    b->Asym().LoadPublicCertificate(cert, TCertificateUsage::cuUseRemoteKey);
    b->Asym().LoadPrivateKey(ReadFile("key" + std::to_string(bits) + ".pem"), "");
    return b;
}

// All setup stays outside the loop, so each iteration times only one SHA-256 signature over the
// same 1 KiB.
void RsaSign(benchmark::State& state, TuaSecurityLib lib, int bits) {
    auto b = Loaded(lib, bits);
    const Bytes data = RandomBytes(1024);
    for (auto _ : state) benchmark::DoNotOptimize(b->Asym().Sign_Rsa(TRSAPadding::rpPKCS, THashAlgorithm::SHA256, data));
}

void RsaDecrypt(benchmark::State& state, TuaSecurityLib lib, int bits) {
    auto b = Loaded(lib, bits);
    // k is the modulus length in bytes (2048 bits gives 256), and block is what one OAEP block
    // with SHA-1 carries for that modulus.
    const size_t k = static_cast<size_t>(bits / 8), block = RSABlockSize(k, TRSAPadding::rpOAEP, THashAlgorithm::SHA1);
    b->Asym().initRSAEncrypt(TCertificateUsage::cuUseRemoteKey, TRSAPadding::rpOAEP, THashAlgorithm::SHA1);
    b->Asym().initRSADecrypt(TCertificateUsage::cuUseLocalKey, TRSAPadding::rpOAEP, THashAlgorithm::SHA1);
    // The ciphertext is made once with the certificate's key, so the loop times decryption with
    // the private key alone.
    const Bytes cipher = b->Asym().EncryptRsa(RandomBytes(block), block, k);
    for (auto _ : state) benchmark::DoNotOptimize(b->Asym().DecryptRsa(cipher, block, k));
}

void RsaVerify(benchmark::State& state, TuaSecurityLib lib, int bits) {
    auto b = Loaded(lib, bits);
    const Bytes data = RandomBytes(1024);
    // The signature is made once before the loop, so only verification is timed.
    const Bytes signature = b->Asym().Sign_Rsa(TRSAPadding::rpPKCS, THashAlgorithm::SHA256, data);
    for (auto _ : state) benchmark::DoNotOptimize(b->Asym().Verify_Rsa(TRSAPadding::rpPKCS, THashAlgorithm::SHA256, data, signature));
}

void RsaEncrypt(benchmark::State& state, TuaSecurityLib lib, int bits) {
    auto b = Loaded(lib, bits);
    const size_t k = static_cast<size_t>(bits / 8), block = RSABlockSize(k, TRSAPadding::rpOAEP, THashAlgorithm::SHA1);
    b->Asym().initRSAEncrypt(TCertificateUsage::cuUseRemoteKey, TRSAPadding::rpOAEP, THashAlgorithm::SHA1);
    // The plaintext is exactly one full block, made once.
    const Bytes plain = RandomBytes(block);
    for (auto _ : state) benchmark::DoNotOptimize(b->Asym().EncryptRsa(plain, block, k));
}

// The two exponentiations of one private operation alone, on each path the arithmetic has:
// the portable one is what machines without the vector unit (and Windows builds) get.
void RsaCrtHalves(benchmark::State& state, MontgomeryUnits units, int bits) {
    // Parses the key directly, without a back-end, so the modular arithmetic on its CRT parts runs
    // alone.
    const TRSAPrivateKey key = LoadPrivateKey(ReadFile("key" + std::to_string(bits) + ".pem"));
    const Limbs p = LimbsFromBytes(key.fPrime1), q = LimbsFromBytes(key.fPrime2);
    const Montgomery modP(p, units), modQ(q, units);
    // Each exponent is read at the limb count of its own modulus.
    const Limbs dP = LimbsFromBytes(key.fExponent1, modP.Size()), dQ = LimbsFromBytes(key.fExponent2, modQ.Size());
    // One fixed random input, one byte shorter than the whole modulus, serves both halves.
    const Limbs x = LimbsFromBytes(RandomBytes(key.SizeBytes() - 1));
    for (auto _ : state) benchmark::DoNotOptimize(Montgomery::PowPair(modP, x, dP, modQ, x, dQ));
    // The label records which arithmetic the Montgomery object chose, so a kBest result shows the
    // path it really ran.
    state.SetLabel(modP.UsesVectorUnit() ? "vector unit" : "scalar");
}

// Both directions use the same key and IV. Each iteration runs 64 KiB through one of them into the
// same output buffer.
void Aes256Cbc64k(benchmark::State& state, TuaSecurityLib lib, bool encrypt) {
    auto b = CreateSecurityBackend(lib);
    const Bytes key = RandomBytes(32), iv = RandomBytes(16), in = RandomBytes(65536);
    Bytes out(in.size());
    b->Sym().InitEncryptSymm(TSymmAlgorithm::saAES256, key, iv);
    b->Sym().InitDecryptSymm(TSymmAlgorithm::saAES256, key, iv);
    for (auto _ : state) {
        if (encrypt) b->Sym().encryptSymm(in, out);
        else b->Sym().DecryptSymm(in, out);
        benchmark::DoNotOptimize(out.data());
    }
    // Throughput is iterations times 64 KiB.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void HmacSha256Chunk(benchmark::State& state, TuaSecurityLib lib) {
    auto b = CreateSecurityBackend(lib);
    // HMAC-SHA256 over one 8 KiB chunk per iteration, with a fixed 32-byte key.
    const Bytes key = RandomBytes(32), chunk = RandomBytes(8192);
    b->Sym().InitSymmetricSign(THashAlgorithm::SHA256, key);
    for (auto _ : state) benchmark::DoNotOptimize(b->Sym().SymmetricSign(chunk));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunk.size()));
}

void Sha256_64k(benchmark::State& state) {
    const Bytes data = RandomBytes(65536);
    // The built-in SHA-256 alone, with no back-end object around it.
    for (auto _ : state) benchmark::DoNotOptimize(Sha256::Digest(data));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

#ifdef VELA_HAVE_OPENSSL
}  // namespace
#include <openssl/evp.h>
namespace {
// The same 64 KiB digest through OpenSSL's one-shot EVP call, as a yardstick for Sha256_64k. The
// anonymous namespace is closed around the include so OpenSSL's declarations stay outside it.
void Sha256_64k_OpenSsl(benchmark::State& state) {
    const Bytes data = RandomBytes(65536);
    unsigned char out[32];
    unsigned int length = 0;
    for (auto _ : state) {
        EVP_Digest(data.data(), data.size(), out, &length, EVP_sha256(), nullptr);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(Sha256_64k_OpenSsl);
#endif

void DeriveBasic256Sha256(benchmark::State& state) {
    const Bytes clientNonce = RandomBytes(32), serverNonce = RandomBytes(32);
    for (auto _ : state) {
        // Two 80-byte derivations per iteration, with the nonces in swapped order, one for each
        // side of a channel.
        benchmark::DoNotOptimize(PSHA_impl(THashAlgorithm::SHA256, {}, serverNonce, clientNonce, 0, 80));
        benchmark::DoNotOptimize(PSHA_impl(THashAlgorithm::SHA256, {}, clientNonce, serverNonce, 0, 80));
    }
}

// Native cases are always registered; the OpenSSL ones follow only when it is built in. The
// capture name tells back-end and key size apart.
BENCHMARK_CAPTURE(RsaSign, native_2048, TuaSecurityLib::uaSNative, 2048);
BENCHMARK_CAPTURE(RsaDecrypt, native_2048, TuaSecurityLib::uaSNative, 2048);
BENCHMARK_CAPTURE(RsaVerify, native_2048, TuaSecurityLib::uaSNative, 2048);
BENCHMARK_CAPTURE(RsaEncrypt, native_2048, TuaSecurityLib::uaSNative, 2048);
BENCHMARK_CAPTURE(RsaCrtHalves, best_2048, MontgomeryUnits::kBest, 2048);
BENCHMARK_CAPTURE(RsaCrtHalves, portable_2048, MontgomeryUnits::kPortable, 2048);
BENCHMARK_CAPTURE(RsaSign, native_4096, TuaSecurityLib::uaSNative, 4096);
BENCHMARK_CAPTURE(RsaDecrypt, native_4096, TuaSecurityLib::uaSNative, 4096);
BENCHMARK_CAPTURE(RsaVerify, native_4096, TuaSecurityLib::uaSNative, 4096);
BENCHMARK_CAPTURE(RsaEncrypt, native_4096, TuaSecurityLib::uaSNative, 4096);
BENCHMARK_CAPTURE(Aes256Cbc64k, native_encrypt, TuaSecurityLib::uaSNative, true);
BENCHMARK_CAPTURE(Aes256Cbc64k, native_decrypt, TuaSecurityLib::uaSNative, false);
BENCHMARK_CAPTURE(HmacSha256Chunk, native, TuaSecurityLib::uaSNative);
#ifdef VELA_HAVE_OPENSSL
BENCHMARK_CAPTURE(RsaSign, openssl_2048, TuaSecurityLib::uaSOpenSSL, 2048);
BENCHMARK_CAPTURE(RsaDecrypt, openssl_2048, TuaSecurityLib::uaSOpenSSL, 2048);
BENCHMARK_CAPTURE(RsaVerify, openssl_2048, TuaSecurityLib::uaSOpenSSL, 2048);
BENCHMARK_CAPTURE(RsaEncrypt, openssl_2048, TuaSecurityLib::uaSOpenSSL, 2048);
BENCHMARK_CAPTURE(RsaSign, openssl_4096, TuaSecurityLib::uaSOpenSSL, 4096);
BENCHMARK_CAPTURE(RsaDecrypt, openssl_4096, TuaSecurityLib::uaSOpenSSL, 4096);
BENCHMARK_CAPTURE(RsaVerify, openssl_4096, TuaSecurityLib::uaSOpenSSL, 4096);
BENCHMARK_CAPTURE(RsaEncrypt, openssl_4096, TuaSecurityLib::uaSOpenSSL, 4096);
BENCHMARK_CAPTURE(Aes256Cbc64k, openssl_encrypt, TuaSecurityLib::uaSOpenSSL, true);
BENCHMARK_CAPTURE(Aes256Cbc64k, openssl_decrypt, TuaSecurityLib::uaSOpenSSL, false);
BENCHMARK_CAPTURE(HmacSha256Chunk, openssl, TuaSecurityLib::uaSOpenSSL);
#endif
BENCHMARK(Sha256_64k);
BENCHMARK(DeriveBasic256Sha256);

}  // namespace
