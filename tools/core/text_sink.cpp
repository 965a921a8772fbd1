#include "tools/core/text_sink.h"

#include "tools/core/console.h"
#include "tools/core/progress_meter.h"

namespace klv::tools {

TextSink::TextSink(std::FILE* messages, std::FILE* progress, bool progressOnTerminal)
    : columns([progress] { return TerminalColumns(progress); }),
      messages(messages),
      progress(progress),
      terminal(progressOnTerminal) {}

void TextSink::EndLineLocked() {
    if (lineOpen) {
        WriteText(progress, "\n");
        lineOpen = false;
    }
}

namespace {

// A line drawn in place is kept one column short of the terminal's width: a line that
// fills or overflows the row wraps, and the next carriage return redraws only its last
// row, leaving the rest on the screen.
std::string FitToRow(std::string line, int columns) {
    if (columns > 1 && line.size() > static_cast<size_t>(columns - 1)) {
        line.resize(static_cast<size_t>(columns - 1));
    }
    return line;
}

// The columns a line drawn in place may use: two are left for the ^C that the terminal
// echoes after it, which would otherwise wrap onto a row of its own.
int RoomOf(int columns) {
    return columns > 2 ? columns - 2 : columns;
}

}  // namespace

void TextSink::DrawLocked(std::string line) {
    // Padded over what a longer line drawn before left; no further, so that the cursor
    // (and the ^C the terminal echoes there) stays right after the text.
    const size_t length = line.size();
    if (lineOpen && drawnLength > length) {
        line.append(drawnLength - length, ' ');
    }
    WriteText(progress, "\r" + line);
    lineOpen = true;
    drawnLength = length;
}

void TextSink::Message(const std::string& line) {
    const std::lock_guard<std::mutex> lock(mutex);
    // On a terminal the messages share the screen with the line drawn in place, also when
    // they go to the other stream: end that line first, or the message is glued to it.
    if (messages == progress || terminal) {
        EndLineLocked();
    }
    WriteText(messages, line + "\n");
}

void TextSink::Warning(const std::string& line) {
    const std::lock_guard<std::mutex> lock(mutex);
    EndLineLocked();
    WriteText(progress, line + "\n");
}

void TextSink::PhaseStarted(SessionPhase phase) {
    if (phase == SessionPhase::Transfer) {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            loadingStart = now();
        }
        Message("NOW LOADING");
    } else if (phase == SessionPhase::Finish) {
        const std::lock_guard<std::mutex> lock(mutex);
        EndLineLocked();
        if (!terminal) {
            WriteText(progress,
                      "finishing: the instrument stores the firmware (about 10 s); keep it "
                      "connected\n");
        }
    }
}

void TextSink::Progress(uint64_t sent, uint64_t total) {
    const std::lock_guard<std::mutex> lock(mutex);
    const Clock::time_point at = now();
    const double seconds = std::chrono::duration<double>(at - loadingStart).count();
    if (terminal) {
        const bool last = sent >= total;
        if (drawn && !last && at - lastDraw < kRedrawInterval) {
            return;
        }
        drawn = true;
        lastDraw = at;
        const int width = RoomOf(columns());
        DrawLocked(FitToRow(ProgressLine(sent, total, seconds, width), width));
        return;
    }
    const int tenth = total == 0 ? 10 : static_cast<int>(sent * 10 / total);
    if (tenth <= lastTenth) {
        return;
    }
    lastTenth = tenth;
    WriteText(progress, ProgressLine(sent, total, seconds) + "\n");
}

void TextSink::FinishWait(int msLeft, int /*msTotal*/) {
    if (!terminal) {
        return;
    }
    const std::lock_guard<std::mutex> lock(mutex);
    const int secondsLeft = (msLeft + 999) / 1000;
    if (secondsLeft == lastSecondsLeft) {
        return;
    }
    lastSecondsLeft = secondsLeft;
    // The longest text that fits the row; the seconds stay on the screen to the last.
    const int width = RoomOf(columns());
    char seconds[16];
    std::snprintf(seconds, sizeof seconds, "%2d s", secondsLeft);
    std::string line;
    for (const char* start : {"finishing: the instrument stores the firmware, keep it connected: ",
                              "finishing, keep it connected: ", "keep it connected: "}) {
        line = start + std::string(seconds);
        if (width <= 1 || line.size() < static_cast<size_t>(width)) {
            break;
        }
    }
    DrawLocked(FitToRow(line, width));
    if (secondsLeft == 0) {
        EndLineLocked();
    }
}

}  // namespace klv::tools
