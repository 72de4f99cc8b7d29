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

} // namespace

std::string OptionSpec::called() const {
    return name != nullptr ? std::string("--") + name : std::string("-") + letter;
}

std::string CommandLine::value(const std::string& option) const {
    auto found = values.find(option);
    return found != values.end() ? found->second : "";
}

CommandLine parse_command_line(int argc, char** argv, const std::vector<OptionSpec>& options) {
    std::string letters = "+:"; // stop at the first operand; ':' tells a missing value apart
    std::vector<option> long_options;
    for (std::size_t i = 0; i < options.size(); ++i) {
        const OptionSpec& spec = options[i];
        int answer = spec.letter != 0 ? spec.letter : kLongOnly + static_cast<int>(i);
        if (spec.letter != 0) {
            letters += spec.letter;
            letters += spec.takes_value ? ":" : "";
        }
        if (spec.name != nullptr) {
            long_options.push_back(
                {spec.name, spec.takes_value ? required_argument : no_argument, nullptr, answer});
        }
    }
    long_options.push_back({nullptr, 0, nullptr, 0});
    auto spec_of = [&options](int answer) -> const OptionSpec* {
        for (std::size_t i = 0; i < options.size(); ++i) {
            if ((options[i].letter != 0 && options[i].letter == answer) ||
                kLongOnly + static_cast<int>(i) == answer) {
                return &options[i];
            }
        }
        return nullptr;
    };

    CommandLine line;
    opterr = 0; // the errors are told here, in the project's words
    optind = 0; // a fresh scan (glibc)
    for (;;) {
        int answer = getopt_long(argc, argv, letters.c_str(), long_options.data(), nullptr);
        if (answer == -1) {
            break;
        }
        // A long option getopt refused is the argument it just went past.
        const char* argument = optind > 0 && optind <= argc ? argv[optind - 1] : nullptr;
        if (answer == ':') {
            const OptionSpec* spec = spec_of(optopt);
            throw UsageError((spec != nullptr ? spec->called() : typed(argument)) + " needs a value");
        }
        if (answer == '?') {
            if (const OptionSpec* spec = optopt != 0 ? spec_of(optopt) : nullptr; spec != nullptr) {
                throw UsageError(spec->called() + " takes no value");
            }
            std::string word = optopt != 0 && optopt < kLongOnly
                                   ? std::string("-") + static_cast<char>(optopt)
                                   : typed(argument);
            if (word.rfind("--", 0) == 0) {
                std::string candidates;
                for (const OptionSpec& spec : options) {
                    if (spec.name != nullptr && std::string(spec.name).rfind(word.substr(2), 0) == 0) {
                        candidates += (candidates.empty() ? "" : ", ") + spec.called();
                    }
                }
                if (candidates.find(',') != std::string::npos) {
                    throw UsageError("option " + word + " is ambiguous: " + candidates);
                }
            }
            throw UsageError("unknown option " + word);
        }
        const OptionSpec* spec = spec_of(answer);
        std::string name = spec->called();
        if (spec->takes_value) {
            if (optarg == nullptr || *optarg == '\0') {
                throw UsageError(name + " needs a value");
            }
            if (line.values.count(name) != 0) {
                throw UsageError(name + " given twice");
            }
            line.values[name] = optarg;
        }
        line.given.insert(name);
    }
    line.operands.assign(argv + optind, argv + argc);
    return line;
}

} // namespace forkprobe
