#ifndef FORK_PROBE_TESTS_TEST_FILES_HPP
#define FORK_PROBE_TESTS_TEST_FILES_HPP

// A directory of the test's own, whole files, lines of text, what a FIFO gets, and the offers
// of a command's bash completion.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "built.hpp"
#include "proc.hpp"

namespace forkprobe {

using Lines = std::vector<std::string>;

// A directory of the test's own, removed with everything in it.
struct TempDir {
    TempDir() {
        std::string name = (std::filesystem::temp_directory_path() / "fork-probe-test.XXXXXX").string();
        if (mkdtemp(name.data()) == nullptr) {
            throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
        }
        path = name;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string operator/(const std::string& name) const { return (path / name).string(); }
    std::filesystem::path path;
};

inline std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf(); // in blocks: a character at a time, a sanitized build took seconds a binary
    return text.str();
}

inline void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

inline Lines lines_of(const std::string& text) {
    Lines lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// What the FIFO's reader (opened non-blocking) gets while the program runs to its end, read as
// it comes so that more than a pipe's worth can be written; the program's wait status in `status`.
inline std::string read_until_exit(int reader, ProbeProcess& program, std::optional<int>& status) {
    using namespace std::chrono_literals;
    std::string text;
    poll_until(30s, [&] {
        char buffer[4096];
        for (ssize_t n; (n = read(reader, buffer, sizeof buffer)) > 0;) {
            text.append(buffer, static_cast<std::size_t>(n));
        }
        status = status ? status : program.wait_exit(0ms);
        return status.has_value();
    });
    return text;
}

// What the completion script offers at the end of the line, run by the real bash-completion as
// bash calls `function`: the words of the line split at blanks and around each '='
// (COMP_WORDBREAKS), the cursor at its end, in `dir`. Sorted, without repeats or empty offers.
inline Lines completions(const std::string& bash_completion, const std::string& script_path,
                         const std::string& function, const std::string& dir, const std::string& line) {
    using namespace std::chrono_literals;
    const char* script = R"(
        source "$1" && source "$2" || exit 2
        cd "$3" || exit 2
        COMP_LINE=$5 COMP_POINT=${#5} COMP_WORDS=()
        read -ra parts <<<"$COMP_LINE"
        for part in "${parts[@]}"; do
            while [[ $part == *=* ]]; do COMP_WORDS+=("${part%%=*}" "="); part=${part#*=}; done
            [[ -n $part ]] && COMP_WORDS+=("$part")
        done
        [[ $COMP_LINE == *[\ =] ]] && COMP_WORDS+=("")
        COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
        "$4" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
        printf '%s\n' "${COMPREPLY[@]}" | sort -u
    )";
    ProbeOptions options = built_program("/bin/bash");
    options.args = {"-c", script, "bash", bash_completion, script_path, dir, function, line};
    options.environment.emplace_back("PATH=/usr/bin:/bin");
    ProbeProcess run(options);
    EXPECT_TRUE(exited_with(run.wait_exit(30s), 0)) << line << "\n" << describe(run);
    Lines offered = lines_of(run.out());
    offered.erase(std::remove(offered.begin(), offered.end(), ""), offered.end());
    return offered;
}

} // namespace forkprobe

#endif
