/*
 * Reads the system and user settings files, each made of NAME = VALUE lines, and feeds their
 * values to the CLI11 options the command line left unset. AddOptions runs once the options are
 * declared: it takes every needs rule out of CLI11, so a need met only by a file does not fail the
 * parse, and Apply checks those rules itself after the parse. Apply refuses a bad file before
 * anything is applied. The command line wins over both files, and the user file wins over the
 * system file. Apply records each setting's origin, which HoldTrustPolicy and ShowText read.
 */
#include "tools/klvflash/config_files.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstddef>
#include <regex>
#include <set>
#include <sstream>
#include <utility>

#include "tools/core/console.h"
#include "tools/core/exit_status.h"
#include "tools/core/file_checks.h"

namespace klv::tools {

namespace {

// Far above any real settings file.
constexpr uint64_t kConfigSizeLimit = uint64_t{1} << 20;

// What one run asks for, never a setting of the line: in a file, --list or --yes would
// change what every run does.
const std::set<std::string> kRunOnly = {"help", "version",        "show-config", "list",
                                        "info", "export-package", "force",       "yes"};

// The settings that make the line's trust policy when the system file gives them.
const char kTrust[] = "trust";
const char kRequireDigest[] = "require-digest";

// Strips spaces and tabs only; a line holding nothing else gives the empty string.
std::string Trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return std::string();
    }
    const size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

std::string At(const std::string& path, int line) {
    return path + ", line " + std::to_string(line);
}

// The option a file's name stands for: one the operator sees, named by its long name.
CLI::Option* OptionNamed(const CLI::App& app, const std::string& name) {
    // CLI11 hides options with an empty group, so a file cannot set them. Names are matched
    // against the long names, which CLI11 holds without the dashes.
    for (CLI::Option* option : const_cast<CLI::App&>(app).get_options()) {
        const std::vector<std::string>& names = option->get_lnames();
        if (!option->get_group().empty() &&
            std::find(names.begin(), names.end(), name) != names.end()) {
            return option;
        }
    }
    return nullptr;
}

std::string LongName(const CLI::Option* option) {
    // Falls back to the option's name when it has no long name.
    return option->get_lnames().empty() ? option->get_name() : option->get_lnames().front();
}

bool IsFlag(const CLI::Option* option) {
    // A flag is an option that needs no value.
    return option->get_expected_min() == 0;
}

std::string Joined(const std::vector<std::string>& values, const std::string& separator) {
    std::string text;
    for (const std::string& value : values) {
        text += (text.empty() ? "" : separator) + value;
    }
    return text;
}

// Checked both ways, since either option's own excludes set may hold the other.
bool Excludes(const CLI::Option* a, const CLI::Option* b) {
    const std::set<CLI::Option*> ofA = a->get_excludes();
    const std::set<CLI::Option*> ofB = b->get_excludes();
    return ofA.count(const_cast<CLI::Option*>(b)) > 0 || ofB.count(const_cast<CLI::Option*>(a)) > 0;
}

// A whole value as CLI11 reads it from a TOML file: quotes removed, lists split.
std::optional<std::vector<std::string>> ValuesOf(const std::string& name,
                                                 const std::string& value) {
    // The value is parsed exactly as CLI11's TOML reader would read it in a file: name = ["a",
    // "b"] gives a and b, and name = "x y" gives x y. Anything that does not come back as this one
    // top-level name is refused.
    std::istringstream in(name + " = " + value);
    const std::vector<CLI::ConfigItem> items = CLI::ConfigTOML().from_config(in);
    if (items.size() != 1 || items.front().name != name || !items.front().parents.empty()) {
        return std::nullopt;
    }
    return items.front().inputs;
}

}  // namespace

std::string MaskPasswords(const std::string& value) {
    static const std::regex password("([A-Za-z][A-Za-z0-9+.-]*://[^/@:\\s]*:)[^@/\\s]*@");
    return std::regex_replace(value, password, "$1***@");
}

