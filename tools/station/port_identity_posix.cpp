/*
 * Identifies a port by its device node's major and minor numbers, or by its name when it is no
 * device node.
 */
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "tools/station/instrument_source.h"

namespace klv::tools {

std::string PortIdentity(const std::string& name) {
    struct stat facts {};
    if (stat(name.c_str(), &facts) != 0 || !(S_ISCHR(facts.st_mode) || S_ISBLK(facts.st_mode))) {
        return "name:" + name;
    }
    return "device:" + std::to_string(major(facts.st_rdev)) + ":" +
           std::to_string(minor(facts.st_rdev));
}

}  // namespace klv::tools
