/*
 * Turns a package's raw bytes and its parsed form into the text summary and the JSON object that
 * inspect prints. Both give validity, usability, the problem FindPackageProblem finds in the raw
 * bytes, the images with their lengths and SHA-256, the version text, model ids, version prefixes
 * and USB ids. The summary also describes the trailer's scrambling. The JSON adds the digest of
 * the whole file and merges in the caller's extra keys.
 */
#include "tools/klvpkg/package_report.h"

#include "platform/hex_text.h"

#include <cstring>
#include <nlohmann/json.hpp>
#include <sstream>

#include "package/package_layout.h"
#include "package/sha256.h"
#include "tools/core/console.h"
#include "tools/core/json_forms.h"
#include "tools/core/printable_text.h"
#include "tools/klvpkg/package_problem.h"

namespace {

// An instrument takes only a package that names its model; its port is found by the
// package's USB ids, or named by hand.
constexpr const char* kNoModel =
    "it names no model, and an instrument accepts only a package that names its model";
// Shown only in the summary, after "none" for the USB ids.
constexpr const char* kNoUsbIds =
    "nothing finds its instruments by themselves; their ports must be named";

// Two upper-case digits per byte, high nibble first: {0x0A, 0xFF} gives "0AFF".
std::string HexUpper(const uint8_t* bytes, size_t length) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (size_t i = 0; i < length; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0x0F];
    }
    return text;
}

// Printable ASCII as it stands, anything else as \xNN, in quotes.
std::string Quoted(const uint8_t* bytes, size_t length) {
    // For the bytes A, a quote and 0x07 the result is "A\"\x07" inside quotes, with the last two
    // digits from HexOf.
    std::string text = "\"";
    for (size_t i = 0; i < length; ++i) {
        const uint8_t c = bytes[i];
        if (c == '"' || c == '\\') {
            text += '\\';
            text += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7F) {
            text += static_cast<char>(c);
        } else {
            text += "\\x" + HexOf(&c, 1);
        }
    }
    return text + "\"";
}

// The high byte goes first, so 0x1A2B becomes "1A2B".
std::string Hex4(uint16_t value) {
    const uint8_t bytes[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    return HexUpper(bytes, 2);
}

// An empty image is shown as "none" here, while the JSON form still gives its length and digest.
std::string ImageLine(const FWImage& image) {
    if (image.empty()) {
        return "none";
    }
    return std::to_string(image.length) + " bytes, SHA-256 " + Sha256Hex(image);
}

// The scrambling as the trailer describes it, read from the file as stored.
std::string ScrambleLine(const std::vector<uint8_t>& raw) {
    using klv::package::kScrambleFlag;
    using klv::package::ReadTrailer;
    using klv::package::Trailer;
    // The file is too small to hold a head and a trailer, or too large for the 32-bit trailer
    // reader.
    if (raw.size() < FWPackage::kMinimumSize || raw.size() > UINT32_MAX) {
        return "no trailer";
    }
    const Trailer trailer = ReadTrailer(raw.data(), static_cast<uint32_t>(raw.size()));
    // A zero flag means the body is stored as is; any other flag goes on to the bounds check.
    if (trailer.scrambleFlag == 0) {
        return "none (plain)";
    }
    std::ostringstream line;
    if (!TrailerScramblingRecognised(raw.data(), static_cast<uint32_t>(raw.size()))) {
        // Numbers that describe no region of this file would only mislead.
        line << "trailer not recognised (flag 0x" << Hex4(trailer.scrambleFlag)
             << "); the body is read as stored";
        return line.str();
    }
    // "whole body" is added when the scrambled length covers everything between head and trailer
    // and the count equals that length or is 0, which stands for the length.
    if (trailer.scrambleFlag == kScrambleFlag &&
        trailer.scrambleLength == raw.size() - FWPackage::kMinimumSize &&
        (trailer.scrambleCount == trailer.scrambleLength || trailer.scrambleCount == 0)) {
        line << "whole body, ";
    }
    line << "flag 0x" << Hex4(trailer.scrambleFlag) << ", length " << trailer.scrambleLength
         << ", count " << trailer.scrambleCount;
    return line.str();
}

}  // namespace

std::string HexOf(const uint8_t* bytes, size_t length) {
    return HexBytes(bytes, length);
}

std::string Sha256Hex(const FWImage& image) {
    static const uint8_t kNothing = 0;
    // An empty image is hashed through a pointer to a static byte instead of the image's own
    // pointer; the length passed is still the image's.
    const uint8_t* data = image.empty() ? &kNothing : image.data.get();
    const auto digest = klv::package::Sha256Of(data, image.length);
    // When Sha256Of gives nothing, the text "unavailable" is returned in place of a digest.
    if (!digest) {
        return "unavailable";
    }
    return HexOf(digest->data(), digest->size());
}

std::string ProblemText(const std::vector<uint8_t>& raw) {
    const auto problem = FindPackageProblem(raw.data(), raw.size());
    if (!problem) {
        return "none";
    }
    // The offset is optional: problems tied to no place, such as a short file or a missing image
    // 1, get no " at offset" part.
    return problem->reason +
           (problem->offset ? " at offset " + std::to_string(*problem->offset) : std::string());
}

