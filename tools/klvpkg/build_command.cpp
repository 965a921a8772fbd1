/*
 * Turns klvpkg build's command-line values into PackageContents. Model IDs and USB IDs are parsed
 * from hex text, and images are read through ReadRegularFile under the package size limit.
 * CheckContents then judges the assembled result. Errors come back as text with an exit status:
 * ContentsFromRequest starts that status at the usage code, and only a failed image read changes
 * it.
 */
#include "tools/klvpkg/build_command.h"

#include "platform/hex_text.h"

#include "tools/core/exit_status.h"
#include "tools/core/file_checks.h"

namespace {

// Takes one to four hex digits, so four shifts of four bits never overflow 16 bits. For example
// "0ABC" gives 0x0ABC, while "" and "12345" are refused.
std::optional<uint16_t> ParseHex16(const std::string& text) {
    if (text.empty() || text.size() > 4) {
        return std::nullopt;
    }
    uint16_t value = 0;
    for (char c : text) {
        const int digit = HexDigitValue(c);
        if (digit < 0) {
            return std::nullopt;
        }
        value = static_cast<uint16_t>(value << 4 | digit);
    }
    return value;
}

// An empty file is refused with the usage status even though ReadRegularFile read it without
// error. Other read failures keep the status that ReadRegularFile chose.
std::optional<std::vector<uint8_t>> ReadImage(const std::string& path, const char* name,
                                              std::string& error, int& exitStatus) {
    klv::tools::FileRead read =
        klv::tools::ReadRegularFile(name, path, klv::tools::kPackageSizeLimit);
    if (!read.ok) {
        error = read.error;
        exitStatus = read.exitStatus;
        return std::nullopt;
    }
    if (read.bytes.empty()) {
        error = std::string(name) + ": " + path + " is empty";
        exitStatus = klv::tools::kExitUsage;
        return std::nullopt;
    }
    return std::move(read.bytes);
}

}  // namespace

// Declared ahead so that ContentsFromRequest can call it; it is defined below.
static std::optional<klv::package::PackageContents> ContentsOf(const BuildRequest& request,
                                                               std::string& error, int& exitStatus);

// Each pair of characters makes one byte, in the order written. With a four-byte ModelId,
// "4B4C5632" gives 0x4B, 0x4C, 0x56, 0x32, and any non-hex character refuses the whole value.
std::optional<ModelId> ParseModelId(const std::string& text) {
    if (text.size() != 8) {
        return std::nullopt;
    }
    ModelId id;
    for (size_t i = 0; i < id.size(); ++i) {
        const int high = HexDigitValue(text[2 * i]);
        const int low = HexDigitValue(text[2 * i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        id[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return id;
}

// Splits at the first colon and parses each side as 16-bit hex. "0ABC:1234" gives vendor 0x0ABC
// and product 0x1234; ":1234" fails because the vendor side is empty.
std::optional<UsbId> ParseUsbId(const std::string& text) {
    const size_t colon = text.find(':');
    if (colon == std::string::npos) {
        return std::nullopt;
    }
    const auto vendor = ParseHex16(text.substr(0, colon));
    const auto product = ParseHex16(text.substr(colon + 1));
    if (!vendor || !product) {
        return std::nullopt;
    }
    return UsbId{*vendor, *product};
}

std::optional<klv::package::PackageContents> ContentsFromRequest(const BuildRequest& request,
                                                                 std::string& error,
                                                                 int* exitStatus) {
    // Parse failures leave the usage code in place; only ReadImage writes another status here.
    int status = klv::tools::kExitUsage;
    auto contents = ContentsOf(request, error, status);
    // The caller's status is written only on failure, and only when a pointer was passed.
    if (!contents && exitStatus != nullptr) {
        *exitStatus = status;
    }
    return contents;
}

// Identifiers are parsed before any image is read, so a malformed --model or --usb is reported
// without touching the files. The first bad value ends the parse with its message.
static std::optional<klv::package::PackageContents> ContentsOf(const BuildRequest& request,
                                                               std::string& error,
                                                               int& exitStatus) {
    klv::package::PackageContents contents;
    contents.scrambled = !request.plain;
    for (const std::string& text : request.models) {
        const auto id = ParseModelId(text);
        if (!id) {
            error = "--model " + text + ": expected eight hex digits, e.g. 4B4C5632";
            return std::nullopt;
        }
        contents.modelIds.push_back(*id);
    }
    for (const std::string& text : request.usbIds) {
        const auto id = ParseUsbId(text);
        if (!id) {
            error = "--usb " + text + ": expected VID:PID in hex, e.g. 0ABC:1234";
            return std::nullopt;
        }
        contents.usbIds.push_back(*id);
    }
    contents.versionPrefixes = request.prefixes;
    contents.versionText = request.versionText;

    // --image1 is required here rather than by the parser. --image2 is optional and leaves
    // contents.image2 empty when not named.
    if (request.image1.empty()) {
        error = "--image1 is required";
        return std::nullopt;
    }
    auto image1 = ReadImage(request.image1, "--image1", error, exitStatus);
    if (!image1) {
        return std::nullopt;
    }
    contents.image1 = std::move(*image1);
    if (!request.image2.empty()) {
        auto image2 = ReadImage(request.image2, "--image2", error, exitStatus);
        if (!image2) {
            return std::nullopt;
        }
        contents.image2 = std::move(*image2);
    }

    // CheckContents judges the whole set at once; any text it returns becomes the error, with the
    // usage status left in place.
    const std::string problem = klv::package::CheckContents(contents);
    if (!problem.empty()) {
        error = problem;
        return std::nullopt;
    }
    return contents;
}