std::optional<ConfigRefusal> ReadConfigText(const std::string& path, const std::string& text,
                                            std::vector<ConfigEntry>& entries) {
    const auto malformed = [&](int line, const std::string& what) {
        return ConfigRefusal{kExitUsage, At(path, line) + ": " + what};
    };
    std::vector<std::string> lines;
    {
        std::istringstream in(text);
        // The CR is dropped from each line, so files with CRLF line ends read the same.
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            lines.push_back(line);
        }
    }
    if (!lines.empty() && lines.front().rfind("\xEF\xBB\xBF", 0) == 0) {
        lines.front().erase(0, 3);  // a byte order mark, as Notepad writes one
    }
    // Line numbers count from 1 over the physical lines, including those joined into a list below.
    for (size_t i = 0; i < lines.size(); ++i) {
        const int number = static_cast<int>(i + 1);
        const std::string line = Trim(lines[i]);
        // Blank lines and lines starting with # or ; are skipped.
        if (line.empty() || line.front() == '#' || line.front() == ';') {
            continue;
        }
        if (line.front() == '[') {
            return malformed(number, "sections such as " + ShownText(line) +
                                         " are not read; write every setting at the top of "
                                         "the file, one NAME = VALUE a line");
        }
        const size_t equals = line.find('=');
        if (equals == std::string::npos) {
            return malformed(number, ShownText(MaskPasswords(line)) +
                                         " is not a setting; write NAME = VALUE, with NAME an "
                                         "option of klvflash --help without the --");
        }
        const std::string name = Trim(line.substr(0, equals));
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
                return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_';
            })) {
            return malformed(number, ShownText(name) +
                                         " is no setting name; write NAME = VALUE, with NAME an "
                                         "option of klvflash --help without the --");
        }
        std::string value = Trim(line.substr(equals + 1));
        // A list may go on over the next lines until its ].
        if (!value.empty() && value.front() == '[') {
            size_t last = i;
            // The part before any # always begins with the [, so back() never meets an empty
            // string. Continuation lines are trimmed and joined by a space, and i moves past them
            // so they are not read again. A refusal names the line where the list began.
            while (Trim(value.substr(0, value.find('#'))).back() != ']') {
                if (++last == lines.size()) {
                    return malformed(number,
                                     "the list of " + name + " is not closed; end it with ]");
                }
                value += " " + Trim(lines[last]);
            }
            i = last;
        }
        const std::string bare = Trim(value.substr(0, value.find('#')));
        // This catches a quote left open, also by a # inside it: name = "a # b" leaves "a, whose
        // single quote has no match.
        if (!bare.empty() && (bare.front() == '"' || bare.front() == '\'') &&
            (bare.size() == 1 || bare.back() != bare.front())) {
            return malformed(number, "the quoted value of " + name +
                                         " is not closed; end it with " + bare.substr(0, 1) +
                                         " (a # starts a comment, also within quotes)");
        }
        const auto values = ValuesOf(name, value);
        if (!values) {
            return malformed(number, ShownText(MaskPasswords(line)) + " is not a setting");
        }
        // A name already in entries is refused, and the message points back at its first line.
        for (const ConfigEntry& earlier : entries) {
            if (earlier.name == name) {
                return malformed(number, name + " is set again (first on line " +
                                             std::to_string(earlier.line) + "); keep one of them");
            }
        }
        // On a refusal, the entries pushed before it stay in entries.
        entries.push_back(ConfigEntry{name, *values, number});
    }
    return std::nullopt;
}

ConfigLayer::ConfigLayer(ConfigPaths paths) : paths_(std::move(paths)) {}

void ConfigLayer::AddOptions(CLI::App& app) {
    // Only options declared by now are seen.
    for (CLI::Option* option : app.get_options()) {
        for (CLI::Option* needed : option->get_needs()) {
            needs_.emplace_back(option, needed);
        }
    }
    for (const auto& [option, needed] : needs_) {
        // With the needs removed, CLI11's parse no longer rejects an option whose need a file will
        // meet; Apply checks each pair once the file values are in.
        option->remove_needs(needed);
    }
    app.add_flag("--show-config", showConfig_,
                 "Print every setting in force, its value and where it came from (the "
                 "default, the system or the user configuration file, the command line), and "
                 "exit");
}

