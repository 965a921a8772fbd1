// Key files on Windows: PEM through crypt32's base64 and key_encoding.cpp's DER, files
// opened wide, and the private key written with an access list for the user alone.
#include <windows.h>

#include <sddl.h>
#include <wincrypt.h>

#include <algorithm>
#include <vector>

#include "package/ecdsa_cng_win32.h"
#include "platform/system_message_win32.h"
#include "platform/wide_text_win32.h"
#include "platform/win32_handle.h"

namespace klv::package {

namespace {

using cng::Wipe;

// What went wrong in the system's words; "error 1234" when it has none.
std::string WriteFailure(DWORD code) {
    return SystemMessage(code, "error");
}

// Reads the whole file into a string with no size cap; on any failure it sets `error` to a message
// that starts with the path and returns nothing.
std::optional<std::string> ReadText(const std::string& path, std::string& error) {
    const auto wide = WideTextIfValid(path);
    // A path that cannot be turned into wide text leaves the attributes invalid, so it is reported
    // as missing rather than as badly encoded.
    const DWORD attributes = wide ? GetFileAttributesW(wide->c_str()) : INVALID_FILE_ATTRIBUTES;
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        error = path + " does not exist";
        return std::nullopt;
    }
    if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) {
        error = path + " is not a regular file";
        return std::nullopt;
    }
    // `wide` surely holds a value here: without one the attributes were invalid and the function
    // has already returned.
    const Win32Handle file(CreateFileW(wide->c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        error = path + " cannot be read";
        return std::nullopt;
    }
    std::string text;
    char buffer[4096];
    DWORD got = 0;
    // ReadFile on this synchronous handle reports success with zero bytes only at end of file,
    // which ends the loop; each pass appends at most 4096 bytes.
    while (true) {
        if (!ReadFile(file.get(), buffer, sizeof(buffer), &got, nullptr)) {
            error = path + " cannot be read";
            return std::nullopt;
        }
        if (got == 0) {
            return text;
        }
        text.append(buffer, got);
    }
}

// Two calls: the first only asks for the decoded size, the second decodes. The vector is cut to
// the size the second call reports, which can be smaller than the first estimate. Malformed base64
// gives nothing.
std::optional<std::vector<uint8_t>> FromBase64(const std::string& base64) {
    DWORD size = 0;
    if (!CryptStringToBinaryA(base64.data(), static_cast<DWORD>(base64.size()), CRYPT_STRING_BASE64,
                              nullptr, &size, nullptr, nullptr)) {
        return std::nullopt;
    }
    std::vector<uint8_t> bytes(size);
    if (!CryptStringToBinaryA(base64.data(), static_cast<DWORD>(base64.size()), CRYPT_STRING_BASE64,
                              bytes.data(), &size, nullptr, nullptr)) {
        return std::nullopt;
    }
    bytes.resize(size);
    return bytes;
}

// The first call reports the room the text needs, closing zero included; the second fills the
// string of that length, and the zero is erased below.
std::optional<std::string> ToBase64(const std::vector<uint8_t>& bytes) {
    const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
    DWORD size = 0;
    if (!CryptBinaryToStringA(bytes.data(), static_cast<DWORD>(bytes.size()), flags, nullptr,
                              &size)) {
        return std::nullopt;
    }
    std::string text(size, '\0');
    if (!CryptBinaryToStringA(bytes.data(), static_cast<DWORD>(bytes.size()), flags, text.data(),
                              &size)) {
        return std::nullopt;
    }
    // Whatever line breaks and closing zero the system put in, the PEM lines are ours.
    std::erase_if(text, [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
    return text;
}

// Accepts "PRIVATE KEY", "ENCRYPTED PRIVATE KEY" and any longer label ending in " PRIVATE KEY".
// That suffix is 12 characters, so `size() > 12` requires at least one character before it, as in
// "EC PRIVATE KEY". KeyPair::Load then narrows the kinds, so each refused kind gets its own
// message.
std::optional<keys::PemBlock> PrivatePem(std::string_view text) {
    return keys::FindPem(text, [](std::string_view label) {
        return label == "PRIVATE KEY" || label == "ENCRYPTED PRIVATE KEY" ||
               (label.size() > 12 && label.ends_with(" PRIVATE KEY"));
    });
}

// The TOKEN_USER of this process's token; empty when the system does not give it.
std::vector<BYTE> ProcessUser() {
    HANDLE opened = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &opened)) {
        return {};
    }
    const Win32Handle token(opened);
    DWORD size = 0;
    // This first call has no buffer and is expected to fail; its failure is ignored and only the
    // size it reports is used. A size of 0 means the token gave nothing.
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<BYTE> user(size);
    if (size == 0 || !GetTokenInformation(token.get(), TokenUser, user.data(), size, &size)) {
        return {};
    }
    return user;
}

// A protected DACL with one entry: full access for the user who runs this program,
// nothing inherited.
std::optional<std::wstring> UserOnlyDacl() {
    // The SDDL reads as a DACL (D:) that is protected (P, so nothing is inherited) with one allow
    // entry (A) granting file all access (FA) to the process user's SID. The cast relies on
    // GetTokenInformation having written a TOKEN_USER into the buffer.
    std::vector<BYTE> user = ProcessUser();
    wchar_t* converted = nullptr;
    if (user.empty() ||
        !ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &converted)) {
        return std::nullopt;
    }
    // The string SID from ConvertSidToStringSidW is owned by `sid`, so it is released once the
    // SDDL text has been built.
    const LocalMemory<wchar_t*> sid(converted);
    return std::wstring(L"D:P(A;;FA;;;") + sid.get() + L")";
}

