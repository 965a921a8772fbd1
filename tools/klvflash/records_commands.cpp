/*
 * Runs the three commands on the records: history lists past attempts from the local history, or
 * from the line's database when it is on line, as a text table, CSV or JSON; db init creates the
 * database schema; db push sends what waits in the local history. Each command first refuses any
 * option of an update, then checks its own options, then lets PlanRecords apply the same rules to
 * paths and URLs as an update run does. Every failure ends through SayRefusal, which writes one
 * line on io.err and returns the exit status.
 */
#include "tools/klvflash/records_commands.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tools/core/console.h"
#include "tools/core/exit_status.h"
#include "tools/core/printable_text.h"
#include "tools/klvflash/records_setup.h"
#include "tools/records/history.h"
#include "tools/records/line_database.h"
#include "tools/records/record_keeper.h"

namespace klv::tools {

namespace {

// A database that cannot be reached gives kExitTryLater; every other database problem is reported
// as a configuration error, kExitConfig.
int StatusOf(const DatabaseError& error) {
    return error.problem == DatabaseProblem::Unreachable ? kExitTryLater : kExitConfig;
}

// A since value as the history compares it: a date, or a date and a time, in UTC.
bool SinceIsValid(const std::string& since) {
    // A template: each '0' must be a digit in the value and every other character must match
    // exactly, so "2026-12-01T08:00" passes position by position.
    static const std::string kForm = "0000-00-00T00:00:00";
    if (since.size() < 10 || since.size() > 24) {
        return false;
    }
    // Past the 19 characters of the template only digits, '.' and 'Z' are taken, as in
    // "2026-12-01T08:00:00.5Z".
    for (size_t i = 0; i < since.size(); ++i) {
        const char c = since[i];
        if (i < kForm.size()) {
            const bool digit = kForm[i] == '0';
            if (digit ? !(c >= '0' && c <= '9') : c != kForm[i]) {
                // A time may stop after its hours or minutes.
                return false;
            }
        } else if (!((c >= '0' && c <= '9') || c == '.' || c == 'Z')) {
            return false;
        }
    }
    // Only whole parts are accepted: 10 is a date, 13 adds hours, 16 minutes, 19 or more seconds;
    // "2026-12-01T08:0" (15) and "2026-12-01T" (11) pass the character checks but fail here.
    const size_t length = since.size();
    return length == 10 || length == 13 || length == 16 || length >= 19;
}

// A cell of the text table: printable, and cut to width.
std::string Cell(const std::string& text, size_t width) {
    // Width is counted in bytes of the printable form; a longer text keeps width-1 bytes and a
    // '~', so width 8 turns "ABCDEFGHIJ" into "ABCDEFG~".
    std::string shown = Printable(text);
    if (shown.size() > width) {
        shown = shown.substr(0, width - 1) + "~";
    }
    return shown;
}

// The AFTER RESTART cell: "-" while no confirmation is recorded, otherwise whether the versions
// read after the restart differ.
std::string Confirmed(const HistoryEntry& entry) {
    if (!entry.confirmation) {
        return "-";
    }
    return entry.confirmation->changed ? "new versions" : "same versions";
}

std::string ResultCell(const AttemptRecord& r) {
    // Result code 0 reads "updated"; any other code reads "failed N", e.g. "failed 96".
    return r.resultCode == 0 ? std::string("updated") : "failed " + std::to_string(r.resultCode);
}

std::string TableText(const std::vector<HistoryEntry>& entries) {
    struct Column {
        const char* title;
        size_t width;
    };
    // Each cell is cut to its column's width; the titles fit their widths, so they are never cut.
    const std::vector<Column> columns{{"STARTED (UTC)", 24}, {"STATION", 14}, {"SERIAL", 16},
                                      {"MODEL", 8},          {"RESULT", 10},  {"PACKAGE", 20},
                                      {"AFTER RESTART", 13}};
    std::vector<std::vector<std::string>> rows;
    for (const HistoryEntry& e : entries) {
        const AttemptRecord& r = e.attempt;
        std::string package = r.packageName;
        // Only the last path component is shown, for both '/' and '\' separators.
        const size_t slash = package.find_last_of("/\\");
        if (slash != std::string::npos) {
            package = package.substr(slash + 1);
        }
        // The cells must follow the order of columns, since line indexes both by the same
        // position.
        rows.push_back({r.started, r.station, r.serial.empty() ? "-" : r.serial,
                        r.model.empty() ? "-" : r.model, ResultCell(r), package, Confirmed(e)});
    }
    std::string text;
    // Every column but the last is padded to its width plus two spaces; trailing spaces are then
    // dropped, so a row whose last cells are empty does not end in blanks.
    const auto line = [&](const std::vector<std::string>& cells) {
        std::string out;
        for (size_t i = 0; i < columns.size(); ++i) {
            std::string cell = Cell(cells[i], columns[i].width);
            if (i + 1 < columns.size()) {
                cell.resize(std::max(cell.size(), columns[i].width), ' ');
                cell += "  ";
            }
            out += cell;
        }
        while (!out.empty() && out.back() == ' ') {
            out.pop_back();
        }
        return out + "\n";
    };
    std::vector<std::string> titles;
    for (const Column& c : columns) {
        titles.emplace_back(c.title);
    }
    // The title row always comes first, so an empty list still prints the header.
    text += line(titles);
    for (const auto& row : rows) {
        text += line(row);
    }
    return text;
}

// One CSV field (RFC 4180). A text from an instrument that a spreadsheet would take for a
// formula gets a leading apostrophe, so that opening the file runs nothing.
std::string CsvField(const std::string& value, bool fromOutside) {
    // fromOutside marks texts that came from an instrument or a person; ids, times, numbers and
    // digests never start with a formula sign, so they pass unmarked. "=SUM(A1)" becomes
    // "'=SUM(A1)".
    std::string text = value;
    if (fromOutside && !text.empty() &&
        std::string("=+-@\t\r").find(text[0]) != std::string::npos) {
        text.insert(text.begin(), '\'');
    }
    // Only a field holding a comma, a quote, CR or LF is quoted, and its quotes are doubled: a"b
    // becomes "a""b". The apostrophe goes in first, so it ends up inside the quotes.
    if (text.find_first_of(",\"\r\n") == std::string::npos) {
        return text;
    }
    std::string quoted = "\"";
    for (const char c : text) {
        quoted += c;
        if (c == '"') {
            quoted += '"';
        }
    }
    return quoted + "\"";
}

std::string CsvText(const std::vector<HistoryEntry>& entries) {
    // Twenty columns with CRLF line ends; fields below must keep the same count and order.
    std::string text =
        "id,started,ended,station,operator,tool,port,vendor_id,product_id,serial,model,versions,"
        "package_name,package_sha256,package_version,package_signer,result_code,result_text,"
        "confirmed_at,confirmed_changed\r\n";
    for (const HistoryEntry& e : entries) {
        const AttemptRecord& r = e.attempt;
        std::string versions;
        // All version texts share one field, joined by " | ".
        for (const std::string& v : r.versions) {
            if (!versions.empty()) {
                versions += " | ";
            }
            versions += Printable(v);
        }
        // The flag beside each value turns the formula guard on; a negative vendor or product id
        // means unknown and gives an empty field.
        const std::vector<std::pair<std::string, bool>> fields{
            {r.id, false},
            {r.started, false},
            {r.ended, false},
            {Printable(r.station), true},
            {Printable(r.operatorName), true},
            {Printable(r.tool), false},
            {Printable(r.port), true},
            {r.vendorId >= 0 ? std::to_string(r.vendorId) : "", false},
            {r.productId >= 0 ? std::to_string(r.productId) : "", false},
            {Printable(r.serial), true},
            {r.model, false},
            {versions, true},
            {Printable(r.packageName), true},
            {r.packageSha256, false},
            {Printable(r.packageVersion), true},
            {r.packageSigner.value_or(""), false},
            {std::to_string(r.resultCode), false},
            {Printable(r.resultText), true},
            {e.confirmation ? e.confirmation->at : "", false},
            {e.confirmation ? (e.confirmation->changed ? "true" : "false") : "", false}};
        std::string line;
        for (size_t i = 0; i < fields.size(); ++i) {
            if (i > 0) {
                line += ',';
            }
            line += CsvField(fields[i].first, fields[i].second);
        }
        text += line + "\r\n";
    }
    return text;
}

// Each entry's object stands on its own line, indented two spaces; no entries give {"records":
// []}.
std::string JsonText(const std::vector<HistoryEntry>& entries) {
    std::string text = "{\"records\": [";
    for (size_t i = 0; i < entries.size(); ++i) {
        text += (i == 0 ? "\n  " : ",\n  ") + HistoryEntryJson(entries[i]);
    }
    return text + (entries.empty() ? "]}\n" : "\n]}\n");
}

// Any option of an update, including a count above zero, makes a records command refuse, naming
// the command.
std::optional<std::string> RefusalOfRecordsCommand(const FlashOptions& o, const char* command) {
    if (!o.ports.empty() || !o.slots.empty() || o.station || o.packageGiven || o.list || o.info ||
        o.yes || o.exportGiven || o.logGiven || o.confirm || o.again || o.count > 0) {
        return std::string(command) +
               " works on the records only; the options of an update (--port, --package, "
               "--station, ...) do not go with it";
    }
    return std::nullopt;
}

}  // namespace

int SayRefusal(const ToolStreams& io, int status, const std::string& text) {
    WriteText(io.err, "klvflash: " + OneLineMessage(text) + "\n");
    return status;
}

// Checks its options, builds one filter, reads the entries from the line's database or from the
// local history, and prints them in the form asked.
int RunHistoryCommand(const FlashOptions& o, const ToolStreams& io) {
    if (const auto refusal = RefusalOfRecordsCommand(o, "klvflash history")) {
        return SayRefusal(io, kExitUsage, *refusal);
    }
    if (o.json && o.csv) {
        return SayRefusal(io, kExitUsage,
                          "--json and --csv are two forms of the list; use one of them");
    }
    if (o.serialGiven && o.serial.empty()) {
        return SayRefusal(io, kExitUsage,
                          "--serial: the serial number is empty; give one, or leave "
                          "--serial out to list every instrument");
    }
    if (o.sinceGiven && !SinceIsValid(o.since)) {
        return SayRefusal(io, kExitUsage,
                          "--since " + ShownText(o.since) +
                              " is not a UTC date or time; for example --since 2026-12-01 or "
                              "--since 2026-12-01T08:00");
    }
    // The same filter serves both sources.
    HistoryFilter filter;
    filter.serial = o.serial;
    filter.since = o.since;
    filter.failedOnly = o.failedOnly;
    filter.limit = o.limit;
    std::vector<HistoryEntry> entries;
    if (o.databaseOnLine) {
        RecordPlan plan;
        FlashOptions forDatabase = o;
        // Clearing these keeps PlanRecords from refusing --no-history with --db, or an empty
        // --history; the history path it works out is not used on this branch.
        forDatabase.noHistory = false;  // the local history is not read
        forDatabase.historyGiven = false;
        if (const auto refusal = PlanRecords(forDatabase, plan)) {
            return SayRefusal(io, kExitUsage, *refusal);
        }
        DatabaseError error;
        std::unique_ptr<LineDatabase> database =
            ConnectLineDatabase(*plan.settings.database, error);
        // The steps run in order and stop at the first failure; error holds what that step
        // reported.
        if (!database || !database->CheckSchema(error) ||
            !database->Query(filter, entries, error)) {
            return SayRefusal(io, StatusOf(error), error.text);
        }
    } else {
        if (o.noHistory) {
            return SayRefusal(
                io, kExitUsage,
                "klvflash history lists the local history; --no-history leaves nothing "
                "to list (give --db URL to list the line's database)");
        }
        RecordPlan plan;
        // Without the database settings PlanRecords plans only the local history, so a URL that is
        // set but not on line is neither parsed nor refused here.
        FlashOptions local = o;
        local.databaseUrl.clear();
        local.databaseGiven = false;
        if (const auto refusal = PlanRecords(local, plan)) {
            return SayRefusal(io, kExitUsage, *refusal);
        }
        std::string error;
        std::unique_ptr<History> history = OpenHistory(plan.settings.historyPath, error);
        if (!history) {
            // A history that cannot be opened or read exits kExitCannotWrite, as do the history's
            // other failures.
            return SayRefusal(io, kExitCannotWrite, error);
        }
        if (!history->Query(filter, entries, error)) {
            return SayRefusal(io, kExitCannotWrite, error);
        }
    }
    // --json wins over --csv only in form; both together were refused above.
    WriteText(io.out, o.json ? JsonText(entries) : o.csv ? CsvText(entries) : TableText(entries));
    return kExitOk;
}

// Parses the URL itself instead of calling PlanRecords, so no history is looked for or checked.
int RunDbInitCommand(const FlashOptions& o, const ToolStreams& io) {
    if (const auto refusal = RefusalOfRecordsCommand(o, "klvflash db init")) {
        return SayRefusal(io, kExitUsage, *refusal);
    }
    if (o.databaseUrl.empty()) {
        return SayRefusal(
            io, kExitUsage,
            "klvflash db init needs the line's database: give --db "
            "postgresql://USER@HOST:PORT/DBNAME (or set db in the configuration file)");
    }
    DatabaseAddress address;
    std::string parseError;
    if (!ParseDatabaseUrl(o.databaseUrl, address, parseError)) {
        return SayRefusal(io, kExitUsage, "--db: " + parseError);
    }
    DatabaseError error;
    std::unique_ptr<LineDatabase> database = ConnectLineDatabase(address, error);
    if (!database || !database->InitSchema(error)) {
        return SayRefusal(io, StatusOf(error), error.text);
    }
    WriteText(io.out, "klvflash: the line's database " + ShownDatabaseUrl(address) +
                          " is ready (schema version " + std::to_string(kLineSchemaVersion) +
                          ")\n");
    return kExitOk;
}

// Needs both ends: the local history to read from and the database to send to.
int RunDbPushCommand(const FlashOptions& o, const ToolStreams& io) {
    if (const auto refusal = RefusalOfRecordsCommand(o, "klvflash db push")) {
        return SayRefusal(io, kExitUsage, *refusal);
    }
    if (o.databaseUrl.empty()) {
        return SayRefusal(
            io, kExitUsage,
            "klvflash db push needs the line's database: give --db "
            "postgresql://USER@HOST:PORT/DBNAME (or set db in the configuration file)");
    }
    if (o.noHistory) {
        return SayRefusal(io, kExitUsage,
                          "klvflash db push sends what waits in the local history; leave out "
                          "--no-history");
    }
    RecordPlan plan;
    // databaseUrl is non-empty here, so PlanRecords sets plan.settings.database, which is
    // dereferenced below.
    if (const auto refusal = PlanRecords(o, plan)) {
        return SayRefusal(io, kExitUsage, *refusal);
    }
    std::string error;
    std::unique_ptr<History> history = OpenHistory(plan.settings.historyPath, error);
    if (!history) {
        return SayRefusal(io, kExitCannotWrite, error);
    }
    DatabaseError dbError;
    std::unique_ptr<LineDatabase> database = ConnectLineDatabase(*plan.settings.database, dbError);
    // The refusal adds where the unsent records still wait.
    if (!database || !database->CheckSchema(dbError)) {
        return SayRefusal(
            io, StatusOf(dbError),
            dbError.text + " (the records still wait in " + history->Description() + ")");
    }
    SendResult result;
    if (!SendUnsent(*history, *database, 500, result)) {
        // A history error comes first; a database error also tells how many records went before
        // it.
        if (!result.historyError.empty()) {
            return SayRefusal(io, kExitCannotWrite, result.historyError);
        }
        return SayRefusal(io, StatusOf(result.databaseError),
                          result.databaseError.text + " (" + std::to_string(result.sent) +
                              " records were sent, the others still wait)");
    }
    const int64_t sent = result.sent;
    // "1 record" but "0 records" and "2 records".
    WriteText(io.out, "klvflash: " + std::to_string(sent) + (sent == 1 ? " record" : " records") +
                          " sent to " + ShownDatabaseUrl(*plan.settings.database) +
                          "; none waits\n");
    return kExitOk;
}

}  // namespace klv::tools
