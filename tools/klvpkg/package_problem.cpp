/*
 * Finds why a package file cannot be read, and checks whether its trailer's scrambling description
 * fits the file. FindPackageProblem checks the size and both magics, unscrambles a private copy,
 * and walks the records as the reader does. It returns the first problem, with its offset when the
 * problem has a place. TrailerScramblingRecognised applies the reader's scrambling bounds to the
 * trailer as stored.
 */
#include "tools/klvpkg/package_problem.h"

#include <cstring>
#include <memory>

#include "package/fw_package.h"
#include "package/package_layout.h"

using klv::package::kHeadSize;
using klv::package::kImageHeadSize;
using klv::package::kRecordHeadSize;
using klv::package::kRecordImage1;
using klv::package::kRecordImage2;
using klv::package::kRecordModelId;
using klv::package::kRecordSkip;
using klv::package::kRecordUsbId;
using klv::package::kRecordVersionPrefix;
using klv::package::kRecordVersionText;
using klv::package::kScrambleFlag;
using klv::package::kTrailerSize;
using klv::package::LoadLe32;
using klv::package::ReadTrailer;
using klv::package::Trailer;

namespace {

// Any type other than image 1 is named "image 2"; only the two image types are passed here.
std::string ImageName(uint8_t type) {
    return type == kRecordImage1 ? "image 1" : "image 2";
}

}  // namespace

bool TrailerScramblingRecognised(const uint8_t* bytes, uint32_t size) {
    if (size < FWPackage::kMinimumSize) {
        return false;
    }
    const Trailer trailer = ReadTrailer(bytes, size);
    if (trailer.scrambleFlag != kScrambleFlag) {
        return false;
    }
    // The same bounds the reader checks before it undoes the scrambling.
    const uint32_t count =
        trailer.scrambleCount == 0 ? trailer.scrambleLength : trailer.scrambleCount;
    // Cannot underflow, since sizes below kMinimumSize returned false above.
    const uint32_t room = size - FWPackage::kMinimumSize;
    if (trailer.scrambleLength > room || count > room) {
        return false;
    }
    // Computed in 64 bits so the sums cannot wrap; a count of 0 stands for the whole length. For a
    // count of 9, words is (9 - 1) / 4 = 2, so start + 8 must lie within the file; a count up to 4
    // needs only start to.
    const uint64_t start = uint64_t{size} - kTrailerSize - trailer.scrambleLength;
    const uint64_t words = count > 4 ? (uint64_t{count} - 1) / 4 : 0;
    return start + words * 4 <= size;
}

std::optional<PackageProblem> FindPackageProblem(const uint8_t* bytes, uint64_t size) {
    if (size < FWPackage::kMinimumSize) {
        return PackageProblem{"shorter than the " + std::to_string(FWPackage::kMinimumSize) +
                                  " bytes of head and trailer",
                              std::nullopt};
    }
    if (size > UINT32_MAX) {
        return PackageProblem{"larger than a package can be (4 GiB)", std::nullopt};
    }
    if (bytes[0] != 'K' || bytes[1] != 'L') {
        return PackageProblem{"the head magic is not \"KL\"", 0};
    }
    if (bytes[size - 2] != 'L' || bytes[size - 1] != 'V') {
        return PackageProblem{"the tail magic is not \"LV\"", size - 2};
    }
    const auto size32 = static_cast<uint32_t>(size);
    // The scrambling is undone on a copy, so the caller's bytes stay as stored.
    auto work = std::make_unique<uint8_t[]>(size32);
    std::memcpy(work.get(), bytes, size32);
    FWPackage::Unscramble(work.get(), size32);
    const uint8_t* const buffer = work.get();

    const uint64_t bodyEnd = size - kTrailerSize;
    // Indexed directly by the record type. A flag is set only for an image record with a nonzero
    // length, so an empty image record neither counts as present nor makes a later one a
    // duplicate.
    bool haveImage[3] = {false, false, false};
    uint64_t offset = kHeadSize;
    // As the reader: the first record is read even when the body is empty, so a package
    // of head and trailer alone takes the trailer's first bytes for a record.
    do {
        const uint8_t* record = buffer + offset;
        const uint8_t type = record[0];
        uint64_t end = 0;
        if (type == kRecordImage1 || type == kRecordImage2) {
            const uint32_t length = LoadLe32(record + 2);
            end = offset + kImageHeadSize + length;
            // An image record that reaches the file's end is not recorded; the bound check below
            // then reports it as running past the body.
            if (end < size) {
                if (haveImage[type]) {
                    return PackageProblem{"a second " + ImageName(type) + " record", offset};
                }
                haveImage[type] = length > 0;
            }
        } else {
            switch (type) {
                case kRecordSkip:
                case kRecordModelId:
                case kRecordVersionPrefix:
                case kRecordUsbId:
                case kRecordVersionText:
                    break;
                default:
                    return PackageProblem{"undefined record type " + std::to_string(type), offset};
            }
            // The other record kinds carry their length in their second byte.
            end = offset + kRecordHeadSize + record[1];
        }
        if (end > bodyEnd) {
            return PackageProblem{"the record of type " + std::to_string(type) +
                                      " runs past the body (to " + std::to_string(end) +
                                      ", the body ends at " + std::to_string(bodyEnd) + ")",
                                  offset};
        }
        // The walk must land exactly on the body's end; a record that stops short of it is
        // followed by reading another record from that point.
        offset = end;
    } while (offset != bodyEnd);
    if (!haveImage[kRecordImage1]) {
        return PackageProblem{"no main image (image 1)", std::nullopt};
    }
    return std::nullopt;
}
