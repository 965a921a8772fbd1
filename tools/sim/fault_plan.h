#pragma once
// Which of the faults asked for strikes, and when. Each strikes once, at the first time
// its step is reached with its index.

#include <array>
#include <optional>
#include <vector>

#include "tools/sim/fault.h"

namespace klv::sim {

class FaultPlan {
  public:
    explicit FaultPlan(std::vector<Fault> faults);

    // For a step without an index of its own: counts one more time the step is reached and
    // returns the index of this time, from 0.
    int Reach(FaultStep step);
    // The fault that strikes at the step's index, spent from now on; none when none does.
    std::optional<Fault> Strike(FaultStep step, int index);
    // Whether a fault strikes the next time a step without an index of its own is reached.
    bool DueNext(FaultStep step) const;

  private:
    // The first fault not yet spent for the step at index.
    std::optional<size_t> Find(FaultStep step, int index) const;

    std::vector<Fault> faults;
    std::vector<bool> struck;                    // per fault
    std::array<int, kFaultStepCount> reached{};  // per step
};

}  // namespace klv::sim
