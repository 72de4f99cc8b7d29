// The trace reader: whole lines only, whatever pieces they arrive in; every malformed line named.

#include <gtest/gtest.h>

#include "trace.hpp"

using namespace forkprobe;

TEST(Trace, ParsesTimePidNameAndFields) {
    auto events = parse_trace("12 34 lock addr=0x1 rc=0 count=1\n56 78 end\n");
    ASSERT_EQ(events.size(), 2U);
    EXPECT_EQ(events[0].time_ns, 12);
    EXPECT_EQ(events[0].pid, 34);
    EXPECT_EQ(events[0].name, "lock");
    EXPECT_EQ(events[0].field("addr"), "0x1");
    EXPECT_EQ(events[0].number("count"), 1);
    EXPECT_EQ(events[0].field("absent"), "");
    EXPECT_EQ(events[0].number("addr"), 0) << "not a decimal number";
    EXPECT_EQ(events[0].line(), "12 34 lock addr=0x1 count=1 rc=0");
    EXPECT_TRUE(events[1].fields.empty());
}

TEST(Trace, MadeEventsReadBackTheSame) {
    Event made{5, 7, EVENT_ZOMBIE, {}};
    made.with(FIELD_STATUS, 0).with(FIELD_PPID, "6");
    auto read = parse_trace(made.line() + "\n");
    ASSERT_EQ(read.size(), 1U);
    EXPECT_EQ(read[0].name, made.name);
    EXPECT_EQ(read[0].fields, made.fields);
}

TEST(Trace, ReaderWaitsForWholeLinesWhateverThePieces) {
    const std::string text = "1 2 start ppid=1\n3 2 main argc=1\n";
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
        TraceReader reader;
        auto events = reader.feed(text.substr(0, cut));
        auto rest = reader.feed(text.substr(cut));
        events.insert(events.end(), rest.begin(), rest.end());
        EXPECT_EQ(names_of(events), (std::vector<std::string>{"start", "main"})) << "cut at " << cut;
        EXPECT_NO_THROW(reader.finish());
    }
    TraceReader reader;
    EXPECT_TRUE(reader.feed("1 2 start pp").empty()) << "an unfinished line is not parsed";
    EXPECT_THROW(reader.finish(), TraceError) << "and is an error once the trace has ended";
}

struct Malformed {
    const char* name;
    std::string text;
    std::string message;
};

class TraceMalformed : public testing::TestWithParam<Malformed> {};

TEST_P(TraceMalformed, IsNamedWithItsLineNumber) {
    try {
        parse_trace(GetParam().text);
        ADD_FAILURE() << "accepted";
    } catch (const TraceError& error) {
        EXPECT_EQ(error.what(), GetParam().message);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Trace, TraceMalformed,
    testing::Values(
        Malformed{"NotAnEvent", "1 2 start\nnot a trace line\n",
                  R"(malformed trace line 2 (not <ns> <pid> <event>): "not a trace line")"},
        Malformed{"NoName", "1 2\n", R"(malformed trace line 1 (not <ns> <pid> <event>): "1 2")"},
        Malformed{"NegativeTime", "-1 2 start\n",
                  R"(malformed trace line 1 (not <ns> <pid> <event>): "-1 2 start")"},
        Malformed{"PidTooLarge", "1 4294967299 start\n",
                  R"(malformed trace line 1 (not <ns> <pid> <event>): "1 4294967299 start")"},
        Malformed{"PlusSignedPid", "1 +2 start\n",
                  R"(malformed trace line 1 (not <ns> <pid> <event>): "1 +2 start")"},
        Malformed{"FieldWithoutValue", "1 2 lock rc\n",
                  R"(malformed trace line 1 (a field without key=value): "1 2 lock rc")"},
        Malformed{"EmptyKey", "1 2 lock =0\n",
                  R"(malformed trace line 1 (a field without key=value): "1 2 lock =0")"},
        Malformed{"DoubleSpace", "1 2  lock\n",
                  R"(malformed trace line 1 (not <ns> <pid> <event>): "1 2  lock")"},
        Malformed{"EscapeSequence", "1 2 lock rc=\x1b[2J\a\n",
                  R"(malformed trace line 1 (not <ns> <pid> <event>): "1 2 lock rc=\x1b[2J\x07")"},
        Malformed{"Unfinished", "1 2 start\n3 2 ma", R"(malformed trace line 2 (unfinished): "3 2 ma")"}),
    [](const testing::TestParamInfo<Malformed>& param_info) { return param_info.param.name; });

TEST(Trace, LineLongerThanTheLimitIsRefusedBeforeItEnds) {
    TraceReader reader;
    std::string line = "1 2 lock rc=" + std::string(TRACE_LINE_MAX, 'x');
    EXPECT_THROW(reader.feed(line), TraceError) << "the reader must not keep an endless line";
}

TEST(Trace, EscapedLeavesNoControlByte) {
    EXPECT_EQ(escaped(std::string("a\x1b[2J\0\a\n\t\"\\\xff b", 14)),
              "a\\x1b[2J\\x00\\x07\\n\\t\\\"\\\\\\xff b");
}

TEST(Trace, PercentDecodedGivesTheBytesBack) {
    struct Case {
        std::string value;
        std::string bytes;
    };
    for (const Case& c : {
             Case{"/usr/bin/fork-probe", "/usr/bin/fork-probe"},
             Case{"/tmp/my%20probe%25", "/tmp/my probe%"},
             Case{"%0a%1B%ff%00", std::string("\n\x1b\xff\0", 4)},
             Case{"100%", "100%"},     // a '%' at the end stays
             Case{"%4", "%4"},         // and one with a single digit
             Case{"%zz%4g", "%zz%4g"}, // and one without hex digits
             Case{"", ""},
         }) {
        EXPECT_EQ(percent_decoded(c.value), c.bytes) << c.value;
    }
    EXPECT_EQ(escaped(percent_decoded("a%1b%5b2J%0a")), "a\\x1b[2J\\n") << "shown through escaped()";
}
