#ifndef FORK_PROBE_CLI_OPTIONS_HPP
#define FORK_PROBE_CLI_OPTIONS_HPP

// A command's line parsed as every Linux tool parses one (getopt_long): long options abbreviated
// to any unique prefix ("--che"), short ones clustered ("-qo FILE"), a value as "--opt=VALUE",
// "--opt VALUE", "-oVALUE" or "-o VALUE"; "--" ends the options, and so does the first argument
// that is not one ("+"), so that a program's own options stay its own. One parser for every
// command of the project: each keeps only its table and what the options mean.

#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace forkprobe {

// Bad usage, in one line without the command's name: "unknown option --frobnicate".
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct OptionEntry {
    const char* name = nullptr; // the long name without its "--"; null for a short option alone
    char letter = 0;            // the short name; 0 for a long option alone
    bool takes_value = false;
    bool optional_value = false; // a long option's value, given only as --name=VALUE
    // How the command, its help and its errors call it: "--name", else "-l".
    std::string called() const;
};

struct CommandLine {
    std::set<std::string> given;               // every option given, as called()
    std::map<std::string, std::string> values; // of those that take one, as called()
    std::vector<std::string> operands;         // what follows the options: a program and its arguments

    bool has(const std::string& option) const { return given.count(option) != 0; }
    // The option's value, or "" when it was not given.
    std::string value(const std::string& option) const;
};

// Throws UsageError: an unknown or ambiguous option, one that needs a value and has none (or an
// empty one), a value given to one that takes none, and a value option given twice.
CommandLine parse_command_line(int argc, char** argv, const std::vector<OptionEntry>& options);

} // namespace forkprobe

#endif
