// Keys and signatures through OpenSSL's libcrypto.
#include "package/package_signing.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace klv::package {

namespace {

// Deleters that let std::unique_ptr own OpenSSL objects, so each early return below frees the key,
// BIO, context or ECDSA signature taken so far.
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

struct CtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

struct SigFree {
    void operator()(ECDSA_SIG* sig) const { ECDSA_SIG_free(sig); }
};
using EcdsaSig = std::unique_ptr<ECDSA_SIG, SigFree>;

// Accepts only EC keys whose "group" parameter reads "prime256v1" or "P-256". A failed parameter
// query counts as not P-256, so both Load functions reject the key.
bool IsP256(EVP_PKEY* key) {
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) {
        return false;
    }
    char group[64] = {};
    size_t length = 0;
    if (EVP_PKEY_get_utf8_string_param(key, "group", group, sizeof(group), &length) != 1) {
        return false;
    }
    return std::strcmp(group, "prime256v1") == 0 || std::strcmp(group, "P-256") == 0;
}

// i2d_PUBKEY allocates the DER buffer itself when handed a null pointer, and encodes only the
// public part. A private key therefore gets the same fingerprint as its public key, which is what
// lets CheckTrust match a signer against a trusted key. Nothing comes back when encoding fails, or
// when Sha256Of itself gives nothing.
std::optional<Sha256Digest> FingerprintOf(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(key, &der);
    if (length <= 0) {
        return std::nullopt;
    }
    auto digest = Sha256Of(der, static_cast<size_t>(length));
    OPENSSL_free(der);
    return digest;
}

// Reads the whole file as raw bytes. The error says whether the path does not exist or is
// something other than a regular file, such as a directory.
std::optional<std::string> ReadText(const std::string& path, std::string& error) {
    std::error_code code;
    if (!std::filesystem::is_regular_file(path, code)) {
        error = path + (std::filesystem::exists(path, code) ? " is not a regular file"
                                                            : " does not exist");
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = path + " cannot be read";
        return std::nullopt;
    }
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Only bad() is tested, because running out of bytes at the end of the file is the normal way
    // out of the read above.
    if (in.bad()) {
        error = path + " cannot be read";
        return std::nullopt;
    }
    return text;
}

// Writes the key to PEM in a memory BIO. The private key is written with no cipher and no
// passphrase, so the file's mode is all that protects it.
std::optional<std::string> Pem(EVP_PKEY* key, bool privateKey) {
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio) {
        return std::nullopt;
    }
    const int done =
        privateKey ? PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)
                   : PEM_write_bio_PUBKEY(bio.get(), key);
    if (done != 1) {
        return std::nullopt;
    }
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    // The string copies the bytes, because BIO_get_mem_data only points into the BIO's buffer, and
    // that buffer is freed with `bio` on return.
    return std::string(data, static_cast<size_t>(length));
}

// Writes `text` to a new file of that mode beside `path`; returns its name, or nothing
// (with `error` set, and no file left) when it could not be written.
std::optional<std::string> WriteTemporary(const std::string& path, const std::string& text,
                                          mode_t mode, std::string& error) {
    // The temporary file sits beside its target, so the later rename stays in the same directory.
    // A leftover from an earlier failed run is removed first, since O_EXCL below would refuse it.
    const std::string temporary = path + ".tmp-klvpkg";
    ::unlink(temporary.c_str());
    // O_CREAT with O_EXCL creates a new file, or fails if anything at all is at that name, a
    // symlink included.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        error = path + ": cannot be written (" + std::strerror(errno) + ")";
        return std::nullopt;
    }
    // The mode asked for, whatever the umask lets through.
    bool ok = ::fchmod(fd, mode) == 0;
    size_t written = 0;
    // Partial writes advance `written`, and EINTR retries. A write that returns zero, or fails for
    // any other reason, ends the loop with `ok` false.
    while (ok && written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        ok = n > 0;
        written += n > 0 ? static_cast<size_t>(n) : 0;
    }
    // The calls are placed before `&& ok` so that fsync and close still run after an earlier
    // failure, and the descriptor is closed on every path. The fsync puts the bytes on disk before
    // a rename can publish the file.
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        error = path + ": cannot be written (" + std::strerror(errno) + ")";
        ::unlink(temporary.c_str());
        return std::nullopt;
    }
    return temporary;
}

}  // namespace

// Holds the EVP_PKEY so the header needs no OpenSSL types. The public and the private wrapper use
// the same owning pointer.
struct PublicKey::Key {
    Pkey pkey;
};