// A security descriptor that lets the user who runs this program, and no one else, at
// the file (the private key's mode 0600).
LocalMemory<PSECURITY_DESCRIPTOR> UserOnlySecurity() {
    // Returns an empty holder when either the SDDL or its conversion fails; WriteTemporary checks
    // valid() and reports the last error.
    const std::optional<std::wstring> sddl = UserOnlyDacl();
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!sddl || !ConvertStringSecurityDescriptorToSecurityDescriptorW(
                     sddl->c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
        return {};
    }
    return LocalMemory<PSECURITY_DESCRIPTOR>(descriptor);
}

// Writes `text` to a new file beside `path`; returns its name, or nothing (with `error`
// set, and no file left) when it could not be written.
std::optional<std::wstring> WriteTemporary(const std::string& path, const std::wstring& widePath,
                                           const std::string& text, bool userOnly,
                                           std::string& error) {
    // The temporary lies beside the target, so the later MoveFileExW only renames within one
    // directory. A leftover from an earlier run is deleted first because CREATE_NEW refuses an
    // existing file; if that delete fails, the create below reports it.
    const std::wstring temporary = widePath + L".tmp-klvpkg";
    DeleteFileW(temporary.c_str());
    LocalMemory<PSECURITY_DESCRIPTOR> descriptor;
    // The descriptor is attached only for the private key. The public key's file is created with
    // nullptr attributes and so gets the default security.
    SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
    if (userOnly) {
        descriptor = UserOnlySecurity();
        if (!descriptor.valid()) {
            error = path + ": cannot be written (" + WriteFailure(GetLastError()) + ")";
            return std::nullopt;
        }
        security.lpSecurityDescriptor = descriptor.get();
    }
    // Share mode 0 keeps any other open of the file out while it is being written.
    Win32Handle file(CreateFileW(temporary.c_str(), GENERIC_WRITE, 0,
                                 userOnly ? &security : nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                 nullptr));
    // The error is read straight after CreateFileW, before any other call can overwrite it.
    DWORD failure = GetLastError();
    if (!file.valid()) {
        error = path + ": cannot be written (" + WriteFailure(failure) + ")";
        return std::nullopt;
    }
    bool ok = true;
    size_t written = 0;
    // WriteFile may write less than asked, so the loop resumes at `written`. The `n > 0` test
    // stops it from spinning when a write reports success with nothing written.
    while (ok && written < text.size()) {
        DWORD n = 0;
        ok = WriteFile(file.get(), text.data() + written, static_cast<DWORD>(text.size() - written),
                       &n, nullptr) &&
             n > 0;
        written += n;
    }
    // The flush runs only when every write succeeded, and the error is read right after it. When a
    // write failed instead, GetLastError still holds that write's error.
    ok = ok && FlushFileBuffers(file.get());
    failure = GetLastError();
    // Closed here rather than by its owner: the close can fail too, and then the file
    // is not written.
    ok = CloseHandle(file.release()) && ok;
    // On any failure the partly written temporary is deleted, which keeps the promise that no file
    // is left behind.
    if (!ok) {
        error = path + ": cannot be written (" + WriteFailure(failure) + ")";
        DeleteFileW(temporary.c_str());
        return std::nullopt;
    }
    return temporary;
}

}  // namespace

