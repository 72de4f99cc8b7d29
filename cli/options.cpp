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
    explicit GetoptTable(const std::vector<OptionSpec>& options) : options_(options) {
        for (std::size_t i = 0; i < options.size(); ++i) {
            const OptionSpec& spec = options[i];
            if (spec.letter != 0) {
                letters_ += spec.letter;
                letters_ += spec.takes_value ? ":" : "";
            }
            if (spec.name != nullptr) {
                int argument = spec.takes_value      ? required_argument
                               : spec.optional_value ? optional_argument
                                                     : no_argument;
                long_.push_back({spec.name, argument, nullptr,
                                 spec.letter != 0 ? spec.letter : kLongOnly + static_cast<int>(i)});
            }
        }
        long_.push_back({nullptr, 0, nullptr, 0});
    }

    int next(int argc, char** argv) const {
        return getopt_long(argc, argv, letters_.c_str(), long_.data(), nullptr);
    }

    // The option getopt answered with, or null.
    const OptionSpec* spec_of(int answer) const {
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
        if (const OptionSpec* spec = optopt != 0 ? spec_of(optopt) : nullptr; spec != nullptr) {
            return spec->called() + " takes no value";
        }
        std::string word = optopt != 0 && optopt < kLongOnly ? std::string("-") + static_cast<char>(optopt)
                                                             : typed(argument);
        std::string candidates;
        for (const OptionSpec& spec : options_) {
            bool prefix = spec.name != nullptr && word.rfind("--", 0) == 0 &&
                          std::string(spec.name).rfind(word.substr(2), 0) == 0;
            if (prefix) {
                candidates.append(candidates.empty() ? "" : ", ").append(spec.called());
            }
        }
        if (candidates.find(',') != std::string::npos) {
            return "option " + word + " is ambiguous: " + candidates;
        }
        return "unknown option " + word;
    }

private:
    const std::vector<OptionSpec>& options_;
    std::string letters_ = "+:"; // stop at the first operand; ':' tells a missing value apart
    std::vector<option> long_;
};

void take(CommandLine& line, const OptionSpec& spec) {
    std::string name = spec.called();
    if (spec.takes_value) {
        if (optarg == nullptr || *optarg == '\0') {
            throw UsageError(name + " needs a value");
        }
        if (line.values.count(name) != 0) {
            throw UsageError(name + " given twice");
        }
        line.values[name] = optarg;
    } else if (spec.optional_value && optarg != nullptr) {
        if (*optarg == '\0') {
            throw UsageError(name + "= needs a value after its '='");
        }
        line.values[name] = optarg;
    }
    line.given.insert(name);
}

} // namespace

std::string OptionSpec::called() const {
    return name != nullptr ? std::string("--") + name : std::string("-") + letter;
}

std::string CommandLine::value(const std::string& option) const {
    auto found = values.find(option);
    return found != values.end() ? found->second : "";
}

CommandLine parse_command_line(int argc, char** argv, const std::vector<OptionSpec>& options) {
    GetoptTable table(options);
    CommandLine line;
    opterr = 0; // the errors are told here, in the project's words
    optind = 0; // a fresh scan (glibc)
    for (int answer = table.next(argc, argv); answer != -1; answer = table.next(argc, argv)) {
        // A long option getopt refused is the argument it just went past.
        const char* argument = optind > 0 && optind <= argc ? argv[optind - 1] : nullptr;
        const OptionSpec* spec = table.spec_of(answer == ':' ? optopt : answer);
        if (answer == ':') {
            throw UsageError((spec != nullptr ? spec->called() : typed(argument)) + " needs a value");
        }
        if (answer == '?' || spec == nullptr) {
            throw UsageError(table.refused(argument));
        }
        take(line, *spec);
    }
    line.operands.assign(argv + optind, argv + argc);
    return line;
}

} // namespace forkprobe