struct KeyPair::Key {
    Pkey pkey;
};

// Only Load and Generate call this private constructor, and they set fingerprint_ straight after
// it. The destructor and moves are defaulted here, where Key is complete, as std::unique_ptr
// needs.
PublicKey::PublicKey(std::unique_ptr<Key> key) : key_(std::move(key)) {}
PublicKey::~PublicKey() = default;
PublicKey::PublicKey(PublicKey&&) noexcept = default;
PublicKey& PublicKey::operator=(PublicKey&&) noexcept = default;

// Reads the file, parses a PEM SubjectPublicKeyInfo, requires P-256, then computes the
// fingerprint. Each failure returns nothing with `error` naming the path.
std::optional<PublicKey> PublicKey::Load(const std::string& path, std::string& error) {
    const auto text = ReadText(path, error);
    if (!text) {
        return std::nullopt;
    }
    // The memory BIO reads `text` in place, so `text` must outlive `bio`. Both are locals here,
    // and `text` is declared first.
    Bio bio(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())));
    Pkey pkey(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!pkey) {
        error = path + " is not a PEM public key (make one with klvpkg keygen)";
        return std::nullopt;
    }
    if (!IsP256(pkey.get())) {
        error = path + " is not an ECDSA P-256 public key";
        return std::nullopt;
    }
    const auto fingerprint = FingerprintOf(pkey.get());
    if (!fingerprint) {
        error = path + ": its fingerprint could not be computed";
        return std::nullopt;
    }
    PublicKey key(std::make_unique<Key>(Key{std::move(pkey)}));
    key.fingerprint_ = *fingerprint;
    return key;
}

// Refuses a high-S signature before doing any cryptography. It then turns the raw 64 bytes (r then
// s, each 32 bytes big-endian) into the DER form that EVP_PKEY_verify takes, and checks it against
// the already computed digest.
bool PublicKey::Verifies(const Sha256Digest& digest, const Signature& signature) const {
    if (!HasLowS(signature)) {
        return false;
    }
    EcdsaSig sig(ECDSA_SIG_new());
    if (!sig) {
        return false;
    }
    BIGNUM* r = BN_bin2bn(signature.data(), 32, nullptr);
    BIGNUM* s = BN_bin2bn(signature.data() + 32, 32, nullptr);
    // ECDSA_SIG_set0 takes ownership of r and s only when it succeeds. Otherwise both are freed
    // here, and BN_free accepts a null pointer.
    if (r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        return false;
    }
    unsigned char* der = nullptr;
    const int derLength = i2d_ECDSA_SIG(sig.get(), &der);
    if (derLength <= 0) {
        return false;
    }
    PkeyCtx ctx(EVP_PKEY_CTX_new(key_->pkey.get(), nullptr));
    const bool verified = ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
                          EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) == 1 &&
                          EVP_PKEY_verify(ctx.get(), der, static_cast<size_t>(derLength),
                                          digest.data(), digest.size()) == 1;
    OPENSSL_free(der);
    return verified;
}

KeyPair::KeyPair(std::unique_ptr<Key> key) : key_(std::move(key)) {}
KeyPair::~KeyPair() = default;
KeyPair::KeyPair(KeyPair&&) noexcept = default;
KeyPair& KeyPair::operator=(KeyPair&&) noexcept = default;

// Follows the same steps as PublicKey::Load, but parses a PEM private key.
std::optional<KeyPair> KeyPair::Load(const std::string& path, std::string& error) {
    const auto text = ReadText(path, error);
    if (!text) {
        return std::nullopt;
    }
    Bio bio(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())));
    Pkey pkey(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!pkey) {
        error = path + " is not a PEM private key (make one with klvpkg keygen)";
        return std::nullopt;
    }
    if (!IsP256(pkey.get())) {
        error = path + " is not an ECDSA P-256 private key";
        return std::nullopt;
    }
    const auto fingerprint = FingerprintOf(pkey.get());
    if (!fingerprint) {
        error = path + ": its fingerprint could not be computed";
        return std::nullopt;
    }
    KeyPair key(std::make_unique<Key>(Key{std::move(pkey)}));
    key.fingerprint_ = *fingerprint;
    return key;
}

// No IsP256 check is needed here, because the curve is named when the key is made.
std::optional<KeyPair> KeyPair::Generate(std::string& error) {
    Pkey pkey(EVP_EC_gen("P-256"));
    if (!pkey) {
        error = "no P-256 key could be made";
        return std::nullopt;
    }
    const auto fingerprint = FingerprintOf(pkey.get());
    if (!fingerprint) {
        error = "the new key's fingerprint could not be computed";
        return std::nullopt;
    }
    KeyPair key(std::make_unique<Key>(Key{std::move(pkey)}));
    key.fingerprint_ = *fingerprint;
    return key;
}

