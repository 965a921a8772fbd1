#pragma once
// The pieces of the ODBC line database that its tests look at on their own.

#include <string>

#include "tools/records/line_database.h"
#include "tools/records/odbc_session.h"

namespace klv::tools {

// The ODBC driver's name as the driver's setup registers it on Debian and on Windows.
inline constexpr const char* kPostgresOdbcDriver = "PostgreSQL Unicode";

// The driver connection string for the address: Driver, Server, Port, Database, Uid and
// Pwd (left out when the address has no password: the driver's client library then takes
// PGPASSWORD or the password file). Values with ; { } or spaces at their ends are braced.
// False, with errorText, when a value cannot be written (a NUL byte).
bool OdbcConnectionString(const DatabaseAddress& address, std::string& connectionString,
                          std::string& errorText);

// What the diagnostics of a failed call mean to the operator.
DatabaseProblem ClassifyDiagnostics(const OdbcDiagnostics& diagnostics);

}  // namespace klv::tools
