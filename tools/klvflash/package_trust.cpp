/*
 * Adds the package trust options to the CLI11 command line and judges a package before any port
 * opens. AddPackageTrustOptions registers --require-digest and --trust, and makes them exclude
 * --list and --export-package when those options were added before it. It must therefore be called
 * after them. CheckPackageTrust first loads every --trust key, then picks the --package bytes or
 * the built-in ones. It checks, in order, the digest, whether the bytes form a KLV package at all,
 * the digest requirement and the signature. It returns nothing when the run may go on, or an
 * outcome to end it.
 */
#include "tools/klvflash/package_trust.h"

#include <CLI/CLI.hpp>

#include <cstdio>

#include "package/package_integrity.h"
#include "package/package_resource.h"
#include "package/package_signing.h"
#include "tools/core/console.h"
#include "tools/klvpkg/package_problem.h"

namespace klv::tools {

using klv::package::CheckIntegrity;
using klv::package::CheckTrust;
using klv::package::FingerprintHex;
using klv::package::Integrity;
using klv::package::IntegrityReport;
using klv::package::PublicKey;
using klv::package::Trust;

namespace {

// Every package refusal exits with kExitPackageUnusable under the headline "ERROR! 96", and its
// text ends by saying nothing was installed.
FlashOutcome Refused(const std::string& why) {
    return {kExitPackageUnusable, "ERROR! 96", why + " It was not installed."};
}

// A CLI11 validator passes on an empty returned string; any other string is the error shown for
// the value.
CLI::Validator NotEmpty() {
    return CLI::Validator(
        [](const std::string& value) {
            return value.empty() ? std::string("an empty value names nothing") : std::string();
        },
        "NOT EMPTY");
}

}  // namespace

void AddPackageTrustOptions(CLI::App& app, PackageTrustOptions& options) {
    // get_option_no_throw gives nullptr when the option was never added, so the exclusion below is
    // skipped in that case.
    CLI::Option* list = app.get_option_no_throw("--list");
    CLI::Option* require = app.add_flag("--require-digest", options.requireDigest,
                                        "Refuse a package that carries no digest (exit status 96)");
    CLI::Option* trust = app.add_option("--trust", options.trust,
                                        "Public key (PEM, from klvpkg keygen); the package must be "
                                        "signed by one of the keys "
                                        "given (repeatable; exit status 96 otherwise)")
                             ->check(NotEmpty())
                             ->option_text("KEY.pub");
    if (list != nullptr) {
        require->excludes(list);
        trust->excludes(list);
    }
    // An export writes the built-in package as it is; klvpkg verify checks the copy.
    if (CLI::Option* exportOpt = app.get_option_no_throw("--export-package")) {
        require->excludes(exportOpt);
        trust->excludes(exportOpt);
    }
}

std::optional<FlashOutcome> CheckPackageTrust(const std::vector<uint8_t>* fileBytes,
                                              const PackageTrustOptions& options, std::FILE* err) {
    std::vector<PublicKey> trusted;
    // The first key that fails to load ends the check with a usage outcome and an empty headline,
    // after its error has been written on err.
    for (const std::string& path : options.trust) {
        std::string error;
        auto key = PublicKey::Load(path, error);
        if (!key) {
            WriteText(err, "klvflash: " + options.trustSource + " " + error + "\n");
            return FlashOutcome{kExitUsage, "", ""};
        }
        trusted.push_back(std::move(*key));
    }

    const uint8_t* bytes = nullptr;
    uint32_t size = 0;
    if (fileBytes != nullptr) {
        if (fileBytes->size() > UINT32_MAX) {
            return Refused("The package is larger than any package can be.");
        }
        bytes = fileBytes->data();
        size = static_cast<uint32_t>(fileBytes->size());
    } else if (!FindEmbeddedPackage(&bytes, &size) || bytes == nullptr || size == 0) {
        return std::nullopt;
    }

    // The third argument is true only when keys were given.
    const IntegrityReport report = CheckIntegrity(bytes, size, !trusted.empty());
    // A digest mismatch is refused before the structural check, so damage is named as damage.
    if (report.verdict == Integrity::Mismatch) {
        return Refused("The package is damaged: " + report.reason +
                       ". Use an intact copy of the package.");
    }
    // A file that is no package at all (a key, an image, a text) would otherwise pass
    // as a package without digest and fail only once the port is open.
    if (const auto problem = FindPackageProblem(bytes, size)) {
        return Refused(
            std::string(fileBytes != nullptr ? "The file given with --package"
                                             : "The package built into klvflash") +
            " is not a usable KLV package: " + problem->reason +
            (problem->offset ? " at offset " + std::to_string(*problem->offset) : std::string()) +
            " (klvpkg inspect shows what it holds).");
    }
    // Mismatch already returned above.
    switch (report.verdict) {
        case Integrity::Mismatch:
            break;
        case Integrity::Absent:
            if (options.requireDigest) {
                return Refused(
                    "The package carries no digest, so damage to it cannot be ruled out "
                    "(" +
                    options.digestSource + ").");
            }
            WriteText(err,
                      "klvflash: warning: the package carries no digest; damage to it cannot "
                      "be detected\n");
            break;
        case Integrity::Verified:
            break;
    }

    // NotChecked and Trusted let the run go on.
    switch (CheckTrust(report, trusted)) {
        case Trust::NotChecked:
        case Trust::Trusted:
            return std::nullopt;
        case Trust::Unsigned:
            return Refused("The package is not signed, and " + options.trustSource +
                           " asks for a signed one.");
        case Trust::OtherKey:
            return Refused("The package is signed by another key (" +
                           FingerprintHex(report.signature->fingerprint) +
                           "), not by one given with " + options.trustSource + ".");
        case Trust::BadSignature:
            return Refused("The package's signature does not verify against the trusted key " +
                           FingerprintHex(report.signature->fingerprint) + ".");
        // Damaged falls through to the general refusal after the switch.
        case Trust::Damaged:
            break;
    }
    return Refused("The package is damaged.");
}

}  // namespace klv::tools
