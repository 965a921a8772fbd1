#pragma once
// The instrument's report as its run writes it and as any other thread reads it.

#include <mutex>
#include <utility>

#include "tools/sim/instrument_report.h"

namespace klv::sim {

class SharedReport {
  public:
    // Changes the report under its lock.
    template <typename Change>
    void Update(Change&& change) {
        const std::lock_guard lock(mutex);
        std::forward<Change>(change)(report);
    }
    // Reads the report under its lock, without a copy.
    template <typename Read>
    auto Inspect(Read&& read) const {
        const std::lock_guard lock(mutex);
        return std::forward<Read>(read)(std::as_const(report));
    }
    InstrumentReport Snapshot() const {
        const std::lock_guard lock(mutex);
        return report;
    }

  private:
    mutable std::mutex mutex;
    InstrumentReport report;
};

}  // namespace klv::sim
