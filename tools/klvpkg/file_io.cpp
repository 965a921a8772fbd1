/*
 * Writes a file whole or not at all. The bytes go to a temporary sibling with a random suffix,
 * which is then renamed onto the target; on either failure the temporary is removed.
 */
#include "tools/klvpkg/file_io.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <system_error>

#include "tools/core/utf8_path.h"

namespace fs = std::filesystem;

bool WriteFileAtomically(const std::string& pathText, const std::vector<uint8_t>& bytes,
                         std::string& error) {
    using klv::tools::PathText;
    const fs::path path = klv::tools::Utf8Path(pathText);
    std::random_device seed;
    // The random suffix keeps two writers of the same path from sharing one temporary file.
    // Placing it beside the target keeps the rename within one folder.
    const fs::path temp = klv::tools::Utf8Path(pathText + ".tmp" + std::to_string(seed()));
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out) {
            error = PathText(temp) + ": " + std::strerror(errno);
            return false;
        }
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        // close() flushes the stream, so a failed write, such as on a full disk, shows up in the
        // stream state checked next.
        out.close();
        if (!out) {
            error = PathText(temp) + ": write failed";
            std::error_code ignored;
            fs::remove(temp, ignored);
            return false;
        }
    }
    std::error_code ec;
    fs::rename(temp, path, ec);
    if (ec) {
        error = pathText + ": " + ec.message();
        std::error_code ignored;
        fs::remove(temp, ignored);
        return false;
    }
    return true;
}
