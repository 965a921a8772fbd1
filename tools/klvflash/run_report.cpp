#include "tools/klvflash/run_report.h"

#include <nlohmann/json.hpp>

#include "package/sha256.h"
#include "tools/core/json_forms.h"

namespace klv::tools {

namespace {

using Json = nlohmann::ordered_json;

Json Image(const FWImage& image) {
    static const uint8_t kNothing = 0;
    return Json{{"length", image.length},
                {"sha256", Sha256Hex(image.empty() ? &kNothing : image.data.get(), image.length)}};
}

}  // namespace

std::string Sha256Hex(const uint8_t* bytes, size_t length) {
    const auto digest = klv::package::Sha256Of(bytes, length);
    if (!digest) {
        return "unavailable";
    }
    return LowerHex(digest->data(), digest->size());
}

std::string RunJson(const RunRecord& record) {
    // Each value as in every JSON output of the tools (json_forms.h): what is not known
    // is null, ids are upper-case hex as the texts show them, an instrument's texts are
    // text with their exact bytes beside them in hex.
    Json versions = Json::array();
    Json versionsHex = Json::array();
    for (const std::string& entry : record.instrument.versions) {
        versions.push_back(JsonText(entry));
        versionsHex.push_back(LowerHex(entry));
    }
    Json phases = Json::object();
    for (const PhaseTime& phase : record.phases) {
        phases[PhaseName(phase.phase)] = phase.seconds;
    }
    Json package = nullptr;
    if (record.package != nullptr) {
        package = Json{{"name", JsonText(record.packageName)},
                       {"fileSha256", record.packageFileSha256},
                       {"image1", Image(record.package->image1)},
                       {"image2", Image(record.package->image2)}};
    }
    Json report = {
        {"port", record.port.empty() ? Json(nullptr) : Json(record.port)},
        {"usb", record.usb ? Json{{"vendorId", record.usb->vendorId},
                                  {"productId", record.usb->productId},
                                  {"id", UsbIdText(record.usb->vendorId, record.usb->productId)}}
                           : Json(nullptr)},
        {"serial", record.serial.empty() ? Json(nullptr) : Json(record.serial)},
        {"model",
         record.instrument.model ? Json(IdHex(record.instrument.model->data(), 4)) : Json(nullptr)},
        {"maxPacket",
         record.instrument.maxPacket ? Json(*record.instrument.maxPacket) : Json(nullptr)},
        {"versions", versions},
        {"versionsHex", versionsHex},
        {"package", package},
        {"result", record.result},
        {"message", record.message},
        {"phases", phases},
    };
    if (record.instrument.versionsNotKept > 0) {
        report["versionsNotKept"] = record.instrument.versionsNotKept;
    }
    // Bytes that are not UTF-8 (a serial number read from the system) are replaced
    // rather than throwing.
    return report.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace klv::tools
