/*
 * Checks the server's TLS identity, both generated at run time and loaded from a PEM certificate
 * and key. Expected values come from outside the class: the hash is computed again from the DER
 * bytes, and GnuTLS parses the certificate for its key, curve and dates. The loading tests use a
 * fixture that makes key pairs with the openssl command in a temporary directory, so that command
 * has to be installed.
 */
#include "quic/quic_identity.hpp"

#include <gnutls/x509.h>
#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace wsbridge {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// SHA256 writes 32 bytes into the array, so CertificateHash has to be at least that long.
CertificateHash sha256_of(const std::vector<std::uint8_t>& der) {
    CertificateHash hash{};
    SHA256(der.data(), der.size(), hash.data());
    return hash;
}

// Owns a GnuTLS certificate handle for the length of a test. Don't copy it: both copies would free
// the same handle.
struct ParsedCertificate {
    gnutls_x509_crt_t certificate = nullptr;
    explicit ParsedCertificate(const std::vector<std::uint8_t>& der) {
        gnutls_x509_crt_init(&certificate);
        // gnutls_datum_t has no const form, hence the cast; the import only reads the bytes.
        const gnutls_datum_t data{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
        EXPECT_EQ(gnutls_x509_crt_import(certificate, &data, GNUTLS_X509_FMT_DER), 0);
    }
    ~ParsedCertificate() { gnutls_x509_crt_deinit(certificate); }
};

TEST(QuicIdentity, TheGeneratedCertificateIsP256ValidAtMost14DaysAndNamedByTheSha256OfItsDer) {
    const auto now = Clock::now();
    const auto identity = QuicIdentity::generate(now);
    ASSERT_TRUE(identity) << fmt::format("{:#}", identity.error());
    const auto& der = (*identity)->certificate_der();
    EXPECT_EQ((*identity)->certificate_hash(), sha256_of(der));

    ParsedCertificate parsed(der);
    unsigned bits = 0;
    // The algorithm says only that it is an elliptic curve key, so the curve is asked for
    // separately below.
    EXPECT_EQ(gnutls_x509_crt_get_pk_algorithm(parsed.certificate, &bits), GNUTLS_PK_ECDSA);
    gnutls_ecc_curve_t curve{};
    gnutls_datum_t x{}, y{};
    ASSERT_EQ(gnutls_x509_crt_get_pk_ecc_raw(parsed.certificate, &curve, &x, &y), 0);
    // GnuTLS allocates both coordinates for the caller. Only the curve is needed, so they are
    // freed at once.
    gnutls_free(x.data);
    gnutls_free(y.data);
    EXPECT_EQ(curve, GNUTLS_ECC_CURVE_SECP256R1);

    const auto not_before = Clock::from_time_t(gnutls_x509_crt_get_activation_time(parsed.certificate));
    const auto not_after = Clock::from_time_t(gnutls_x509_crt_get_expiration_time(parsed.certificate));
    // Browsers accept a certificate by its hash only if it is valid for two weeks at most.
    // Starting before now allows for a client whose clock is a little behind, and with over 12 of
    // at most 14 days left, the start lies less than two days back.
    EXPECT_LE(not_after - not_before, std::chrono::hours(14 * 24));
    EXPECT_LT(not_before, now);
    EXPECT_GT(not_after, now + std::chrono::hours(12 * 24));
    // Certificate dates have whole seconds, so the identity must report the date as the
    // certificate holds it, not a finer time computed from now.
    EXPECT_EQ((*identity)->not_after(), not_after);
}

TEST(QuicIdentity, EachGeneratedIdentityHasItsOwnKeyAndCertificate) {
    const auto first = QuicIdentity::generate();
    const auto second = QuicIdentity::generate();
    ASSERT_TRUE(first && second);
    EXPECT_NE((*first)->certificate_hash(), (*second)->certificate_hash());
}

// Gives each test two matching pairs, a and b, and a broken PEM file. The process ID in the
// directory's name keeps test processes running side by side apart.
class PemFiles : public ::testing::Test {
protected:
    void SetUp() override {
        directory_ = std::filesystem::temp_directory_path() /
                     fmt::format("quic-identity-{}-{}", ::getpid(), ::testing::UnitTest::GetInstance()->random_seed());
        std::filesystem::create_directories(directory_);
        make_pair("a");
        make_pair("b");
        // The PEM frame is right and only its content is not base64, so the file opens and the
        // failure comes from decoding.
        std::ofstream(path("garbage.pem")) << "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
    }
    void TearDown() override { std::filesystem::remove_all(directory_); }

    // A failed ASSERT returns from this helper only; SetUp goes on without the pair.
    void make_pair(const std::string& name) {
        const auto command = fmt::format(
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 10 -subj /CN=test "
            "-keyout {} -out {} 2>/dev/null",
            path(name + ".key").string(), path(name + ".crt").string());
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
    std::filesystem::path path(const std::string& name) const { return directory_ / name; }

    std::filesystem::path directory_;
};

// Decodes the PEM with GnuTLS directly, so the bytes expected of load() do not come from load()
// itself.
std::vector<std::uint8_t> der_of_pem(const std::filesystem::path& file) {
    std::ifstream in(file);
    const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    gnutls_datum_t data{reinterpret_cast<unsigned char*>(const_cast<char*>(pem.data())), static_cast<unsigned>(pem.size())};
    gnutls_datum_t der{};
    EXPECT_EQ(gnutls_pem_base64_decode2("CERTIFICATE", &data, &der), 0);
    std::vector<std::uint8_t> bytes(der.data, der.data + der.size);
    gnutls_free(der.data);
    return bytes;
}

TEST_F(PemFiles, AMatchingPairLoadsAndIsNamedByItsCertificatesHash) {
    const auto identity = QuicIdentity::load(path("a.crt"), path("a.key"));
    ASSERT_TRUE(identity) << fmt::format("{:#}", identity.error());
    EXPECT_EQ((*identity)->certificate_der(), der_of_pem(path("a.crt")));
    EXPECT_EQ((*identity)->certificate_hash(), sha256_of((*identity)->certificate_der()));
    // The pair is made for 10 days, so more than 9 must be left.
    EXPECT_GT((*identity)->not_after(), Clock::now() + std::chrono::hours(9 * 24));
}

TEST_F(PemFiles, ABadFileIsAnErrorNamingIt) {
    struct Case {
        std::string certificate;
        std::string key;
        std::string expected;  // the outermost step
    };
    // Beside missing and broken files, there is a key given as certificate, a certificate given as
    // key, and a pair whose halves are both good but do not belong together. That mismatch is
    // reported against the key file.
    const std::vector<Case> cases = {
        {"missing.crt", "a.key", "load TLS certificate " + path("missing.crt").string()},
        {"garbage.pem", "a.key", "load TLS certificate " + path("garbage.pem").string()},
        {"a.key", "a.key", "load TLS certificate " + path("a.key").string()},
        {"a.crt", "missing.key", "load TLS key " + path("missing.key").string()},
        {"a.crt", "a.crt", "load TLS key " + path("a.crt").string()},
        {"a.crt", "b.key", "load TLS key " + path("b.key").string()},
    };
    for (const auto& [certificate, key, expected] : cases) {
        SCOPED_TRACE(certificate + " + " + key);
        const auto identity = QuicIdentity::load(path(certificate), path(key));
        ASSERT_FALSE(identity);
        EXPECT_EQ(identity.error().message(), expected);
        ASSERT_NE(identity.error().cause(), nullptr);  // the library's or the system's cause follows
        EXPECT_FALSE(identity.error().cause()->message().empty());
    }
}

}  // namespace
}  // namespace wsbridge
