#pragma once
// The ODBC headers as unixODBC installs them.
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>
