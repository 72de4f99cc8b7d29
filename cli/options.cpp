#include "options.hpp"

#include <getopt.h>

namespace forkprobe {

namespace {

constexpr int kLongOnly = 256; // getopt's answer for a long option of index i: kLongOnly + i

// What the user typed for the option getopt refused: the argument, up to its "=".
std::string typed(const char* argument) {
    std::string text = argument != nullptr ? argument : "";
    return text.substr(0, text.find('='));
}

// The table as getopt_long takes it: the short letters and the long options.
class GetoptTable {
public:
    explicit GetoptTable(const std::vector<OptionEntry>& options) : options_(options) {
        for (std::size_t i = 0; i < options.size(); ++i) {
            const OptionEntry& entry = options[i];
            if (entry.letter != 0) {
                letters_ += entry.letter;
                letters_ += entry.takes_value ? ":" : "";
            }
            if (entry.name != nullptr) {
                int argument = entry.takes_value      ? required_argument
                               : entry.optional_value ? optional_argument
                                                      : no_argument;
                long_.push_back({entry.name, argument, nullptr,
                                 entry.letter != 0 ? entry.letter : kLongOnly + static_cast<int>(i)});
            }
        }
        long_.push_back({nullptr, 0, nullptr, 0});
    }

    int next(int argc, char** argv) const {
        return getopt_long(argc, argv, letters_.c_str(), long_.data(), nullptr);
    }

    // The option getopt answered with, or null.
    const OptionEntry* entry_of(int answer) const {
        for (std::size_t i = 0; i < options_.size(); ++i) {
            if ((options_[i].letter != 0 && options_[i].letter == answer) ||
                kLongOnly + static_cast<int>(i) == answer) {
                return &options_[i];
            }
        }
        return nullptr;
    }

    // The words of an option getopt refused ('?'): one it does not know, an abbreviation of
    // several, or a long one given a value it does not take.
    std::string refused(const char* argument) const {
        if (const OptionEntry* entry = optopt != 0 ? entry_of(optopt) : nullptr; entry != nullptr) {
            return entry->called() + " takes no value";
        }
        std::string word = optopt != 0 && optopt < kLongOnly ? std::string("-") + static_cast<char>(optopt)
                                                             : typed(argument);
        std::string candidates;
        for (const OptionEntry& entry : options_) {
            bool prefix = entry.name != nullptr && word.rfind("--", 0) == 0 &&
                          std::string(entry.name).rfind(word.substr(2), 0) == 0;
            if (prefix) {
                candidates.append(candidates.empty() ? "" : ", ").append(entry.called());
            }
        }
        if (candidates.find(',') != std::string::npos) {
            return "option " + word + " is ambiguous: " + candidates;
        }
        return "unknown option " + word;
    }

private:
    const std::vector<OptionEntry>& options_;
    std::string letters_ = "+:"; // stop at the first operand; ':' tells a missing value apart
    std::vector<option> long_;
};

void take(CommandLine& line, const OptionEntry& entry) {
    std::string name = entry.called();
    if (entry.takes_value) {
        if (optarg == nullptr || *optarg == '\0') {
            throw UsageError(name + " needs a value");
        }
        if (line.values.count(name) != 0) {
            throw UsageError(name + " given twice");
        }
        line.values[name] = optarg;
    } else if (entry.optional_value && optarg != nullptr) {
        if (*optarg == '\0') {
            throw UsageError(name + "= needs a value after its '='");
        }
        line.values[name] = optarg;
    }
    line.given.insert(name);
}

} // namespace

std::string OptionEntry::called() const {
    return name != nullptr ? std::string("--") + name : std::string("-") + letter;
}

std::string CommandLine::value(const std::string& option) const {
    auto found = values.find(option);
    return found != values.end() ? found->second : "";
}

CommandLine parse_command_line(int argc, char** argv, const std::vector<OptionEntry>& options) {
    GetoptTable table(options);
    CommandLine line;
    opterr = 0; // the errors are told here, in the project's words
    optind = 0; // a fresh scan (glibc)
    for (int answer = table.next(argc, argv); answer != -1; answer = table.next(argc, argv)) {
        // A long option getopt refused is the argument it just went past.
        const char* argument = optind > 0 && optind <= argc ? argv[optind - 1] : nullptr;
        const OptionEntry* entry = table.entry_of(answer == ':' ? optopt : answer);
        if (answer == ':') {
            throw UsageError((entry != nullptr ? entry->called() : typed(argument)) + " needs a value");
        }
        if (answer == '?' || entry == nullptr) {
            throw UsageError(table.refused(argument));
        }
        take(line, *entry);
    }
    line.operands.assign(argv + optind, argv + argc);
    return line;
}

} // namespace forkprobe