// Reads the file, finds a "PUBLIC KEY" PEM block, decodes it to DER, parses the point, imports it
// into CNG and computes its fingerprint. Each step that fails sets `error` and returns nothing.
std::optional<PublicKey> PublicKey::Load(const std::string& path, std::string& error) {
    const auto text = ReadText(path, error);
    if (!text) {
        return std::nullopt;
    }
    const std::string notPem = path + " is not a PEM public key (make one with klvpkg keygen)";
    const auto pem =
        keys::FindPem(*text, [](std::string_view label) { return label == "PUBLIC KEY"; });
    // A block with PEM headers is refused just like a missing block or bad base64; all three leave
    // `der` empty.
    const auto der = pem && !pem->headers ? FromBase64(pem->base64) : std::nullopt;
    if (!der) {
        error = notPem;
        return std::nullopt;
    }
    auto key = std::make_unique<Key>();
    keys::Point point{};
    // Only the recognised read failures get specific messages; any other result falls to the
    // generic "not a PEM public key" text.
    switch (keys::ReadPublicKeyInfo(*der, point)) {
        case keys::KeyRead::Ok:
            break;
        case keys::KeyRead::OtherAlgorithm:
            error = path + " is not an ECDSA P-256 public key";
            return std::nullopt;
        case keys::KeyRead::CompressedPoint:
            error = path +
                    " holds its point compressed, which this program cannot read (write it out "
                    "uncompressed: openssl ec -pubin -pubout -conv_form uncompressed)";
            return std::nullopt;
        default:
            error = notPem;
            return std::nullopt;
    }
    // The null third argument imports the point alone, with no private scalar.
    if (!cng::ImportKey(key->cng, point, nullptr)) {
        error = notPem;
        return std::nullopt;
    }
    const auto fingerprint = cng::FingerprintOf(point);
    if (!fingerprint) {
        error = path + ": its fingerprint could not be computed";
        return std::nullopt;
    }
    PublicKey loaded(std::move(key));
    loaded.fingerprint_ = *fingerprint;
    return loaded;
}

// Follows the same steps as PublicKey::Load but for a private key. Each copy of secret material is
// wiped once it has served: the file text once the block is found, the block's base64 once
// decoded, and the DER once parsed.
std::optional<KeyPair> KeyPair::Load(const std::string& path, std::string& error) {
    auto text = ReadText(path, error);
    if (!text) {
        return std::nullopt;
    }
    const std::string notPem = path + " is not a PEM private key (make one with klvpkg keygen)";
    auto pem = PrivatePem(*text);
    Wipe(text->data(), text->size());
    if (!pem) {
        error = notPem;
        return std::nullopt;
    }
    // An "ENCRYPTED PRIVATE KEY" label and a block carrying PEM headers are both treated as
    // encrypted keys.
    if (pem->label == "ENCRYPTED PRIVATE KEY" || pem->headers) {
        error = path +
                " is an encrypted private key; write it out unencrypted first (openssl pkey -in "
                "KEY -out PLAIN)";
        return std::nullopt;
    }
    // "PRIVATE KEY" is read as PKCS#8 and "EC PRIVATE KEY" with the EC reader. Any other label
    // that PrivatePem let through, such as "RSA PRIVATE KEY", is refused here as not ECDSA P-256.
    const bool pkcs8 = pem->label == "PRIVATE KEY";
    if (!pkcs8 && pem->label != "EC PRIVATE KEY") {
        error = path + " is not an ECDSA P-256 private key";
        return std::nullopt;
    }
    auto der = FromBase64(pem->base64);
    Wipe(pem->base64.data(), pem->base64.size());
    if (!der) {
        error = notPem;
        return std::nullopt;
    }
    auto key = std::make_unique<Key>();
    // Both readers fill the scalar `d` and the point inside `key`, which the import below needs
    // together.
    const keys::KeyRead read = pkcs8 ? keys::ReadPrivateKeyInfo(*der, key->d, key->point)
                                     : keys::ReadEcPrivateKey(*der, key->d, key->point);
    Wipe(der->data(), der->size());
    switch (read) {
        case keys::KeyRead::Ok:
            break;
        case keys::KeyRead::OtherAlgorithm:
            error = path + " is not an ECDSA P-256 private key";
            return std::nullopt;
        case keys::KeyRead::NoPublicPoint:
        case keys::KeyRead::CompressedPoint:
            // CNG takes a private key only together with its point as X and Y.
            error = path +
                    " does not hold its public key uncompressed beside the private one, which "
                    "this program needs (write it out again: openssl pkey -in KEY -out NEW)";
            return std::nullopt;
        default:
            error = notPem;
            return std::nullopt;
    }
    if (!cng::ImportKey(key->cng, key->point, &key->d)) {
        error = notPem;
        return std::nullopt;
    }
    const auto fingerprint = cng::FingerprintOf(key->point);
    if (!fingerprint) {
        error = path + ": its fingerprint could not be computed";
        return std::nullopt;
    }
    KeyPair loaded(std::move(key));
    loaded.fingerprint_ = *fingerprint;
    return loaded;
}

