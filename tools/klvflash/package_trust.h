#pragma once
// klvflash's checks of the package before any port is opened: a damaged package (its
// digest does not match) and a file that is no usable package (the reader's reason is
// named) are never installed; --require-digest refuses one without a digest; --trust
// refuses one that is not signed by one of the given keys.

namespace CLI {
class App;
}  // namespace CLI

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "tools/core/flash_messages.h"

namespace klv::tools {

struct PackageTrustOptions {
    bool requireDigest = false;
    std::vector<std::string> trust;
    // Where the keys and the digest requirement come from, as the refusals name them.
    std::string trustSource = "--trust";
    std::string digestSource = "--require-digest";
};

void AddPackageTrustOptions(CLI::App& app, PackageTrustOptions& options);

// `fileBytes`: the package read from --package, or null for the one built in (none
// built in: nothing to check here, Connect reports it). Nothing when the update may go
// on (a package without digest is named on stderr); otherwise how the run ends: an
// outcome to print (96), or a usage error already described on stderr (an empty
// headline, exit 64).
std::optional<FlashOutcome> CheckPackageTrust(const std::vector<uint8_t>* fileBytes,
                                              const PackageTrustOptions& options, std::FILE* err);

}  // namespace klv::tools
