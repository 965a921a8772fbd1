/*
 * Keeps the requested faults, each with a spent flag, and a count per step of how often that step
 * has been reached. A caller passes its own index or takes one from Reach. Strike then marks the
 * first matching unspent fault, so each fault strikes at most once.
 */
#include "tools/sim/fault_plan.h"

#include <utility>

namespace klv::sim {

FaultPlan::FaultPlan(std::vector<Fault> faults)
    : faults(std::move(faults)), struck(this->faults.size(), false) {}

int FaultPlan::Reach(FaultStep step) {
    // The post-increment returns the old count, so the first call gives 0.
    return reached[static_cast<size_t>(step)]++;
}

std::optional<Fault> FaultPlan::Strike(FaultStep step, int index) {
    const std::optional<size_t> which = Find(step, index);
    if (!which) {
        return std::nullopt;
    }
    struck[*which] = true;
    return faults[*which];
}

bool FaultPlan::DueNext(FaultStep step) const {
    return Find(step, reached[static_cast<size_t>(step)]).has_value();
}

std::optional<size_t> FaultPlan::Find(FaultStep step, int index) const {
    for (size_t i = 0; i < faults.size(); ++i) {
        if (!struck[i] && faults[i].step == step && faults[i].index == index) {
            return i;
        }
    }
    return std::nullopt;
}

}  // namespace klv::sim
