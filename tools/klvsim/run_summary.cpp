/*
 * Turns the engine's report and the way the run ended into klvsim's closing text and exit status.
 * PrintSummary takes one InstrumentReport snapshot and, after a finished run, compares the
 * received images with the package. It checks the faults asked for against those that struck, then
 * prints a detail block and one verdict line; when quiet, it prints only the verdict line. The
 * helpers in the anonymous namespace only build text for the detail block.
 */
#include "tools/klvsim/run_summary.h"

#include "tools/core/exit_status.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "tools/sim/fault_names.h"

using klv::sim::EngineEnd;
using klv::sim::Fault;
using klv::sim::InstrumentEngine;
using klv::sim::InstrumentReport;
using klv::sim::ReceivedImage;

namespace {

// Lower-case hex, two characters per digest byte, so 64 characters for SHA-256; if EVP_Digest
// fails, the line shows "(unavailable)" rather than ending the summary.
std::string Sha256(const std::vector<uint8_t>& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        return "(unavailable)";
    }
    std::string text;
    char hex[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(hex, sizeof hex, "%02x", digest[i]);
        text += hex;
    }
    return text;
}

std::string EndText(const RunEnding& ending) {
    switch (ending.end) {
        case EngineEnd::Finished:
            return "the finish command was acknowledged";
        case EngineEnd::IdleTimeout:
            return "nothing arrived for " + std::to_string(ending.idleSeconds) + " s";
        case EngineEnd::StreamClosed:
            // Any nonzero signal other than 2 is printed as SIGTERM, since the endpoint watches
            // only SIGINT and SIGTERM.
            if (ending.signal != 0) {
                return std::string("interrupted by ") + (ending.signal == 2 ? "SIGINT" : "SIGTERM");
            }
            return "the line closed";
        case EngineEnd::Gone:
            return "the instrument went away (fault)";
        case EngineEnd::Stopped:
        case EngineEnd::Running:
            break;
    }
    return "stopped";
}

// Gives, for example, "image 2: 1000 of 4096 announced bytes, not ended, sha256 <hex>"; the digest
// covers only the bytes actually received.
std::string ImageLine(int number, const ReceivedImage& image) {
    std::string line = "image " + std::to_string(number) + ": ";
    if (!image.started) {
        return line + "not sent";
    }
    line += std::to_string(image.bytes.size()) + " of " + std::to_string(image.announced) +
            " announced bytes, " + (image.ended ? "ended" : "not ended") + ", sha256 " +
            Sha256(image.bytes);
    return line;
}

// Why the received images differ from the package, or empty when they match.
std::string Mismatch(const InstrumentReport& r, const FWPackage& package) {
    std::string why;
    // Joins reasons with "; ", so two problems read "image 2 was not sent; image 1 was not ended".
    auto add = [&why](const std::string& text) { why += (why.empty() ? "" : "; ") + text; };
    auto compare = [&](int number, const ReceivedImage& got, const FWImage& want) {
        const std::string name = "image " + std::to_string(number);
        // An empty package image means nothing should arrive under that number, so sending one is
        // the only complaint possible here.
        if (want.empty()) {
            if (got.started) {
                add(name + " was sent, but the package has none");
            }
            return;
        }
        // Only the first check that applies is reported, so a short, unended image shows as not
        // ended rather than by its length.
        if (!got.started) {
            add(name + " was not sent");
        } else if (!got.ended) {
            add(name + " was not ended");
        } else if (got.bytes.size() != want.length) {
            add(name + " has " + std::to_string(got.bytes.size()) + " bytes, the package " +
                std::to_string(want.length));
        } else if (std::memcmp(got.bytes.data(), want.data.get(), want.length) != 0) {
            add(name + " differs from the package's");
        }
    };
    compare(2, r.image2, package.image2);
    compare(1, r.image1, package.image1);
    return why;
}

}  // namespace

// Each struck name accounts for one asked fault and is removed once matched, so asking twice for a
// fault that struck once still reports it: asked [A, A, B], struck [A] gives missing [A, B].
std::vector<std::string> FaultsNotReached(const std::vector<Fault>& asked,
                                          const std::vector<std::string>& struck) {
    std::vector<std::string> left = struck;
    std::vector<std::string> missing;
    for (const Fault& fault : asked) {
        const std::string name = klv::sim::FaultName(fault);
        const auto found = std::find(left.begin(), left.end(), name);
        if (found != left.end()) {
            left.erase(found);
        } else {
            missing.push_back(name);
        }
    }
    return missing;
}

