/*
 * Writes the package built into klvflash to a file, byte for byte. The checks run in order, and
 * each refusal ends in "nothing was written". There must be a built-in package, and the target
 * must not be a directory. Its folder must exist, and an existing target, a link included, needs
 * --force. Only then is a copy written atomically, and the message reports its size and SHA-256.
 */
#include "tools/klvflash/package_export.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "package/package_resource.h"
#include "tools/core/console.h"
#include "tools/core/exit_status.h"
#include "tools/core/utf8_path.h"
#include "tools/klvflash/run_report.h"
#include "tools/klvpkg/file_io.h"

namespace klv::tools {

namespace fs = std::filesystem;

int ExportBuiltInPackage(const std::string& path, bool force, RunEnd& run, TextSink& text) {
    const std::string shown = "--export-package " + ShownText(path);
    const std::string nothing = "; nothing was written";
    const uint8_t* bytes = nullptr;
    uint32_t size = 0;
    // A found package with a null pointer or zero size counts as none.
    if (!FindEmbeddedPackage(&bytes, &size) || bytes == nullptr || size == 0) {
        return run.Refuse(kExitNoPackage, "this klvflash carries no built-in package" + nothing);
    }
    std::error_code code;
    const fs::path target = Utf8Path(path);
    if (fs::is_directory(target, code)) {
        return run.Refuse(kExitUsage, shown + " is a directory; name a file" + nothing);
    }
    // A bare name such as "out.klv" has no parent path, so the current directory is checked.
    const fs::path parent = target.has_parent_path() ? target.parent_path() : fs::path(".");
    if (!fs::is_directory(parent, code)) {
        return run.Refuse(kExitUsage, shown + ": the folder " + ShownText(PathText(parent)) +
                                          " does not exist" + nothing);
    }
    // A link counts as there, also one that leads nowhere: replacing it is a choice.
    if (!force && fs::exists(fs::symlink_status(target, code))) {
        return run.Refuse(kExitUsage,
                          shown + " already exists; pass --force to replace it" + nothing);
    }
    // WriteFileAtomically takes a vector, so the embedded bytes are copied into one.
    const std::vector<uint8_t> copy(bytes, bytes + size);
    std::string error;
    if (!WriteFileAtomically(path, copy, error)) {
        return run.Refuse(kExitCannotWrite, "--export-package " + ShownText(error) + nothing);
    }
    text.Message("klvflash: wrote the built-in package to " + ShownText(path) + " (" +
                 std::to_string(size) + " bytes, SHA-256 " + Sha256Hex(bytes, size) +
                 "); klvpkg inspect shows what it holds");
    return kExitOk;
}

}  // namespace klv::tools
