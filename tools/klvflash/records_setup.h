#pragma once
// The records of klvflash's run: which history and which line's database, who and what
// made the attempt, and the record of an attempt made from what the run saw.

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/core/text_sink.h"
#include "tools/klvflash/flash_options.h"
#include "tools/records/attempt_record.h"
#include "tools/records/record_keeper.h"

namespace klv::tools {

// Where the run's records go, read from the options; a refusal (a usage error: an empty
// or malformed value) otherwise.
struct RecordPlan {
    RecordSettings settings;
    std::string station;
    std::string operatorName;
};
std::optional<std::string> PlanRecords(const FlashOptions& options, RecordPlan& plan);

// The package's facts for the records: its version text and the fingerprint of the key its
// signature names (none when it is not signed).
void StampPackage(const uint8_t* bytes, size_t size, RecordStamp& stamp);

}  // namespace klv::tools
