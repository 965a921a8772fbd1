/*
 * Computes and checks a SHA-256 digest held in a package's first record, working on the plain
 * bytes of a container whose trailer may mark a region of rotated words. PlainByte and
 * SetPlainByte turn one offset into the whole stored word that holds it, rotating it to read a
 * byte and rotating it back after a write; PlainBytes and StorePlainBytes build on them.
 * SealPackage marks the head, zeroes the digest field, hashes the stored bytes with that field
 * zeroed and writes the result into the field. CheckIntegrity reads the same record back,
 * recomputes the digest the same way and reports the verdict, optionally also hashing with the
 * signature field zeroed.
 */
#include "package/package_integrity.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "package/package_layout.h"

namespace klv::package {

namespace {

// Nothing here means the package is not framed, or the trailer marks no rotated region. Callers
// treat both cases alike and read every byte as stored.
std::optional<RotatedWords> RegionOf(const uint8_t* bytes, uint32_t size) {
    if (bytes == nullptr || size < kHeadSize + kTrailerSize || !HasMagic(bytes, size)) {
        return std::nullopt;
    }
    return RotatedRegion(bytes, size);
}

// `base` holds the package's bytes from `baseOffset` on, as stored; a word that the
// trailer rotates is whole in it.
uint8_t PlainByte(const uint8_t* base, uint64_t baseOffset,
                  const std::optional<RotatedWords>& region, uint64_t offset) {
    // `base` may be a copy starting at `baseOffset`, so offsets are rebased before indexing.
    // Inside the region, the little-endian word is rotated left by kScrambleRotation and the byte
    // is picked by its place in the word. For example, offset = wordStart + 2 takes bits 16 to 23.
    if (!region || !region->Holds(offset)) {
        return base[offset - baseOffset];
    }
    const uint64_t wordStart = region->WordStart(offset);
    const uint32_t word = std::rotl(LoadLe32(base + (wordStart - baseOffset)), kScrambleRotation);
    return static_cast<uint8_t>(word >> (8 * (offset - wordStart)));
}

// Read-modify-write of one word: rotate left to plain, replace one byte, rotate right back to
// stored. For example, offset = wordStart + 1 gives shift 8, clearing mask 0xFF00 before the value
// is or-ed in. The whole word must lie within `base`.
void SetPlainByte(uint8_t* base, uint64_t baseOffset, const std::optional<RotatedWords>& region,
                  uint64_t offset, uint8_t value) {
    if (!region || !region->Holds(offset)) {
        base[offset - baseOffset] = value;
        return;
    }
    const uint64_t wordStart = region->WordStart(offset);
    uint8_t* stored = base + (wordStart - baseOffset);
    uint32_t word = std::rotl(LoadLe32(stored), kScrambleRotation);
    const int shift = static_cast<int>(8 * (offset - wordStart));
    word = (word & ~(uint32_t{0xFF} << shift)) | (uint32_t{value} << shift);
    StoreLe32(stored, std::rotr(word, kScrambleRotation));
}

// The plain bytes [offset, offset + length), or nothing when they do not lie in the body.
std::optional<std::vector<uint8_t>> PlainBytes(const uint8_t* bytes, uint32_t size,
                                               const std::optional<RotatedWords>& region,
                                               uint64_t offset, uint64_t length) {
    // The sum is taken in 64 bits so it cannot wrap. A range that reaches into the trailer is
    // refused.
    if (offset + length > uint64_t{size} - kTrailerSize) {
        return std::nullopt;
    }
    std::vector<uint8_t> out(length);
    for (uint64_t i = 0; i < length; ++i) {
        out[i] = PlainByte(bytes, 0, region, offset + i);
    }
    return out;
}

// True only for a skip-type record whose length byte equals `length` and whose bytes 2 to 5 hold
// the tag. The record must have at least 6 bytes.
bool StartsWith(const std::vector<uint8_t>& record, uint8_t length, const uint8_t (&tag)[4]) {
    return record[0] == kRecordSkip && record[1] == length &&
           std::equal(std::begin(tag), std::end(tag), record.begin() + 2);
}

// Checks the tag alone, so CheckIntegrity can tell a record that is missing from one that is
// present but malformed.
bool HasTag(const std::vector<uint8_t>& record, const uint8_t (&tag)[4]) {
    return std::equal(std::begin(tag), std::end(tag), record.begin() + 2);
}

constexpr PlainRange kDigestField{kDigestFieldOffset, 32};
constexpr PlainRange kSignatureField{kSignatureFieldOffset, 64};

// The report is taken by value, so fields filled before the mismatch, such as `stored`, are kept
// in the result.
IntegrityReport Mismatch(IntegrityReport report, std::string reason) {
    report.verdict = Integrity::Mismatch;
    report.reason = std::move(reason);
    return report;
}

}  // namespace

const char* IntegrityName(Integrity verdict) {
    switch (verdict) {
        case Integrity::Absent:
            return "absent";
        case Integrity::Verified:
            return "verified";
        case Integrity::Mismatch:
            return "mismatch";
    }
    // Reached only for a value outside the enumerators, which is then named as a mismatch.
    return "mismatch";
}

// Hashes the stored bytes, except that the plain bytes of each zeroed field count as zero. A field
// is clamped to the package, and skipped when that leaves it empty. An end that falls in the
// rotated region is widened to whole words. For example, with words from 8 on, a field [10,42)
// becomes the window [8,44).
std::optional<Sha256Digest> DigestWithZeroedFields(const uint8_t* bytes, uint32_t size,
                                                   std::span<const PlainRange> zeroed) {
    const std::optional<RotatedWords> region = RegionOf(bytes, size);
    struct Window {
        uint64_t begin;
        uint64_t end;
    };
    // Each field widened to whole rotated words: a stored word mixes the bits of its
    // four plain bytes.
    std::vector<Window> windows;
    for (const PlainRange& field : zeroed) {
        uint64_t begin = std::min<uint64_t>(field.offset, size);
        uint64_t end = std::min<uint64_t>(field.offset + field.length, size);
        if (begin >= end) {
            continue;
        }
        if (region && region->Holds(begin)) {
            begin = region->WordStart(begin);
        }
        if (region && region->Holds(end - 1)) {
            end = region->WordStart(end - 1) + 4;
        }
        windows.push_back({begin, end});
    }
    std::sort(windows.begin(), windows.end(),
              [](const Window& a, const Window& b) { return a.begin < b.begin; });
    std::vector<Window> merged;
    for (const Window& w : windows) {
        // `<=` also merges windows that only touch, so no byte is hashed twice and `cursor` never
        // moves back.
        if (!merged.empty() && w.begin <= merged.back().end) {
            merged.back().end = std::max(merged.back().end, w.end);
        } else {
            merged.push_back(w);
        }
    }

    Sha256 hash;
    uint64_t cursor = 0;
    for (const Window& w : merged) {
        hash.Update(bytes + cursor, w.begin - cursor);
        std::vector<uint8_t> copy(bytes + w.begin, bytes + w.end);
        // Every field is intersected with this window; a field that misses it gives from >= to and
        // zeroes nothing.
        for (const PlainRange& field : zeroed) {
            const uint64_t from = std::max(field.offset, w.begin);
            const uint64_t to = std::min(field.offset + field.length, w.end);
            for (uint64_t at = from; at < to; ++at) {
                SetPlainByte(copy.data(), w.begin, region, at, 0);
            }
        }
        hash.Update(copy.data(), copy.size());
        cursor = w.end;
    }
    // The rest of the package, trailer included, is hashed as stored.
    hash.Update(bytes + cursor, size - cursor);
    return hash.Final();
}

// Writes past the end, or into a package over 4 GiB, are silently dropped. The region comes from
// the package's own trailer, so bytes inside it are stored rotated.
void StorePlainBytes(std::vector<uint8_t>& package, uint64_t offset,
                     std::span<const uint8_t> bytes) {
    if (package.size() > UINT32_MAX || offset + bytes.size() > package.size()) {
        return;
    }
    const std::optional<RotatedWords> region =
        RegionOf(package.data(), static_cast<uint32_t>(package.size()));
    for (size_t i = 0; i < bytes.size(); ++i) {
        SetPlainByte(package.data(), 0, region, offset + i, bytes[i]);
    }
}

// A skip-type record, so the parser steps over it. The length byte counts only the data after the
// 2-byte head. The digest bytes from 8 on stay zero for SealPackage to fill, and byte 7 stays zero
// as CheckIntegrity requires.
std::vector<uint8_t> DigestRecordBytes() {
    std::vector<uint8_t> record(kDigestRecordSize, 0);
    record[0] = kRecordSkip;
    record[1] = kDigestRecordSize - kRecordHeadSize;
    std::copy(std::begin(kDigestTag), std::end(kDigestTag), record.begin() + 2);
    record[6] = kDigestFormatSha256;
    return record;
}

// The fingerprint takes bytes 8 to 39; the 64 signature bytes from 40 on stay zero.
std::vector<uint8_t> SignatureRecordBytes(const Sha256Digest& fingerprint) {
    std::vector<uint8_t> record(kSignatureRecordSize, 0);
    record[0] = kRecordSkip;
    record[1] = kSignatureRecordSize - kRecordHeadSize;
    std::copy(std::begin(kSignatureTag), std::end(kSignatureTag), record.begin() + 2);
    record[6] = kSignatureSchemeEcdsaP256;
    std::copy(fingerprint.begin(), fingerprint.end(), record.begin() + 8);
    return record;
}

// The head mark is set before hashing, so the digest covers it. Packages too small to hold a head
// and trailer, or over 4 GiB, are refused unchanged.
bool SealPackage(std::vector<uint8_t>& package) {
    if (package.size() < kHeadSize + kTrailerSize || package.size() > UINT32_MAX) {
        return false;
    }
    package[2] = kSealedHeadMark[0];
    package[3] = kSealedHeadMark[1];
    const Sha256Digest zeros{};
    StorePlainBytes(package, kDigestFieldOffset, zeros);
    const PlainRange fields[] = {kDigestField};
    const auto digest =
        DigestWithZeroedFields(package.data(), static_cast<uint32_t>(package.size()), fields);
    if (!digest) {
        return false;
    }
    StorePlainBytes(package, kDigestFieldOffset, *digest);
    return true;
}

// An unmarked package without a digest record gets the report unchanged. A mark without a frame or
// record, a malformed record, or a record without the mark each give a mismatch. Otherwise the
// stored digest is compared with a freshly computed one.
IntegrityReport CheckIntegrity(const uint8_t* bytes, uint32_t size, bool withSignedDigest) {
    IntegrityReport report;
    if (bytes == nullptr) {
        return report;
    }
    const bool marked =
        size >= kHeadSize && bytes[2] == kSealedHeadMark[0] && bytes[3] == kSealedHeadMark[1];
    const bool framed = size >= kHeadSize + kTrailerSize && HasMagic(bytes, size);
    if (!framed) {
        return marked ? Mismatch(report,
                                 "the head says the package carries a digest, but the "
                                 "package has no intact frame")
                      : report;
    }
    // The frame is known to be intact here, so the region comes straight from the trailer.
    const std::optional<RotatedWords> region = RotatedRegion(bytes, size);
    const auto record = PlainBytes(bytes, size, region, kDigestRecordOffset, kDigestRecordSize);
    if (!record || !HasTag(*record, kDigestTag)) {
        return marked ? Mismatch(report,
                                 "the head says the package carries a digest, but its "
                                 "first record is not the digest record")
                      : report;
    }
    if (!StartsWith(*record, kDigestRecordSize - kRecordHeadSize, kDigestTag) ||
        (*record)[6] != kDigestFormatSha256 || (*record)[7] != 0) {
        return Mismatch(report, "the digest record is malformed");
    }
    Sha256Digest stored;
    std::copy(record->begin() + 8, record->end(), stored.begin());
    report.stored = stored;
    if (!marked) {
        return Mismatch(report, "the package's head lacks the mark of a package with a digest");
    }

    const auto signature =
        PlainBytes(bytes, size, region, kSignatureRecordOffset, kSignatureRecordSize);
    // A signature record is parsed into the report only when it is well formed; a malformed one is
    // left out of the report.
    if (signature && HasTag(*signature, kSignatureTag)) {
        // The digest covers this record whatever it holds; a damaged one shows as a
        // mismatch below.
        if (StartsWith(*signature, kSignatureRecordSize - kRecordHeadSize, kSignatureTag) &&
            (*signature)[6] == kSignatureSchemeEcdsaP256) {
            SignatureRecord found;
            std::copy_n(signature->begin() + 8, 32, found.fingerprint.begin());
            std::copy_n(signature->begin() + 40, 64, found.signature.begin());
            report.signature = found;
        }
    }

    const PlainRange digestOnly[] = {kDigestField};
    // Only the digest field is zeroed, so the signature record's bytes, whatever they hold, are
    // covered by the comparison.
    report.computed = DigestWithZeroedFields(bytes, size, digestOnly);
    if (!report.computed) {
        return Mismatch(report, "the digest could not be computed");
    }
    if (*report.computed != stored) {
        return Mismatch(report, "the digest does not match the package's contents");
    }
    // With both fields zeroed, the result depends on neither the digest nor the signature. It is
    // computed only after the stored digest has matched.
    if (withSignedDigest && report.signature) {
        const PlainRange both[] = {kDigestField, kSignatureField};
        report.signedDigest = DigestWithZeroedFields(bytes, size, both);
    }
    report.verdict = Integrity::Verified;
    return report;
}

}  // namespace klv::package
