// Keys and signatures through the system's library (OpenSSL natively, CNG under Wine),
// checked against keys and a signature OpenSSL made once (data/README.md): a package
// signed on Linux must verify on Windows, and a key has one fingerprint everywhere.
#include "package/package_signing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>

namespace klv::package {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

const std::string kData = KLV_SIGNING_TEST_DATA;

std::string Data(const std::string& name) {
    return kData + "/" + name;
}

// SHA-256 of the DER of data/p256_public.pem, from
// openssl pkey -pubin -in p256_public.pem -outform DER | sha256sum
constexpr char kFingerprint[] = "4818c6ce3cfff02f8a84e8cb87f70b030be292a096fb131c7db7e58d99a12c17";

std::string Utf8(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

template <typename Bytes>
Bytes ReadFixed(const std::string& name) {
    const std::string text = ReadFile(Data(name));
    Bytes bytes{};
    EXPECT_EQ(text.size(), bytes.size()) << name;
    std::copy_n(text.begin(), std::min(text.size(), bytes.size()), bytes.begin());
    return bytes;
}

// A fresh folder under the system's temporary folder, removed at the end.
class TempDir {
  public:
    TempDir() {
        std::random_device random;
        path_ = fs::temp_directory_path() / ("klv-signing-" + std::to_string(random()));
        fs::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

std::vector<std::string> Names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(Utf8(entry.path().filename()));
    }
    std::sort(names.begin(), names.end());
    return names;
}

// (r, n - s) for a signature (r, s) on P-256, worked out here rather than by the code
// under test.
Signature Mirrored(Signature signature) {
    static constexpr uint8_t kOrder[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00,
                                           0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                           0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17, 0x9E, 0x84,
                                           0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};
    unsigned borrow = 0;
    for (int i = 31; i >= 0; --i) {
        const unsigned subtrahend = signature[32 + i] + borrow;
        borrow = subtrahend > kOrder[i] ? 1 : 0;
        signature[32 + i] = static_cast<uint8_t>(kOrder[i] + 256 * borrow - subtrahend);
    }
    return signature;
}

TEST(PackageSigning, OpenSslSignatureVerifiesAndAnyChangeFailsIt) {
    std::string error;
    const auto key = PublicKey::Load(Data("p256_public.pem"), error);
    ASSERT_TRUE(key) << error;
    const auto digest = ReadFixed<Sha256Digest>("digest.bin");
    // OpenSSL made this signature with a high s (above n / 2). Its low form, (r, n - s), is
    // the same signature in the one form taken here.
    const auto madeByOpenSsl = ReadFixed<Signature>("signature.bin");
    ASSERT_GT(madeByOpenSsl[32], 0x7F) << "the fixture's s is expected high";
    const Signature signature = Mirrored(madeByOpenSsl);

    struct Case {
        const char* name;
        std::function<void(Sha256Digest&, Signature&)> change;
        bool verifies;
    };
    const Case cases[] = {
        {"OpenSSL's, in its low form", [](Sha256Digest&, Signature&) {}, true},
        {"first digest bit", [](Sha256Digest& d, Signature&) { d[0] ^= 0x80; }, false},
        {"last digest bit", [](Sha256Digest& d, Signature&) { d[31] ^= 0x01; }, false},
        {"a bit of r", [](Sha256Digest&, Signature& s) { s[0] ^= 0x01; }, false},
        {"a bit of s", [](Sha256Digest&, Signature& s) { s[63] ^= 0x01; }, false},
        {"r and s swapped",
         [](Sha256Digest&, Signature& s) {
             std::swap_ranges(s.begin(), s.begin() + 32, s.begin() + 32);
         },
         false},
        {"all zero", [](Sha256Digest&, Signature& s) { s.fill(0); }, false},
        // The same signature in its other form, as OpenSSL made it: ECDSA alone accepts it.
        {"its high form (s replaced by n - s)",
         [](Sha256Digest&, Signature& s) { s = Mirrored(s); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sha256Digest d = digest;
        Signature s = signature;
        c.change(d, s);
        EXPECT_EQ(key->Verifies(d, s), c.verifies);
    }
}

// Every form OpenSSL writes the one key in gives its fingerprint, and a private key
// signs so that the public key verifies it.
TEST(PackageSigning, OpenSslKeysLoadWithTheirFingerprint) {
    std::string error;
    const auto publicKey = PublicKey::Load(Data("p256_public.pem"), error);
    ASSERT_TRUE(publicKey) << error;
    EXPECT_EQ(FingerprintHex(publicKey->Fingerprint()), kFingerprint);

    const auto digest = ReadFixed<Sha256Digest>("digest.bin");
    for (const char* name : {"p256_private.pem", "p256_ec_private.pem"}) {
        SCOPED_TRACE(name);
        error.clear();
        const auto pair = KeyPair::Load(Data(name), error);
        ASSERT_TRUE(pair) << error;
        EXPECT_EQ(FingerprintHex(pair->Fingerprint()), kFingerprint);
        const auto signature = pair->Sign(digest);
        ASSERT_TRUE(signature);
        EXPECT_TRUE(publicKey->Verifies(digest, *signature));
    }
}

// Half of all ECDSA signatures come out with a high s; every one made here must be in the
// low form that verification takes, and its high form must be refused.
TEST(PackageSigning, SignaturesAreMadeInTheOneFormThatVerifies) {
    std::string error;
    const auto pair = KeyPair::Load(Data("p256_private.pem"), error);
    ASSERT_TRUE(pair) << error;
    const auto publicKey = PublicKey::Load(Data("p256_public.pem"), error);
    ASSERT_TRUE(publicKey) << error;
    const auto digest = ReadFixed<Sha256Digest>("digest.bin");
    for (int i = 0; i < 32; ++i) {
        SCOPED_TRACE(i);
        const auto signature = pair->Sign(digest);
        ASSERT_TRUE(signature);
        EXPECT_TRUE(publicKey->Verifies(digest, *signature));
        EXPECT_FALSE(publicKey->Verifies(digest, Mirrored(*signature)));
    }
}

TEST(PackageSigning, RefusedKeyFilesSayWhy) {
    enum Kind { Public, Private };
    struct Case {
        const char* file;
        Kind kind;
        const char* error;  // after the path
    };
    const char* const kNotPemPublic = " is not a PEM public key (make one with klvpkg keygen)";
    const char* const kNotPemPrivate = " is not a PEM private key (make one with klvpkg keygen)";
    const Case cases[] = {
        {"p384_public.pem", Public, " is not an ECDSA P-256 public key"},
        {"p384_private.pem", Private, " is not an ECDSA P-256 private key"},
        {"rsa_public.pem", Public, " is not an ECDSA P-256 public key"},
        {"rsa_private.pem", Private, " is not an ECDSA P-256 private key"},
        {"garbage_public.pem", Public, kNotPemPublic},
        {"garbage_private.pem", Private, kNotPemPrivate},
        {"p256_private.pem", Public, kNotPemPublic},
        {"p256_public.pem", Private, kNotPemPrivate},
        {"digest.bin", Public, kNotPemPublic},
        {"missing.pem", Public, " does not exist"},
        {"missing.pem", Private, " does not exist"},
        {"", Public, " is not a regular file"},
    };
    for (const Case& c : cases) {
        const std::string path = Data(c.file);
        SCOPED_TRACE(path);
        std::string error;
        const bool loaded = c.kind == Public ? PublicKey::Load(path, error).has_value()
                                             : KeyPair::Load(path, error).has_value();
        EXPECT_FALSE(loaded);
        EXPECT_EQ(error, path + c.error);
    }
}

// OpenSSL works the public point out itself; where the system's library cannot, the key
// is refused plainly, never taken with a wrong point.
TEST(PackageSigning, PrivateKeyWithoutItsPointLoadsRightOrIsRefused) {
    std::string error;
    const auto pair = KeyPair::Load(Data("p256_private_no_public.pem"), error);
    if (pair) {
        EXPECT_EQ(FingerprintHex(pair->Fingerprint()), kFingerprint);
    } else {
        EXPECT_THAT(error, HasSubstr("does not hold its public key"));
    }
}

// In a folder whose name is not ASCII: the files get that name, not a mangled one.
TEST(PackageSigning, NewKeySavedLoadsAndSigns) {
    TempDir temp;
    const fs::path folder = temp.path() / fs::path(u8"Prüfung-ключ");
    fs::create_directories(folder);
    const std::string privatePath = Utf8(folder / "release.key");
    const std::string publicPath = Utf8(folder / u8"release-öffentlich.pem");

    std::string error;
    const auto made = KeyPair::Generate(error);
    ASSERT_TRUE(made) << error;
    const auto other = KeyPair::Generate(error);
    ASSERT_TRUE(other) << error;
    EXPECT_NE(made->Fingerprint(), other->Fingerprint());
    ASSERT_TRUE(made->Save(privatePath, publicPath, false, error)) << error;
    EXPECT_EQ(Names(folder), (std::vector<std::string>{"release-öffentlich.pem", "release.key"}));

    const auto publicKey = PublicKey::Load(publicPath, error);
    ASSERT_TRUE(publicKey) << error;
    const auto loaded = KeyPair::Load(privatePath, error);
    ASSERT_TRUE(loaded) << error;
    EXPECT_EQ(publicKey->Fingerprint(), made->Fingerprint());
    EXPECT_EQ(loaded->Fingerprint(), made->Fingerprint());

    const auto digest = ReadFixed<Sha256Digest>("digest.bin");
    for (const KeyPair* signer : {&*made, &*loaded}) {
        const auto signature = signer->Sign(digest);
        ASSERT_TRUE(signature);
        EXPECT_TRUE(publicKey->Verifies(digest, *signature));
        Sha256Digest changed = digest;
        changed[5] ^= 0x10;
        EXPECT_FALSE(publicKey->Verifies(changed, *signature));
    }
    const auto foreign = other->Sign(digest);
    ASSERT_TRUE(foreign);
    EXPECT_FALSE(publicKey->Verifies(digest, *foreign));
}

// What Save writes is what OpenSSL wrote for the same key, byte for byte.
TEST(PackageSigning, SaveWritesTheFilesOpenSslWrites) {
    const std::string expectedPrivate = ReadFile(Data("p256_private.pem"));
    const std::string expectedPublic = ReadFile(Data("p256_public.pem"));
    for (const char* name : {"p256_private.pem", "p256_ec_private.pem"}) {
        SCOPED_TRACE(name);
        TempDir temp;
        std::string error;
        const auto pair = KeyPair::Load(Data(name), error);
        ASSERT_TRUE(pair) << error;
        ASSERT_TRUE(
            pair->Save(Utf8(temp.path() / "k.key"), Utf8(temp.path() / "k.pem"), false, error))
            << error;
        EXPECT_EQ(ReadFile(temp.path() / "k.key"), expectedPrivate);
        EXPECT_EQ(ReadFile(temp.path() / "k.pem"), expectedPublic);
    }
}

TEST(PackageSigning, SaveKeepsAnExistingFileUnlessToldToReplaceIt) {
    std::string error;
    const auto pair = KeyPair::Load(Data("p256_private.pem"), error);
    ASSERT_TRUE(pair) << error;
    for (const char* existing : {"k.key", "k.pem"}) {
        SCOPED_TRACE(existing);
        TempDir temp;
        const fs::path privatePath = temp.path() / "k.key";
        const fs::path publicPath = temp.path() / "k.pem";
        std::ofstream(temp.path() / existing, std::ios::binary) << "not a key\n";

        EXPECT_FALSE(pair->Save(Utf8(privatePath), Utf8(publicPath), false, error));
        EXPECT_EQ(error,
                  Utf8(temp.path() / existing) + " already exists; pass --force to replace it");
        EXPECT_EQ(ReadFile(temp.path() / existing), "not a key\n");
        EXPECT_EQ(Names(temp.path()), std::vector<std::string>{existing});

        ASSERT_TRUE(pair->Save(Utf8(privatePath), Utf8(publicPath), true, error)) << error;
        EXPECT_EQ(ReadFile(privatePath), ReadFile(Data("p256_private.pem")));
        EXPECT_EQ(ReadFile(publicPath), ReadFile(Data("p256_public.pem")));
        EXPECT_EQ(Names(temp.path()), (std::vector<std::string>{"k.key", "k.pem"}));
    }
}

// A destination that cannot take a key file is found before anything is replaced: the old
// pair stays as it was, and no temporary file is left behind.
TEST(PackageSigning, SaveReplacesNeitherFileWhenOneCannotBeReplaced) {
    std::string error;
    const auto pair = KeyPair::Load(Data("p256_private.pem"), error);
    ASSERT_TRUE(pair) << error;
    for (const char* directory : {"k.key", "k.pem"}) {
        SCOPED_TRACE(directory);
        TempDir temp;
        const fs::path privatePath = temp.path() / "k.key";
        const fs::path publicPath = temp.path() / "k.pem";
        for (const char* name : {"k.key", "k.pem"}) {
            if (std::string(name) == directory) {
                fs::create_directory(temp.path() / name);
            } else {
                std::ofstream(temp.path() / name, std::ios::binary) << "old key\n";
            }
        }
        const char* other = std::string(directory) == "k.key" ? "k.pem" : "k.key";

        EXPECT_FALSE(pair->Save(Utf8(privatePath), Utf8(publicPath), true, error));
        EXPECT_EQ(error, Utf8(temp.path() / directory) +
                             " is a directory; move it away or choose another --out");
        EXPECT_EQ(ReadFile(temp.path() / other), "old key\n");
        EXPECT_TRUE(fs::is_directory(temp.path() / directory));
        EXPECT_EQ(Names(temp.path()), (std::vector<std::string>{"k.key", "k.pem"}));
    }
}

}  // namespace
}  // namespace klv::package
