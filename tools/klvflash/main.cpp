// klvflash: the headless updater. Everything it does is in klvflash_app.cpp.

#include <cstdio>

#include "tools/core/console.h"
#include "tools/klvflash/klvflash_app.h"

int main(int argc, char** argv) {
    return klv::tools::RunKlvflash(klv::tools::ToolArguments(argc, argv),
                                   {stdout, stderr, 0, klv::tools::SystemConfigPaths()});
}