std::optional<ConfigRefusal> ConfigLayer::Apply(CLI::App& app) {
    // Read both first: a broken file is refused whatever the command line gives.
    struct File {
        const std::string& path;
        const char* label;
        ConfigOrigin::Kind kind;
        std::vector<ConfigEntry>& entries;
        bool& read;
    };
    // The user file comes first: further down, the first entry found for an option is the one
    // applied, so the user file wins over the system file for the same name.
    File files[] = {
        {paths_.user, "user", ConfigOrigin::Kind::UserFile, user_, userRead_},
        {paths_.system, "system", ConfigOrigin::Kind::SystemFile, system_, systemRead_}};
    for (File& file : files) {
        // An empty path counts as no file at all.
        const std::string kind = file.path.empty() ? "nothing" : DescribePath(file.path);
        if (kind == "nothing") {
            continue;  // no such file: nothing set there
        }
        if (kind != "a regular file") {
            return ConfigRefusal{kExitUnreadable,
                                 std::string("the ") + file.label + " configuration file " +
                                     file.path + " is " + kind +
                                     ", not a text file of settings; remove it or put the "
                                     "settings in its place"};
        }
        const FileRead read = ReadRegularFile(
            std::string("the ") + file.label + " configuration file", file.path, kConfigSizeLimit);
        if (!read.ok) {
            return ConfigRefusal{kExitUnreadable,
                                 read.error + "; make it a readable file, or remove it"};
        }
        // Marked as read once its bytes are in, whether or not its settings pass.
        file.read = true;
        const std::string text(read.bytes.begin(), read.bytes.end());
        if (auto refusal = ReadConfigText(file.path, text, file.entries)) {
            return refusal;
        }
        // Each entry is checked against the options before any value is applied; the first fault
        // in either file ends Apply.
        for (const ConfigEntry& entry : file.entries) {
            const auto fault = [&](const std::string& what) {
                return ConfigRefusal{kExitUsage, At(file.path, entry.line) + ": " + what};
            };
            if (kRunOnly.count(entry.name) > 0) {
                return fault(entry.name +
                             " asks for one run, it is no setting of the line; give --" +
                             entry.name + " on the command line and remove it here");
            }
            const CLI::Option* option = OptionNamed(app, entry.name);
            if (option == nullptr) {
                return fault(ShownText(entry.name) +
                             " is no option of klvflash; a file takes the long options of "
                             "klvflash --help without the -- (klvflash --show-config lists "
                             "them)");
            }
            if (entry.values.empty() ||
                std::any_of(entry.values.begin(), entry.values.end(),
                            [](const std::string& value) { return value.empty(); })) {
                return fault(entry.name +
                             " has an empty value, which names nothing; give a value or remove "
                             "the line");
            }
            // A flag takes exactly one value, the word true or false.
            if (IsFlag(option) && (entry.values.size() != 1 ||
                                   (entry.values[0] != "true" && entry.values[0] != "false"))) {
                return fault(entry.name + " is true or false, not " +
                             ShownText(MaskPasswords(Joined(entry.values, ", "))));
            }
            // A list is refused for an option that takes at most one item; a quoted value with
            // spaces is one item.
            if (!IsFlag(option) && option->get_items_expected_max() <= 1 &&
                entry.values.size() > 1) {
                return fault(entry.name + " takes one value, not " +
                             std::to_string(entry.values.size()) +
                             "; put a value with spaces in quotes: " + entry.name + " = \"...\"");
            }
        }
    }

    std::vector<CLI::Option*> fromFiles;
    std::map<const CLI::Option*, std::pair<const ConfigEntry*, const std::string*>> sources;
    std::vector<const CLI::Option*> onCommandLine;
    // Gathered in a pass of its own before any file value is added, so onCommandLine holds only
    // what the command line gave.
    for (CLI::Option* option : app.get_options()) {
        if (option->count() > 0) {
            origins_[LongName(option)] = ConfigOrigin{ConfigOrigin::Kind::CommandLine, 0};
            onCommandLine.push_back(option);
        }
    }
    for (CLI::Option* option : app.get_options()) {
        const std::string name = LongName(option);
        // The command line wins: a file's entry for an option given there is never applied.
        if (option->count() > 0) {
            continue;
        }
        const ConfigEntry* entry = nullptr;
        const std::string* path = nullptr;
        ConfigOrigin::Kind kind = ConfigOrigin::Kind::Default;
        for (File& file : files) {
            for (const ConfigEntry& candidate : file.entries) {
                // Only the first match is kept, and the user file is searched before the system
                // file.
                if (entry == nullptr && OptionNamed(app, candidate.name) == option) {
                    entry = &candidate;
                    path = &file.path;
                    kind = file.kind;
                }
            }
        }
        if (entry == nullptr) {
            continue;
        }
        // The command line asked for something this setting does not go with.
        if (std::any_of(onCommandLine.begin(), onCommandLine.end(),
                        [&](const CLI::Option* other) { return Excludes(option, other); })) {
            continue;
        }
        // fromFiles holds only options applied earlier. Since Excludes looks both ways, a
        // conflicting pair is caught when the second of them is reached.
        for (const CLI::Option* other : fromFiles) {
            if (Excludes(option, other)) {
                const auto& [otherEntry, otherPath] = sources[other];
                return ConfigRefusal{kExitUsage, At(*path, entry->line) + ": " + name +
                                                     " cannot be used with " + LongName(other) +
                                                     " (" + At(*otherPath, otherEntry->line) +
                                                     "); remove one of them"};
            }
        }
        try {
            if (IsFlag(option)) {
                // A flag gets its single true or false. run_callback converts and checks the
                // value, and a CLI11 ParseError becomes a refusal naming the file's line.
                option->add_result(entry->values.front());
            } else {
                option->add_result(entry->values);
            }
            option->run_callback();
        } catch (const CLI::ParseError& e) {
            return ConfigRefusal{kExitUsage,
                                 At(*path, entry->line) + ": " + name + " = " +
                                     ShownText(MaskPasswords(Joined(entry->values, ", "))) + ": " +
                                     MaskPasswords(e.what()) + "; correct the file"};
        }
        origins_[name] = ConfigOrigin{kind, entry->line};
        fromFiles.push_back(option);
        sources[option] = {entry, path};
    }
    // What a setting needs must be set too, on the command line or in a file.
    for (const auto& [option, needed] : needs_) {
        if (option->count() == 0 || needed->count() > 0) {
            continue;
        }
        if (sources.count(option) == 0) {
            return ConfigRefusal{kExitUsage, option->get_name() + " requires " +
                                                 needed->get_name() + ": add it, or leave out " +
                                                 option->get_name()};
        }
        const auto& [entry, path] = sources[option];
        return ConfigRefusal{kExitUsage, At(*path, entry->line) + ": " + LongName(option) +
                                             " needs " + LongName(needed) + ": set it too (" +
                                             LongName(needed) + " = ...), or remove " +
                                             LongName(option)};
    }
    return std::nullopt;
}

