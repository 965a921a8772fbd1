#pragma once
// The operator's question before anything is written: "PROGRAM UPDATE", the package's
// version text, and YES or NO, as the window asks it. The single update asks it for one
// instrument, the station once for all of them.

#include <functional>
#include <string>

#include "package/fw_package.h"
#include "tools/core/interrupt_state.h"
#include "tools/core/text_sink.h"

namespace klv::tools {

class PortWatch;

enum class Answer { Yes, No, Stopped, PortLost };

// YES or NO read line by line from inFd (Y and N too, any case); end of input counts as
// NO; any other line asks again. Meanwhile an interrupt or the port going away (watch
// may be null) ends the question at once.
Answer AskYesNo(TextSink& text, const InterruptState& state, PortWatch* watch, int inFd);

// How the question is answered: AskYesNo in the tools, a script in tests.
using Asker = std::function<Answer()>;

// Shows the question with the package's version text and `scope` (a line after it;
// none when empty), then takes the answer: YES at once with `yes`, otherwise from ask.
Answer AskProgramUpdate(TextSink& text, const FWPackage& package, const std::string& scope,
                        bool yes, const Asker& ask);

}  // namespace klv::tools
