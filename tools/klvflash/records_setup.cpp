/*
 * Reads the record options into a RecordPlan: values given but empty are refused, and so is
 * --no-history with --db; the history path, given or default, must be absent or a regular file and
 * neither the package nor the --log file; the URL is parsed; station and operator come from the
 * options or from the host and login names. StampPackage adds the package signer's fingerprint to
 * a record stamp.
 */
#include "tools/klvflash/records_setup.h"

#include "package/package_integrity.h"
#include "package/package_signing.h"
#include "tools/core/console.h"
#include "tools/core/file_checks.h"
#include "tools/records/station_identity.h"

namespace klv::tools {

std::optional<std::string> PlanRecords(const FlashOptions& o, RecordPlan& plan) {
    // An unset shell variable must never mean "the default".
    if (o.historyGiven && o.historyPath.empty()) {
        return std::string(
            "--history: the file name is empty; name the history file, or keep no history "
            "with --no-history");
    }
    if (o.databaseGiven && o.databaseUrl.empty()) {
        return std::string(
            "--db: the URL is empty; give the line's database as "
            "postgresql://USER@HOST:PORT/DBNAME, or leave --db out");
    }
    if (o.stationNameGiven && o.stationName.empty()) {
        return std::string(
            "--station-name: the name is empty; give the station's name, or "
            "leave it out to use the computer's name");
    }
    if (o.operatorGiven && o.operatorName.empty()) {
        return std::string(
            "--operator: the name is empty; give the operator's name, or leave "
            "it out to use the login name");
    }
    // The records for the database wait in the local history, so without one they would have
    // nowhere to wait.
    if (o.noHistory && !o.databaseUrl.empty()) {
        return std::string(
            "--no-history with --db: the records for the line's database wait in the local "
            "history until the database has them; leave out --no-history");
    }
    // The refusals above leave plan as it was passed; from here it starts empty, and a later
    // refusal leaves it partly filled.
    plan = RecordPlan{};
    if (!o.noHistory) {
        std::string error;
        // DefaultHistoryPath fills error when it has no path to give.
        plan.settings.historyPath = o.historyGiven ? o.historyPath : DefaultHistoryPath(error);
        if (plan.settings.historyPath.empty()) {
            return "the local history has no place: " + error +
                   "; name a file with --history FILE, or keep none with --no-history";
        }
        const std::string kind = DescribePath(plan.settings.historyPath);
        // "nothing" (no file yet) and a regular file are accepted; anything else DescribePath
        // names is refused.
        if (kind != "nothing" && kind != "a regular file") {
            return "--history " + ShownText(plan.settings.historyPath) + " is " + kind +
                   "; name a history file";
        }
        // SameFile catches two different paths to one file.
        if (!o.packagePath.empty() && SameFile(plan.settings.historyPath, o.packagePath)) {
            return "--history " + ShownText(plan.settings.historyPath) +
                   " is the package; name another file";
        }
        if (!o.logPath.empty() && SameFile(plan.settings.historyPath, o.logPath)) {
            return "--history " + ShownText(plan.settings.historyPath) +
                   " is the --log file; name another file";
        }
    }
    if (!o.databaseUrl.empty()) {
        DatabaseAddress address;
        std::string error;
        if (!ParseDatabaseUrl(o.databaseUrl, address, error)) {
            return "--db: " + error;
        }
        plan.settings.database = address;
    }
    plan.station = o.stationNameGiven ? o.stationName : HostName();
    plan.operatorName = o.operatorGiven ? o.operatorName : LoginName();
    return std::nullopt;
}

void StampPackage(const uint8_t* bytes, size_t size, RecordStamp& stamp) {
    // Cleared first, so a reused stamp never keeps an earlier signer; no bytes, no bytes at all,
    // or more than CheckIntegrity's 32-bit size can take leave it unsigned.
    stamp.packageSigner.reset();
    if (bytes == nullptr || size == 0 || size > UINT32_MAX) {
        return;
    }
    const klv::package::IntegrityReport report =
        klv::package::CheckIntegrity(bytes, static_cast<uint32_t>(size));
    if (report.signature) {
        stamp.packageSigner = klv::package::FingerprintHex(report.signature->fingerprint);
    }
}

}  // namespace klv::tools
