#pragma once
// How a klvflash run ends, in whichever form was asked: the lines for a person, and with
// --json the one object on stdout.

#include <cstdio>
#include <string>

#include "tools/core/flash_messages.h"
#include "tools/core/text_sink.h"
#include "tools/klvflash/run_report.h"

namespace klv::tools {

class RunEnd {
  public:
    RunEnd(TextSink& text, std::FILE* out, bool json) : text(text), out(out), json(json) {}

    RunRecord record;

    // The outcome's lines (and detail), then the report. Returns the exit status.
    int End(const FlashOutcome& outcome, const std::string& detail = "");
    // A refusal of the command line: one line on stderr, "klvflash: " first.
    int Refuse(int status, const std::string& error);
    // The report alone (the lines were said already).
    int Report(const FlashOutcome& outcome, const std::string& detail = "");

  private:
    TextSink& text;
    std::FILE* const out;
    const bool json;
};

}  // namespace klv::tools
