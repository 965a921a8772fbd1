#include "tools/records/odbc_session.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

// The system's ODBC headers (odbc_headers_posix.h or odbc_headers_win32.h, set by CMake).
#include KLV_ODBC_HEADERS

namespace klv::tools {

// unixODBC and Windows both carry ODBC's wide texts as 16-bit UTF-16 units.
static_assert(sizeof(SQLWCHAR) == sizeof(char16_t), "ODBC wide texts are UTF-16");

namespace {

SQLWCHAR* Wide(std::u16string& text) {
    return reinterpret_cast<SQLWCHAR*>(text.data());
}

void ReadDiagnostics(SQLSMALLINT type, SQLHANDLE handle, OdbcDiagnostics& diagnostics) {
    if (handle == SQL_NULL_HANDLE) {
        return;
    }
    for (SQLSMALLINT record = 1;; ++record) {
        SQLWCHAR state[6] = {};
        SQLINTEGER native = 0;
        SQLWCHAR message[1024] = {};
        SQLSMALLINT length = 0;
        const SQLRETURN rc = SQLGetDiagRecW(type, handle, record, state, &native, message,
                                            static_cast<SQLSMALLINT>(std::size(message)), &length);
        if (!SQL_SUCCEEDED(rc)) {
            break;
        }
        OdbcDiagnostic diagnostic;
        diagnostic.state =
            Utf8FromUtf16(std::u16string(reinterpret_cast<const char16_t*>(state), 5).c_str());
        diagnostic.nativeError = native;
        const size_t units =
            std::min<size_t>(static_cast<size_t>(length < 0 ? 0 : length), std::size(message) - 1);
        diagnostic.message =
            Utf8FromUtf16(std::u16string_view(reinterpret_cast<const char16_t*>(message), units));
        while (!diagnostic.message.empty() &&
               (diagnostic.message.back() == '\n' || diagnostic.message.back() == ' ')) {
            diagnostic.message.pop_back();
        }
        diagnostics.push_back(std::move(diagnostic));
    }
}

bool Check(SQLRETURN rc, SQLSMALLINT type, SQLHANDLE handle, OdbcDiagnostics& diagnostics) {
    if (SQL_SUCCEEDED(rc)) {
        return true;
    }
    ReadDiagnostics(type, handle, diagnostics);
    if (diagnostics.empty()) {
        diagnostics.push_back({"HY000", rc, "the ODBC call failed without a message"});
    }
    return false;
}

// A statement handle, freed with its results.
class Statement {
  public:
    explicit Statement(SQLHDBC connection) {
        if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, connection, &handle_))) {
            handle_ = SQL_NULL_HSTMT;
        }
    }
    ~Statement() {
        if (handle_ != SQL_NULL_HSTMT) {
            SQLFreeHandle(SQL_HANDLE_STMT, handle_);
        }
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    SQLHSTMT get() const { return handle_; }

  private:
    SQLHSTMT handle_ = SQL_NULL_HSTMT;
};

// One column of the current row as text: read in pieces until the driver has no more.
bool ReadColumn(SQLHSTMT statement, SQLUSMALLINT column, OdbcValue& value,
                OdbcDiagnostics& diagnostics) {
    std::u16string text;
    SQLWCHAR buffer[2048];
    for (;;) {
        SQLLEN indicator = 0;
        const SQLRETURN rc =
            SQLGetData(statement, column, SQL_C_WCHAR, buffer, sizeof buffer, &indicator);
        if (rc == SQL_NO_DATA) {
            break;
        }
        if (!Check(rc, SQL_HANDLE_STMT, statement, diagnostics)) {
            return false;
        }
        if (indicator == SQL_NULL_DATA) {
            value.reset();
            return true;
        }
        // Without truncation the indicator is the length of what is left; with it, the
        // buffer is full but for the terminating zero.
        const size_t capacity = std::size(buffer) - 1;
        size_t units = capacity;
        if (indicator != SQL_NO_TOTAL && static_cast<size_t>(indicator) / 2 < capacity) {
            units = static_cast<size_t>(indicator) / 2;
        }
        text.append(reinterpret_cast<const char16_t*>(buffer), units);
        if (rc == SQL_SUCCESS) {
            break;
        }
    }
    value = Utf8FromUtf16(text);
    return true;
}

}  // namespace