// Returns the first entry of the system file with this exact name, or null.
const ConfigEntry* ConfigLayer::SystemEntry(const std::string& name) const {
    for (const ConfigEntry& entry : system_) {
        if (entry.name == name) {
            return &entry;
        }
    }
    return nullptr;
}

std::string ConfigLayer::OriginText(const std::string& name) const {
    const auto found = origins_.find(name);
    // A name with no recorded origin was left at its default.
    const ConfigOrigin origin = found == origins_.end() ? ConfigOrigin{} : found->second;
    switch (origin.kind) {
        case ConfigOrigin::Kind::Default:
            return "default";
        case ConfigOrigin::Kind::CommandLine:
            return "command line";
        case ConfigOrigin::Kind::UserFile:
            return At(paths_.user, origin.line);
        case ConfigOrigin::Kind::SystemFile:
            // Only trust and require-digest from the system file are marked as the line's policy.
            return At(paths_.system, origin.line) +
                   (name == kTrust || name == kRequireDigest ? " (the line's policy)" : "");
    }
    // Reached only for a kind outside the enumerators.
    return "default";
}

std::optional<ConfigRefusal> ConfigLayer::HoldTrustPolicy(const CLI::App& app,
                                                          PackageTrustOptions& trust) const {
    const std::string policy = "the line's policy in " + paths_.system;
    const auto originOf = [&](const std::string& name) {
        const auto found = origins_.find(name);
        return found == origins_.end() ? ConfigOrigin{} : found->second;
    };
    const auto whereGiven = [&](const std::string& name) {
        const ConfigOrigin origin = originOf(name);
        return origin.kind == ConfigOrigin::Kind::CommandLine
                   ? "--" + name + " on the command line"
                   : name + " in " + At(paths_.user, origin.line);
    };

    // A user file's settings are the user's own: named as such, not as the line's.
    if (originOf(kTrust).kind == ConfigOrigin::Kind::UserFile) {
        trust.trustSource = whereGiven(kTrust);
    }
    if (originOf(kRequireDigest).kind == ConfigOrigin::Kind::UserFile) {
        trust.digestSource = whereGiven(kRequireDigest);
    }

    const ConfigEntry* keys = SystemEntry(kTrust);
    const CLI::Option* trustOption = OptionNamed(app, kTrust);
    // The system's trust list binds only when trust is in force at all. If the system file itself
    // supplied it, its list is used as is.
    if (keys != nullptr && trustOption != nullptr && trustOption->count() > 0) {
        const ConfigOrigin origin = originOf(kTrust);
        if (origin.kind == ConfigOrigin::Kind::SystemFile) {
            trust.trustSource =
                "trust in " + At(paths_.system, keys->line) + " (the line's policy)";
        } else {
            // Another list may only name some of the line's keys.
            for (const std::string& key : trust.trust) {
                const bool lines = std::any_of(
                    keys->values.begin(), keys->values.end(),
                    [&](const std::string& own) { return own == key || SameFile(own, key); });
                if (!lines) {
                    return ConfigRefusal{
                        kExitUsage,
                        whereGiven(kTrust) + " names the key " + ShownText(key) +
                            ", which the line does not trust: " + At(paths_.system, keys->line) +
                            " trusts only " + Joined(keys->values, ", ") +
                            " (the line's policy; a package must be signed by one of them). "
                            "Leave --trust out, or name one of these keys"};
                }
            }
            trust.trustSource = whereGiven(kTrust) + " (within " + policy + ")";
        }
    }

    const ConfigEntry* digest = SystemEntry(kRequireDigest);
    const CLI::Option* digestOption = OptionNamed(app, kRequireDigest);
    // Only a system require-digest of exactly true binds. When the option is in force but
    // requireDigest reads false, the command line or the user file turned it off, and the run is
    // refused.
    if (digest != nullptr && digest->values == std::vector<std::string>{"true"} &&
        digestOption != nullptr && digestOption->count() > 0) {
        if (!trust.requireDigest) {
            return ConfigRefusal{kExitUsage,
                                 whereGiven(kRequireDigest) + " turns off the digest that " +
                                     At(paths_.system, digest->line) +
                                     " requires (require-digest = true, the line's policy); a "
                                     "package without digest is never installed on this line: "
                                     "leave it out"};
        }
        if (originOf(kRequireDigest).kind == ConfigOrigin::Kind::SystemFile) {
            trust.digestSource =
                "require-digest in " + At(paths_.system, digest->line) + ": the line's policy";
        }
    }
    return std::nullopt;
}

