#pragma once
// Why a serial port did not open, as far as the system tells: tried again the way the
// transport opens it. One implementation per OS (open_failure_posix.cpp,
// open_failure_win32.cpp).

#include <string>

enum class OpenFailure {
    Missing,       // no such device
    NoPermission,  // the user may not open it
    Busy,          // another program holds it
    Other,
};

OpenFailure DiagnoseOpenFailure(const std::string& path);