struct OdbcSession::Handles {
    SQLHENV environment = SQL_NULL_HENV;
    SQLHDBC connection = SQL_NULL_HDBC;
    bool connected = false;

    ~Handles() {
        if (connected) {
            SQLDisconnect(connection);
        }
        if (connection != SQL_NULL_HDBC) {
            SQLFreeHandle(SQL_HANDLE_DBC, connection);
        }
        if (environment != SQL_NULL_HENV) {
            SQLFreeHandle(SQL_HANDLE_ENV, environment);
        }
    }
};

OdbcSession::OdbcSession(std::unique_ptr<Handles> handles) : handles_(std::move(handles)) {}

OdbcSession::~OdbcSession() = default;

std::unique_ptr<OdbcSession> OdbcSession::Connect(const std::string& connectionString,
                                                  int loginTimeoutSeconds,
                                                  OdbcDiagnostics& diagnostics) {
    auto handles = std::make_unique<Handles>();
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &handles->environment))) {
        handles->environment = SQL_NULL_HENV;
        diagnostics.push_back({"HY000", 0, "the ODBC driver manager could not start"});
        return nullptr;
    }
    if (!Check(SQLSetEnvAttr(handles->environment, SQL_ATTR_ODBC_VERSION,
                             reinterpret_cast<SQLPOINTER>(static_cast<uintptr_t>(SQL_OV_ODBC3)), 0),
               SQL_HANDLE_ENV, handles->environment, diagnostics)) {
        return nullptr;
    }
    if (!Check(SQLAllocHandle(SQL_HANDLE_DBC, handles->environment, &handles->connection),
               SQL_HANDLE_ENV, handles->environment, diagnostics)) {
        handles->connection = SQL_NULL_HDBC;
        return nullptr;
    }
    SQLSetConnectAttrW(handles->connection, SQL_ATTR_LOGIN_TIMEOUT,
                       reinterpret_cast<SQLPOINTER>(static_cast<uintptr_t>(loginTimeoutSeconds)),
                       0);
    std::u16string wide = Utf16FromUtf8(connectionString);
    SQLWCHAR out[1024];
    SQLSMALLINT outLength = 0;
    if (!Check(SQLDriverConnectW(
                   handles->connection, nullptr, Wide(wide), static_cast<SQLSMALLINT>(wide.size()),
                   out, static_cast<SQLSMALLINT>(std::size(out)), &outLength, SQL_DRIVER_NOPROMPT),
               SQL_HANDLE_DBC, handles->connection, diagnostics)) {
        return nullptr;
    }
    handles->connected = true;
    return std::unique_ptr<OdbcSession>(new OdbcSession(std::move(handles)));
}