// Checks both paths before writing anything. A file that already exists blocks the save unless
// `overwrite` is set, and a directory blocks it even then. It then encodes both keys as PEM,
// writes each to a temporary and renames them into place.
bool KeyPair::Save(const std::string& privatePath, const std::string& publicPath, bool overwrite,
                   std::string& error) const {
    const auto widePrivate = WideTextIfValid(privatePath);
    const auto widePublic = WideTextIfValid(publicPath);
    if (!widePrivate || !widePublic) {
        // When neither path converts, the message names the private path.
        error = (widePrivate ? publicPath : privatePath) + ": cannot be written (not UTF-8)";
        return false;
    }
    // Pairs of pointers avoid copying the paths. A path that does not exist yet passes this check.
    for (const auto& [path, wide] :
         {std::pair{&privatePath, &*widePrivate}, std::pair{&publicPath, &*widePublic}}) {
        const DWORD attributes = GetFileAttributesW(wide->c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            continue;
        }
        if (!overwrite) {
            error = *path + " already exists; pass --force to replace it";
            return false;
        }
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            error = *path + " is a directory; move it away or choose another --out";
            return false;
        }
    }
    // The private DER is wiped as soon as its base64 exists; the public encoding is not secret and
    // is left as is.
    std::vector<uint8_t> privateDer = keys::PrivateKeyInfo(key_->d, key_->point);
    auto privateBase64 = ToBase64(privateDer);
    Wipe(privateDer.data(), privateDer.size());
    const auto publicBase64 = ToBase64(keys::PublicKeyInfo(key_->point));
    if (!privateBase64 || !publicBase64) {
        error = "the key could not be written as PEM";
        return false;
    }
    std::string privatePem = keys::PemText("PRIVATE KEY", *privateBase64);
    Wipe(privateBase64->data(), privateBase64->size());
    const std::string publicPem = keys::PemText("PUBLIC KEY", *publicBase64);

    // Both files are written in full before either takes its name.
    const auto privateTemp = WriteTemporary(privatePath, *widePrivate, privatePem, true, error);
    // The private PEM text is wiped whether or not its temporary was written.
    Wipe(privatePem.data(), privatePem.size());
    if (!privateTemp) {
        return false;
    }
    // `false` writes the public key with default security rather than the user-only descriptor.
    const auto publicTemp = WriteTemporary(publicPath, *widePublic, publicPem, false, error);
    if (!publicTemp) {
        // The private temporary goes too, so a failed save leaves no stray file.
        DeleteFileW(privateTemp->c_str());
        return false;
    }
    // The public key takes its name first, the old one kept aside; the private key goes
    // last, and when it cannot, the old public key comes back: a failure leaves the old
    // pair as it was.
    constexpr DWORD kMove = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
    const std::wstring publicKept = *widePublic + L".old-klvpkg";
    // Whether the public file exists is checked again here rather than taken from the loop above.
    const bool hadPublic = GetFileAttributesW(widePublic->c_str()) != INVALID_FILE_ATTRIBUTES;
    // The old public key is renamed aside; MOVEFILE_REPLACE_EXISTING lets this overwrite a kept
    // file left by an earlier run.
    if (hadPublic && !MoveFileExW(widePublic->c_str(), publicKept.c_str(), kMove)) {
        error = publicPath + ": cannot be replaced (" + WriteFailure(GetLastError()) + ")";
        DeleteFileW(privateTemp->c_str());
        DeleteFileW(publicTemp->c_str());
        return false;
    }
    // If the new public key cannot take its name, both temporaries are deleted and the kept old
    // file is moved back. The result of that move back is not checked.
    if (!MoveFileExW(publicTemp->c_str(), widePublic->c_str(), kMove)) {
        error = publicPath + ": cannot be written (" + WriteFailure(GetLastError()) + ")";
        DeleteFileW(privateTemp->c_str());
        DeleteFileW(publicTemp->c_str());
        if (hadPublic) {
            MoveFileExW(publicKept.c_str(), widePublic->c_str(), kMove);
        }
        return false;
    }
    // If the private rename fails, the old private file stays untouched. The new public file is
    // undone by restoring the kept one or, when there was none, by deleting it.
    if (!MoveFileExW(privateTemp->c_str(), widePrivate->c_str(), kMove)) {
        error = privatePath + ": cannot be written (" + WriteFailure(GetLastError()) + ")";
        DeleteFileW(privateTemp->c_str());
        if (hadPublic) {
            MoveFileExW(publicKept.c_str(), widePublic->c_str(), kMove);
        } else {
            DeleteFileW(widePublic->c_str());
        }
        return false;
    }
    // The old private file was replaced directly by the rename above; only the kept public copy
    // remains to be removed.
    if (hadPublic) {
        DeleteFileW(publicKept.c_str());
    }
    return true;
}

}  // namespace klv::package
