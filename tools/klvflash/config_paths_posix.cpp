// Where klvflash finds its configuration files on Linux.
#include <cstdlib>
#include <string>

#include "tools/klvflash/config_files.h"

namespace klv::tools {

ConfigPaths SystemConfigPaths() {
    ConfigPaths paths;
    paths.system = "/etc/klv/klvflash.conf";
    // A relative XDG_CONFIG_HOME is to be ignored, as an unset one.
    const char* configHome = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    if (configHome != nullptr && configHome[0] == '/') {
        paths.user = std::string(configHome) + "/klv/klvflash.conf";
    } else if (home != nullptr && home[0] == '/') {
        paths.user = std::string(home) + "/.config/klv/klvflash.conf";
    }
    return paths;
}

}  // namespace klv::tools