bool OdbcSession::Execute(const std::string& sql, const std::vector<OdbcValue>& parameters,
                          std::vector<OdbcRow>* rows, OdbcDiagnostics& diagnostics) {
    Statement statement(handles_->connection);
    if (statement.get() == SQL_NULL_HSTMT) {
        ReadDiagnostics(SQL_HANDLE_DBC, handles_->connection, diagnostics);
        if (diagnostics.empty()) {
            diagnostics.push_back({"HY001", 0, "no statement handle"});
        }
        return false;
    }
    // The values and their lengths stay where they are until the statement has run.
    std::vector<std::u16string> texts(parameters.size());
    std::vector<SQLLEN> lengths(parameters.size());
    static SQLWCHAR empty[1] = {0};
    for (size_t i = 0; i < parameters.size(); ++i) {
        SQLPOINTER data = empty;
        SQLULEN size = 1;
        if (parameters[i]) {
            texts[i] = Utf16FromUtf8(*parameters[i]);
            lengths[i] = static_cast<SQLLEN>(texts[i].size() * sizeof(char16_t));
            if (!texts[i].empty()) {
                data = Wide(texts[i]);
                size = texts[i].size();
            }
        } else {
            lengths[i] = SQL_NULL_DATA;
        }
        if (!Check(SQLBindParameter(statement.get(), static_cast<SQLUSMALLINT>(i + 1),
                                    SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR, size, 0, data,
                                    lengths[i] < 0 ? 0 : lengths[i], &lengths[i]),
                   SQL_HANDLE_STMT, statement.get(), diagnostics)) {
            return false;
        }
    }
    std::u16string wideSql = Utf16FromUtf8(sql);
    const SQLRETURN rc =
        SQLExecDirectW(statement.get(), Wide(wideSql), static_cast<SQLINTEGER>(wideSql.size()));
    // SQL_NO_DATA: a statement that changed no row.
    if (rc != SQL_NO_DATA && !Check(rc, SQL_HANDLE_STMT, statement.get(), diagnostics)) {
        return false;
    }
    if (rows == nullptr) {
        return true;
    }
    rows->clear();
    SQLSMALLINT columns = 0;
    if (!Check(SQLNumResultCols(statement.get(), &columns), SQL_HANDLE_STMT, statement.get(),
               diagnostics)) {
        return false;
    }
    for (;;) {
        const SQLRETURN fetched = SQLFetch(statement.get());
        if (fetched == SQL_NO_DATA) {
            return true;
        }
        if (!Check(fetched, SQL_HANDLE_STMT, statement.get(), diagnostics)) {
            return false;
        }
        OdbcRow row(static_cast<size_t>(columns));
        for (SQLSMALLINT c = 0; c < columns; ++c) {
            if (!ReadColumn(statement.get(), static_cast<SQLUSMALLINT>(c + 1),
                            row[static_cast<size_t>(c)], diagnostics)) {
                return false;
            }
        }
        rows->push_back(std::move(row));
    }
}

bool OdbcSession::SetAutocommit(bool on, OdbcDiagnostics& diagnostics) {
    const uintptr_t value = on ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF;
    return Check(SQLSetConnectAttrW(handles_->connection, SQL_ATTR_AUTOCOMMIT,
                                    reinterpret_cast<SQLPOINTER>(value), 0),
                 SQL_HANDLE_DBC, handles_->connection, diagnostics);
}

bool OdbcSession::EndTransaction(bool commit, OdbcDiagnostics& diagnostics) {
    return Check(SQLEndTran(SQL_HANDLE_DBC, handles_->connection,
                            static_cast<SQLSMALLINT>(commit ? SQL_COMMIT : SQL_ROLLBACK)),
                 SQL_HANDLE_DBC, handles_->connection, diagnostics);
}

std::u16string Utf16FromUtf8(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        size_t more = 0;
        uint32_t code = byte;
        if (byte >= 0xF0 && byte < 0xF8) {
            more = 3;
            code = byte & 0x07;
        } else if (byte >= 0xE0 && byte < 0xF0) {
            more = 2;
            code = byte & 0x0F;
        } else if (byte >= 0xC0 && byte < 0xE0) {
            more = 1;
            code = byte & 0x1F;
        } else if (byte >= 0x80) {
            code = 0xFFFD;  // a continuation byte, or no lead byte at all
        }
        size_t length = 1;
        if (more > 0) {
            bool valid = i + more < text.size();
            for (size_t k = 1; valid && k <= more; ++k) {
                const auto next = static_cast<unsigned char>(text[i + k]);
                valid = (next & 0xC0) == 0x80;
                code = (code << 6) | (next & 0x3F);
            }
            if (valid) {
                length = more + 1;
            } else {
                code = 0xFFFD;
            }
        }
        if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            code = 0xFFFD;
        }
        if (code >= 0x10000) {
            code -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(code));
        }
        i += length;
    }
    return out;
}

std::string Utf8FromUtf16(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t code = text[i];
        if (code >= 0xD800 && code <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            code = 0x10000 + ((code - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (code >= 0xD800 && code <= 0xDFFF) {
            code = 0xFFFD;
        }
        if (code < 0x80) {
            out.push_back(static_cast<char>(code));
        } else if (code < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (code >> 6)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else if (code < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (code >> 12)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (code >> 18)));
            out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
    }
    return out;
}

std::string DiagnosticsText(const OdbcDiagnostics& diagnostics) {
    std::string text;
    for (const OdbcDiagnostic& d : diagnostics) {
        if (!text.empty()) {
            text += "; ";
        }
        text += "[" + d.state + "] " + d.message;
    }
    return text;
}

}  // namespace klv::tools
