#pragma once
// The bench's traceability record: one JSON object per line for every attempt at an
// instrument, appended to a file and pushed to the disk record by record, so that a
// station that loses its power keeps every record it had finished.

#include <cstdint>
#include <mutex>
#include <string>

#include "tools/records/attempt_record.h"
#include "tools/records/log_file.h"

namespace klv::tools {

class StationLog {
  public:
    StationLog() = default;
    ~StationLog();
    StationLog(const StationLog&) = delete;
    StationLog& operator=(const StationLog&) = delete;

    // Opens path for appending (created when missing); false with errorText set otherwise.
    bool Open(const std::string& path, std::string& errorText);
    bool IsOpen() const { return file_ != kNoLogFile; }

    // Appends one record and pushes it to the disk before it returns; false when the
    // write failed.
    bool Append(const AttemptRecord& record);
    // Appends line and a line feed as one whole line: in one write at the end of the file,
    // so that the lines of other stations appending to the same file never mix with it.
    // When the write fails part way, what it left is cut off again, so that the next line
    // starts on a line of its own. False, with errorText, when the line is not stored.
    bool AppendLine(const std::string& line, std::string& errorText);

  private:
    std::mutex lock_;
    intptr_t file_ = kNoLogFile;
    std::string path_;
    std::string identity_;  // of the log as opened
};

}  // namespace klv::tools
