#pragma once
// What klvsim prints once the run is over, and its exit status.

#include <cstdio>
#include <string>

#include "package/fw_package.h"
#include "tools/sim/instrument_engine.h"

#include <vector>

#include "tools/core/exit_status.h"

struct RunEnding {
    klv::sim::EngineEnd end = klv::sim::EngineEnd::Running;
    int signal = 0;  // the signal that ended the run, if any
    int idleSeconds = 0;
    std::vector<klv::sim::Fault> faultsAsked;  // as given on the command line
    std::string linkLine;                      // the link model's figures; empty without one
};

// The faults asked for that never struck, in the order asked.
std::vector<std::string> FaultsNotReached(const std::vector<klv::sim::Fault>& asked,
                                          const std::vector<std::string>& struck);

// Prints the summary (only the verdict line when quiet) and returns the exit status.
// package may be null: then nothing is compared.
int PrintSummary(std::FILE* out, const klv::sim::InstrumentEngine& engine, const FWPackage* package,
                 const RunEnding& ending, bool quiet);