// First pass: an existing target is refused without `overwrite`, and a directory is refused even
// with it. symlink_status judges a symlink as itself, not as the file it points to.
bool KeyPair::Save(const std::string& privatePath, const std::string& publicPath, bool overwrite,
                   std::string& error) const {
    std::error_code code;
    for (const std::string& path : {privatePath, publicPath}) {
        const auto status = std::filesystem::symlink_status(path, code);
        if (!std::filesystem::exists(status)) {
            continue;
        }
        if (!overwrite) {
            error = path + " already exists; pass --force to replace it";
            return false;
        }
        if (std::filesystem::is_directory(status)) {
            error = path + " is a directory; move it away or choose another --out";
            return false;
        }
    }
    const auto privatePem = Pem(key_->pkey.get(), true);
    const auto publicPem = Pem(key_->pkey.get(), false);
    if (!privatePem || !publicPem) {
        error = "the key could not be written as PEM";
        return false;
    }
    // Both files are written in full before either takes its name.
    const auto privateTemp = WriteTemporary(privatePath, *privatePem, 0600, error);
    if (!privateTemp) {
        return false;
    }
    const auto publicTemp = WriteTemporary(publicPath, *publicPem, 0644, error);
    if (!publicTemp) {
        ::unlink(privateTemp->c_str());
        return false;
    }
    // The public key takes its name first, the old one kept aside; the private key goes
    // last, and when it cannot, the old public key comes back: a failure leaves the old
    // pair as it was.
    const std::string publicKept = publicPath + ".old-klvpkg";
    // A symlink at publicPath counts as present, and it is the link itself that is renamed aside.
    const bool hadPublic =
        std::filesystem::exists(std::filesystem::symlink_status(publicPath, code));
    if (hadPublic && std::rename(publicPath.c_str(), publicKept.c_str()) != 0) {
        error = publicPath + ": cannot be replaced (" + std::strerror(errno) + ")";
        ::unlink(publicTemp->c_str());
        ::unlink(privateTemp->c_str());
        return false;
    }
    if (std::rename(publicTemp->c_str(), publicPath.c_str()) != 0) {
        error = publicPath + ": cannot be written (" + std::strerror(errno) + ")";
        ::unlink(publicTemp->c_str());
        ::unlink(privateTemp->c_str());
        if (hadPublic) {
            std::rename(publicKept.c_str(), publicPath.c_str());
        }
        return false;
    }
    // The old private key was never moved aside: a failed rename leaves it in place, and a
    // successful one replaces it in one step.
    if (std::rename(privateTemp->c_str(), privatePath.c_str()) != 0) {
        error = privatePath + ": cannot be written (" + std::strerror(errno) + ")";
        ::unlink(privateTemp->c_str());
        if (hadPublic) {
            std::rename(publicKept.c_str(), publicPath.c_str());
        } else {
            ::unlink(publicPath.c_str());
        }
        return false;
    }
    // Only once both new names are taken is the kept public key deleted.
    if (hadPublic) {
        ::unlink(publicKept.c_str());
    }
    return true;
}

// The first EVP_PKEY_sign call only asks for an upper bound on the DER length. The second call
// sets derLength to the actual length, which can be shorter, and parsing uses that value.
std::optional<Signature> KeyPair::Sign(const Sha256Digest& digest) const {
    PkeyCtx ctx(EVP_PKEY_CTX_new(key_->pkey.get(), nullptr));
    size_t derLength = 0;
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1 ||
        EVP_PKEY_sign(ctx.get(), nullptr, &derLength, digest.data(), digest.size()) != 1) {
        return std::nullopt;
    }
    std::vector<unsigned char> der(derLength);
    if (EVP_PKEY_sign(ctx.get(), der.data(), &derLength, digest.data(), digest.size()) != 1) {
        return std::nullopt;
    }
    const unsigned char* cursor = der.data();
    EcdsaSig sig(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(derLength)));
    if (!sig) {
        return std::nullopt;
    }
    Signature raw{};
    // BN_bn2binpad left-pads each value to exactly 32 bytes and fails if it does not fit. The
    // result is normalised to low S, so Verifies accepts it.
    if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw.data(), 32) != 32 ||
        BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw.data() + 32, 32) != 32) {
        return std::nullopt;
    }
    return WithLowS(raw);
}

}  // namespace klv::package