std::string ConfigLayer::ShowText(const CLI::App& app) const {
    struct Row {
        std::string name;
        std::string value;
        std::string origin;
    };
    std::vector<Row> rows;
    size_t nameWidth = 0;
    size_t valueWidth = 0;
    for (CLI::Option* option : const_cast<CLI::App&>(app).get_options()) {
        const std::string name = LongName(option);
        // Hidden and run-only options are not settings, so they get no row.
        if (option->get_group().empty() || kRunOnly.count(name) > 0) {
            continue;
        }
        std::string value;
        if (IsFlag(option)) {
            // A flag reads true only when it has a result that converts to true.
            value = option->count() > 0 && option->as<bool>() ? "true" : "false";
        } else if (option->count() > 0) {
            value = Joined(option->results(), ", ");
        } else {
            // An option never given shows its captured default; an empty list's default text []
            // shows as (none), like any empty value.
            option->capture_default_str();
            value = option->get_default_str();
            if (value == "[]") {
                value.clear();
            }
        }
        // Values are masked, so a password in a URL is never printed.
        value = value.empty() ? "(none)" : MaskPasswords(ShownText(value));
        rows.push_back(Row{name, value, OriginText(name)});
        nameWidth = std::max(nameWidth, name.size());
        valueWidth = std::max(valueWidth, value.size());
    }
    std::string text;
    for (const Row& row : rows) {
        // Columns are padded to the widest name and value plus two spaces: with the names trust
        // and require-digest, trust gets 11 spaces.
        text += row.name + std::string(nameWidth - row.name.size() + 2, ' ') + row.value +
                std::string(valueWidth - row.value.size() + 2, ' ') + row.origin + "\n";
    }
    // An empty path shows (none); a path that Apply did not read shows (not present).
    const auto fileLine = [](const char* label, const std::string& path, bool read) {
        return std::string(label) + (path.empty() ? "(none)" : path) +
               (path.empty() ? ""
                : read       ? " (read)"
                             : " (not present)") +
               "\n";
    };
    text += "\n" + fileLine("system file: ", paths_.system, systemRead_) +
            fileLine("user file:   ", paths_.user, userRead_);
    return text;
}

}  // namespace klv::tools