int PrintSummary(std::FILE* out, const InstrumentEngine& engine, const FWPackage* package,
                 const RunEnding& ending, bool quiet) {
    const InstrumentReport r = engine.Report();
    // Images are judged only after the finish was acknowledged; an unfinished run stands on its
    // violations alone.
    const bool compared = package != nullptr && r.finished;
    const bool matches = compared && engine.ImagesMatch(*package);
    // Unreached faults do not affect ok; they are checked separately so that they can give their
    // own verdict.
    const bool ok = r.violations.empty() && (!compared || matches);
    const std::vector<std::string> notReached =
        FaultsNotReached(ending.faultsAsked, r.faultsStruck);

    if (!quiet) {
        std::fprintf(out, "end: %s\n", EndText(ending).c_str());
        std::fprintf(out, "connections: %d\n", r.syncs);
        std::fprintf(out, "packets: %d\n", r.packetsReceived);
        if (!ending.linkLine.empty()) {
            std::fprintf(out, "%s\n", ending.linkLine.c_str());
        }
        std::fprintf(out, "%s\n", ImageLine(2, r.image2).c_str());
        std::fprintf(out, "%s\n", ImageLine(1, r.image1).c_str());
        std::fprintf(out, "finish: %s\n", r.finished ? "acknowledged" : "not received");
        if (package == nullptr) {
            std::fprintf(out, "images: not compared (no package)\n");
        } else if (r.image1.started || r.image2.started) {
            const std::string why = Mismatch(r, *package);
            std::fprintf(out, "images: %s%s\n",
                         why.empty() ? "match the package" : "differ: ", why.c_str());
        } else {
            std::fprintf(out, "images: none received\n");
        }
        for (const auto& fault : r.faultsStruck) {
            std::fprintf(out, "fault: %s\n", fault.c_str());
        }
        for (const auto& fault : notReached) {
            std::fprintf(out, "fault not reached: %s\n", fault.c_str());
        }
        if (r.violations.empty()) {
            std::fprintf(out, "violations: none\n");
        }
        // A host that gets one rule wrong usually gets it wrong in every chunk.
        constexpr size_t kShown = 20;
        // With 25 violations this prints the first 20, then "... and 5 more".
        for (size_t i = 0; i < r.violations.size() && i < kShown; ++i) {
            std::fprintf(out, "violation: %s\n", r.violations[i].c_str());
        }
        if (r.violations.size() > kShown) {
            std::fprintf(out, "violation: ... and %zu more\n", r.violations.size() - kShown);
        }
    }
    std::string unreached;
    for (const auto& fault : notReached) {
        unreached += (unreached.empty() ? "" : ", ") + fault;
    }
    // Three outcomes: ok, NOT EXERCISED when no rule was broken but an asked fault never struck,
    // and FAILED otherwise, which also lists any faults not reached.
    if (ok && notReached.empty()) {
        std::fprintf(out, "verdict: ok\n");
    } else if (ok) {
        // The host did nothing wrong, but the case the fault was meant to exercise never
        // happened: a test must not pass on it unnoticed.
        std::fprintf(out, "verdict: NOT EXERCISED (fault%s not reached: %s)\n",
                     notReached.size() == 1 ? "" : "s", unreached.c_str());
        // This path returns early, so it flushes here instead of below.
        std::fflush(out);
        return klv::tools::kExitFaultNotReached;
    } else {
        // One violation plus differing images reads "verdict: FAILED (1 violation, images differ
        // from the package)"; differing images alone show "0 violations".
        std::fprintf(out, "verdict: FAILED (%zu violation%s%s%s%s)\n", r.violations.size(),
                     r.violations.size() == 1 ? "" : "s",
                     compared && !matches ? ", images differ from the package" : "",
                     unreached.empty() ? "" : "; not reached: ", unreached.c_str());
    }
    std::fflush(out);
    // Every FAILED verdict exits with kExitHostFault, whether violations or differing images
    // caused it.
    return ok ? klv::tools::kExitOk : klv::tools::kExitHostFault;
}
