#pragma once
// A production line's settings in configuration files, so that nobody types a database
// URL or a key path at a bench. Two files are read, the system's (the line's, kept by
// its administrator) and the user's; a setting is named as the long option without
// "--" and written NAME = VALUE, a repeatable one as a list [A, B]. The command line
// goes over the user file, the user file over the system file.
//
// The mechanism knows no option by name but the few that describe one run rather than
// the line (--help, --list, --yes, ...): every option of the parser that the operator
// sees may stand in a file. The system file's trust policy (trust, require-digest) is
// the line's and cannot be weakened from the command line or the user file.

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/klvflash/package_trust.h"

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace klv::tools {

// Where the files are; an empty path: no such file is read.
struct ConfigPaths {
    std::string system;
    std::string user;
};

// This system's files (config_paths_posix.cpp, config_paths_win32.cpp): on Linux
// /etc/klv/klvflash.conf and $XDG_CONFIG_HOME/klv/klvflash.conf (else
// ~/.config/klv/klvflash.conf); on Windows klvflash.conf beside the program, else
// %ProgramData%\KLV\klvflash.conf, and %APPDATA%\KLV\klvflash.conf.
ConfigPaths SystemConfigPaths();

// Where a value in force came from.
struct ConfigOrigin {
    enum class Kind { Default, SystemFile, UserFile, CommandLine };
    Kind kind = Kind::Default;
    int line = 0;  // in the file
};

// Why a run ends before it starts because of a file.
struct ConfigRefusal {
    int status = 0;
    std::string text;
};

// One setting as a file gives it.
struct ConfigEntry {
    std::string name;
    std::vector<std::string> values;
    int line = 0;
};

class ConfigLayer {
  public:
    explicit ConfigLayer(ConfigPaths paths);

    // Adds --show-config to the parser; call it once every option is added, before the
    // parse. Which option needs which is checked by Apply, once the files' values are in
    // (a file's station = true serves the command line's --count).
    void AddOptions(CLI::App& app);

    // After the command line was parsed: reads both files and gives each option the
    // command line left out its value from the user file, else from the system file,
    // with the checks the command line's values get. A file value that an option on the
    // command line excludes is set aside (the command line asked for something else).
    std::optional<ConfigRefusal> Apply(CLI::App& app);

    // Holds the trust options to the system file's policy: with keys in the system file
    // only those keys are trusted (the command line or the user file may name some of
    // them, never another), and its require-digest = true cannot be turned off. Says in
    // the options where the trust comes from, for the refusals of a package.
    std::optional<ConfigRefusal> HoldTrustPolicy(const CLI::App& app,
                                                 PackageTrustOptions& trust) const;

    bool ShowRequested() const { return showConfig_; }
    // Every setting in force, one line each, with where its value came from.
    std::string ShowText(const CLI::App& app) const;

  private:
    std::string OriginText(const std::string& name) const;
    const ConfigEntry* SystemEntry(const std::string& name) const;

    ConfigPaths paths_;
    bool showConfig_ = false;
    bool systemRead_ = false;
    bool userRead_ = false;
    std::vector<ConfigEntry> system_;
    std::vector<ConfigEntry> user_;
    std::map<std::string, ConfigOrigin> origins_;
    std::vector<std::pair<CLI::Option*, CLI::Option*>> needs_;  // (option, what it needs)
};

// value with the password of any URL in it (scheme://user:password@host) shown as ***.
std::string MaskPasswords(const std::string& value);

// The entries of a file's text, or a refusal naming `path`, the line and what to do.
// Values are read as CLI11 reads a TOML file; lines that it would read as something
// else than NAME = VALUE (a word alone, a section, an open list or quote) are refused.
std::optional<ConfigRefusal> ReadConfigText(const std::string& path, const std::string& text,
                                            std::vector<ConfigEntry>& entries);

}  // namespace klv::tools
