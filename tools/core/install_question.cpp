/*
 * Asks the operator before anything is written. AskProgramUpdate shows the heading, the package's
 * version text and an optional scope line, then either answers YES itself or calls the Asker.
 * AskYesNo repeats the prompt after each line it cannot use. Between reads it checks for a stop
 * request and for the port going away.
 */
#include "tools/core/install_question.h"

#include <cctype>
#include <string_view>

#include "tools/core/answer_reader.h"
#include "tools/core/console.h"
#include "tools/core/file_checks.h"

namespace klv::tools {

namespace {

// Each wait for input lasts at most this long, so a stop request or a lost port is noticed within
// about 100 ms.
constexpr int kQuestionPollMs = 100;

std::string Upper(std::string line) {
    for (char& c : line) {
        // The char goes through unsigned char because toupper on a negative value other than EOF
        // is undefined.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return line;
}

}  // namespace

Answer AskYesNo(TextSink& text, const InterruptState& state, PortWatch* watch, int inFd) {
    AnswerReader reader(inFd);
    for (;;) {
        text.Message("Install it? [YES/NO]");
        for (;;) {
            // The order is stop, then port, then input. Nothing re-polls without printing the
            // prompt again, while an unrecognised line breaks out to the outer loop, which prints
            // it again.
            if (state.StopRequested()) {
                return Answer::Stopped;
            }
            if (watch != nullptr && watch->Lost()) {
                return Answer::PortLost;
            }
            std::string line;
            const AnswerEvent event = reader.Next(line, kQuestionPollMs);
            if (event == AnswerEvent::EndOfInput) {
                return Answer::No;
            }
            if (event == AnswerEvent::Nothing) {
                continue;
            }
            line = Upper(std::move(line));
            if (line == "YES" || line == "Y") {
                return Answer::Yes;
            }
            if (line == "NO" || line == "N") {
                return Answer::No;
            }
            break;  // ask again
        }
    }
}

Answer AskProgramUpdate(TextSink& text, const FWPackage& package, const std::string& scope,
                        bool yes, const Asker& ask) {
    text.Message("PROGRAM UPDATE");
    text.Message(DisplayVersionText(std::string_view(package.versionText)));
    if (!scope.empty()) {
        text.Message(scope);
    }
    // The prompt is printed with YES after it, as if typed, and ask is never called.
    if (yes) {
        text.Message("Install it? [YES/NO] YES");
        return Answer::Yes;
    }
    return ask();
}

}  // namespace klv::tools