std::string PackageSummary(const FWPackage& package, const std::vector<uint8_t>& raw,
                           const std::string& name) {
    std::ostringstream out;
    // The labels are padded to one width so the values line up in a column.
    out << "Package:          " << klv::tools::ShownText(name) << " (" << raw.size() << " bytes)\n";
    out << "Valid:            " << (package.valid ? "yes" : "no") << "\n";
    out << "Usable:           " << (package.IsUsable() ? "yes" : "no") << "\n";
    out << "Problem:          " << ProblemText(raw) << "\n";
    out << "Scrambling:       " << ScrambleLine(raw) << "\n";
    out << "Image 1:          " << ImageLine(package.image1) << "\n";
    out << "Image 2:          " << ImageLine(package.image2) << "\n";
    const auto* text = reinterpret_cast<const uint8_t*>(package.versionText);
    // strnlen stops at the array's size, so a version text that fills the whole field without a
    // terminating zero is still read within bounds.
    out << "Version text:     "
        << Quoted(text, strnlen(package.versionText, sizeof(package.versionText))) << "\n";
    out << "Model ids:        ";
    for (size_t i = 0; i < package.modelIds.size(); ++i) {
        // Each model id is printed as its 4 bytes in upper-case hex, in stored order, separated by
        // single spaces.
        out << (i ? " " : "") << HexUpper(package.modelIds[i].data(), 4);
    }
    out << (package.modelIds.empty() ? "none (" + std::string(kNoModel) + ")\n" : "\n");
    out << "Version prefixes: ";
    for (size_t i = 0; i < package.versionPrefixes.size(); ++i) {
        const VersionPrefix& entry = package.versionPrefixes[i];
        out << (i ? " " : "") << Quoted(entry.prefix, entry.prefixLength);
    }
    out << (package.versionPrefixes.empty() ? "none\n" : "\n");
    out << "USB ids:          ";
    for (size_t i = 0; i < package.usbIds.size(); ++i) {
        out << (i ? " " : "") << Hex4(package.usbIds[i].vendorId) << ":"
            << Hex4(package.usbIds[i].productId);
    }
    out << (package.usbIds.empty() ? "none (" + std::string(kNoUsbIds) + ")\n" : "\n");
    return out.str();
}

std::string PackageJson(const FWPackage& package, const std::vector<uint8_t>& raw,
                        const nlohmann::ordered_json& extra) {
    using Json = nlohmann::ordered_json;
    auto image = [](const FWImage& img) {
        return Json{{"length", img.length}, {"sha256", Sha256Hex(img)}};
    };
    // Each value as in every JSON output of the tools (json_forms.h): ids in upper-case
    // hex as the summary shows them, texts as text with their exact bytes beside them in
    // hex, digests in lower-case hex.
    Json models = Json::array();
    for (const ModelId& id : package.modelIds) {
        models.push_back(klv::tools::IdHex(id.data(), id.size()));
    }
    Json prefixes = Json::array();
    Json prefixesHex = Json::array();
    for (const VersionPrefix& entry : package.versionPrefixes) {
        const std::string_view prefix(reinterpret_cast<const char*>(entry.prefix),
                                      entry.prefixLength);
        prefixes.push_back(klv::tools::JsonText(prefix));
        prefixesHex.push_back(klv::tools::LowerHex(prefix));
    }
    Json usb = Json::array();
    for (const UsbId& id : package.usbIds) {
        usb.push_back(Json{{"vendorId", id.vendorId},
                           {"productId", id.productId},
                           {"id", klv::tools::UsbIdText(id.vendorId, id.productId)}});
    }
    const std::string_view versionText(package.versionText,
                                       strnlen(package.versionText, sizeof(package.versionText)));
    const auto fileDigest = klv::package::Sha256Of(raw.data(), raw.size());
    // Every key is set here, "problem" as null, so the key order stays the same whether or not a
    // problem is found below; ordered_json keeps insertion order.
    Json report = {
        {"valid", package.valid},
        {"usable", package.IsUsable()},
        {"fileSha256",
         fileDigest ? Json(HexOf(fileDigest->data(), fileDigest->size())) : Json("unavailable")},
        {"image1", image(package.image1)},
        {"image2", image(package.image2)},
        {"versionText", klv::tools::JsonText(versionText)},
        {"versionTextHex", klv::tools::LowerHex(versionText)},
        {"modelIds", models},
        {"versionPrefixes", prefixes},
        {"versionPrefixesHex", prefixesHex},
        {"usbIds", usb},
        {"problem", nullptr},
        {"servesNoInstrument", package.modelIds.empty() ? Json(kNoModel) : Json(nullptr)},
    };
    if (const auto problem = FindPackageProblem(raw.data(), raw.size())) {
        report["problem"] = Json{
            {"reason", problem->reason},
            {"offset", problem->offset ? Json(*problem->offset) : Json(nullptr)},
        };
    }
    // A key from extra replaces a key of the same name in place, and new keys follow the package's
    // own.
    for (const auto& [key, value] : extra.items()) {
        report[key] = value;
    }
    // Indented by 2 spaces, with a closing newline.
    return report.dump(2) + "\n";
}
