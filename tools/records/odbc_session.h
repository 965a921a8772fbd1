#pragma once
// A connection through ODBC's wide (UTF-16) functions, the same on Linux (unixODBC) and on
// Windows: statements with every value bound as a parameter, rows read back as texts.
// Texts cross this interface as UTF-8.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace klv::tools {

// One diagnostic record of a failed call: SQLSTATE, the server's or driver's own code and
// its message.
struct OdbcDiagnostic {
    std::string state;
    long nativeError = 0;
    std::string message;
};
using OdbcDiagnostics = std::vector<OdbcDiagnostic>;

// A parameter or a column value: UTF-8 text, or SQL NULL.
using OdbcValue = std::optional<std::string>;
using OdbcRow = std::vector<OdbcValue>;

class OdbcSession {
  public:
    ~OdbcSession();
    OdbcSession(const OdbcSession&) = delete;
    OdbcSession& operator=(const OdbcSession&) = delete;

    // Connects with a driver connection string; the login waits at most loginTimeoutSeconds.
    static std::unique_ptr<OdbcSession> Connect(const std::string& connectionString,
                                                int loginTimeoutSeconds,
                                                OdbcDiagnostics& diagnostics);

    // Runs one statement with its parameters (each `?` in sql, in order; the SQL casts
    // them where the column is not text). When rows is given, the rows it returned.
    bool Execute(const std::string& sql, const std::vector<OdbcValue>& parameters,
                 std::vector<OdbcRow>* rows, OdbcDiagnostics& diagnostics);

    // Autocommit on (each statement its own transaction) or off (until EndTransaction).
    bool SetAutocommit(bool on, OdbcDiagnostics& diagnostics);
    bool EndTransaction(bool commit, OdbcDiagnostics& diagnostics);

  private:
    struct Handles;
    explicit OdbcSession(std::unique_ptr<Handles> handles);
    std::unique_ptr<Handles> handles_;
};

// UTF-8 <-> UTF-16. The input is taken as valid (the texts that reach the database are
// made valid first); a byte that is not is carried as U+FFFD.
std::u16string Utf16FromUtf8(std::string_view text);
std::string Utf8FromUtf16(std::u16string_view text);

// All the records as one line, for messages: "[08001] message; [HY000] message".
std::string DiagnosticsText(const OdbcDiagnostics& diagnostics);

}  // namespace klv::tools
