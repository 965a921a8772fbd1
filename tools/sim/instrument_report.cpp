/*
 * Compares what the instrument reassembled with a firmware package. Each image must have ended,
 * match the package's length and hold the same bytes.
 */
#include "tools/sim/instrument_report.h"

#include <algorithm>

#include "package/fw_package.h"

namespace klv::sim {

bool ReceivedImage::Matches(const FWImage& image) const {
    // An empty image is not compared byte by byte.
    return ended && bytes.size() == image.length &&
           (image.length == 0 || std::equal(bytes.begin(), bytes.end(), image.data.get()));
}

bool ImagesMatch(const InstrumentReport& report, const FWPackage& package) {
    if (!report.image1.Matches(package.image1)) {
        return false;
    }
    // With no image 2 in the package, even starting one fails the match.
    if (package.image2.empty()) {
        return !report.image2.started;
    }
    return report.image2.Matches(package.image2);
}

}  // namespace klv::sim
