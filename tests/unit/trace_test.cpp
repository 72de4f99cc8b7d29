// The trace reader: whole lines only, whatever pieces they arrive in; every malformed line named.

#include <csignal>

#include <gtest/gtest.h>

#include "trace.hpp"
#include "wait_status.hpp"

using namespace forkprobe;

// One input holds four shapes of line: typed fields, no fields at all, percent-encoded text, and
// an rc whose kind depends on its event. The size is asserted rather than expected, because the
// indexing below would run past the vector if fewer events came back.
TEST(Trace, ParsesTimePidNameAndFieldsEachAsItsKind) {
    auto events = parse_trace("12 34 lock addr=0x1F rc=0 count=1\n56 78 end\n"
                              "90 34 fork_thread tid=35 name=my%20worker%0a state=ok\n"
                              "91 34 fork rc=-1 errno=EAGAIN\n");
    ASSERT_EQ(events.size(), 4U);
    const Event& lock = events[0];
    EXPECT_EQ(lock.time_ns, 12);
    EXPECT_EQ(lock.pid, 34);
    EXPECT_EQ(lock.name, "lock");
    // field() gives the spelling with its upper-case F kept, while address() gives the number 31
    // from the same stored value.
    EXPECT_EQ(lock.field("addr"), "0x1F");
    EXPECT_EQ(lock.address("addr"), 0x1FU);
    EXPECT_EQ(lock.integer("count"), 1);
    EXPECT_EQ(lock.number("count"), 1);
    EXPECT_EQ(lock.field("rc"), "0");
    // The field's kind decides, not its look: "0" is accepted here as an error, so integer() has
    // nothing to give although the word is all digits.
    EXPECT_EQ(lock.integer("rc"), std::nullopt) << "a lock call's rc is an error's name";
    EXPECT_EQ(lock.integer("addr"), std::nullopt) << "an address is no decimal number";
    EXPECT_EQ(lock.address("count"), std::nullopt);
    EXPECT_TRUE(lock.has("count"));
    EXPECT_FALSE(lock.has("absent"));
    EXPECT_EQ(lock.field("absent"), "");
    EXPECT_EQ(lock.integer("absent"), std::nullopt);
    // Fields are kept in a map sorted by key, so count comes out before rc although the input had
    // them the other way round.
    EXPECT_EQ(lock.line(), "12 34 lock addr=0x1F count=1 rc=0");
    EXPECT_TRUE(events[1].fields.empty());
    EXPECT_EQ(events[2].text("name"), "my worker\n");
    EXPECT_EQ(events[2].field("name"), "my%20worker%0a");
    EXPECT_EQ(events[2].text("state"), "ok") << "a word is its own text";
    // The same key had no integer in the lock event above. The event's own kind for rc takes
    // precedence over the key's general one.
    EXPECT_EQ(events[3].integer("rc"), -1) << "a fork's rc is the pid it answered";
}

TEST(Trace, MadeEventsReadBackTheSame) {
    Event made{5, 7, EVENT_ZOMBIE, {}};
    // The number overload spells 0 as "0" and goes through the string overload, so both calls meet
    // the same check.
    made.with(FIELD_STATUS, 0).with(FIELD_PPID, "6");
    EXPECT_EQ(made.integer(FIELD_PPID), 6) << "typed as a read one is";
    Event hung{5, 7, EVENT_HUNG, {}};
    // The path has to be encoded first: its raw space would end the word when the line is split,
    // and "lib.so" would be taken for a field of its own.
    hung.with(FIELD_FUTEX, "0x10").with(FIELD_OBJECT, percent_encoded("/opt/my lib.so"));
    EXPECT_EQ(hung.address(FIELD_FUTEX), 0x10U);
    EXPECT_EQ(hung.text(FIELD_OBJECT), "/opt/my lib.so");
    for (const Event& event : {made, hung}) {
        auto read = parse_trace(event.line() + "\n");
        ASSERT_EQ(read.size(), 1U);
        EXPECT_EQ(read[0].name, event.name);
        // Map equality compares keys, then each value's kind and word, so this also proves that
        // both routes gave the field the same kind.
        EXPECT_EQ(read[0].fields, event.fields);
    }
    // A value no line could hold is the tool's own fault, never written.
    EXPECT_THROW(Event{}.with(FIELD_PPID, -1), std::invalid_argument);
    // A space inside the value would make two words of it on reading back.
    EXPECT_THROW(Event{}.with(FIELD_SIGNAL, "signal 40"), std::invalid_argument);
    EXPECT_THROW(Event{}.with("frobnicate", "1"), std::invalid_argument);
    // The upper bound takes in the realtime signals too, so names built from a number are tried
    // along with the standard ones.
    for (int signal = 1; signal <= SIGRTMAX; ++signal) {
        EXPECT_NO_THROW(Event{}.with(FIELD_SIGNAL, signal_name(signal))) << "every signal's name is one word";
    }
}

TEST(Trace, ReaderWaitsForWholeLinesWhateverThePieces) {
    const std::string text = "1 2 start ppid=1\n3 2 main argc=1\n";
    // Both ends are included, so either piece may be empty. The first line is 16 bytes long: a cut
    // at 16 leaves its newline to the second piece, a cut at 17 ends the first piece just after
    // it.
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
        // A new reader for each cut, since the unfinished line and the line count stay in the
        // reader between feeds.
        TraceReader reader;
        std::vector<Event> events;
        reader.feed(text.substr(0, cut), events);
        reader.feed(text.substr(cut), events);
        EXPECT_EQ(names_of(events), (std::vector<std::string>{"start", "main"})) << "cut at " << cut;
        // The text ends in a newline, so nothing may be left over at any cut.
        EXPECT_NO_THROW(reader.finish());
    }
    TraceReader reader;
    std::vector<Event> events;
    // Had "pp" been parsed already, feed() itself would have thrown for a field without '='.
    reader.feed("1 2 start pp", events);
    EXPECT_TRUE(events.empty()) << "an unfinished line is not parsed";
    EXPECT_THROW(reader.finish(), TraceError) << "and is an error once the trace has ended";
}

TEST(Trace, LinesBeforeAMalformedOneInTheSamePieceStand) {
    TraceReader reader;
    std::vector<Event> events;
    EXPECT_THROW(
        reader.feed("1 2 start ppid=1\n3 2 main argc=1\n4 2 lock rc=busy\n5 2 exit status=0\n", events),
        TraceError);
    // The third line throws, which also leaves the fourth unread although it is well formed. The
    // first two were already in the caller's vector.
    EXPECT_EQ(names_of(events), (std::vector<std::string>{"start", "main"}));
}

// One bad trace and the exact message it must give. The name becomes part of the test's name, so
// it must be unique and made of characters gtest allows there.
struct Malformed {
    const char* name;
    std::string text;
    std::string message;
};

class TraceMalformed : public testing::TestWithParam<Malformed> {};

// Accepting the text is a failure in itself, hence ADD_FAILURE after the call. An exception of
// another type is not caught here and fails the test as well.
TEST_P(TraceMalformed, IsNamedWithItsLineNumber) {
    try {
        parse_trace(GetParam().text);
        ADD_FAILURE() << "accepted";
    } catch (const TraceError& error) {
        EXPECT_EQ(error.what(), GetParam().message);
    }
}

// The messages are raw strings, so \x1b in them is four visible characters, as escaped() writes
// them. Several values sit just past a limit: pid 4294967299 is 2^32 + 3 and would become 3 if cut
// to 32 bits, and the futex address has 17 hex digits where 64 bits hold 16. NotAnEvent and
// Unfinished have a good first line, which shows that the number names the bad line.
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
        Malformed{"Unfinished", "1 2 start\n3 2 ma", R"(malformed trace line 2 (unfinished): "3 2 ma")"},
        // Each field is of its kind, or the line is malformed.
        Malformed{
            "UnknownField", "1 2 lock frob=1\n",
            R"(malformed trace line 1 (a field the trace format does not know: frob): "1 2 lock frob=1")"},
        Malformed{
            "CountNotANumber", "1 2 lock count=lots\n",
            R"(malformed trace line 1 (count is not a whole number of 0 or more): "1 2 lock count=lots")"},
        Malformed{
            "CountBelowZero", "1 2 lock count=-1\n",
            R"(malformed trace line 1 (count is not a whole number of 0 or more): "1 2 lock count=-1")"},
        Malformed{"CountEmpty", "1 2 lock count=\n",
                  R"(malformed trace line 1 (count is not a whole number of 0 or more): "1 2 lock count=")"},
        Malformed{
            "CountTooLarge", "1 2 lock count=9999999999999999999999\n",
            R"(malformed trace line 1 (count is not a whole number of 0 or more): "1 2 lock count=9999999999999999999999")"},
        Malformed{"StatusWithASign", "1 2 exit status=+1\n",
                  R"(malformed trace line 1 (status is not a whole number): "1 2 exit status=+1")"},
        Malformed{"AddressNotHex", "1 2 child_op lock=0xZZ\n",
                  R"(malformed trace line 1 (lock is not a 0x hex number): "1 2 child_op lock=0xZZ")"},
        Malformed{"AddressWithoutDigits", "1 2 child_op lock=0x\n",
                  R"(malformed trace line 1 (lock is not a 0x hex number): "1 2 child_op lock=0x")"},
        Malformed{
            "AddressPast64Bits", "1 2 hung futex=0x10000000000000000\n",
            R"(malformed trace line 1 (futex is not a 0x hex number): "1 2 hung futex=0x10000000000000000")"},
        Malformed{"AddressInDecimal", "1 2 lock addr=16\n",
                  R"(malformed trace line 1 (addr is not a 0x hex number): "1 2 lock addr=16")"},
        Malformed{"TextWithAStrayPercent", "1 2 execve path=100%\n",
                  R"(malformed trace line 1 (path is not percent-encoded text): "1 2 execve path=100%")"},
        Malformed{"TextWithABadEscape", "1 2 fork_thread name=%4g\n",
                  R"(malformed trace line 1 (name is not percent-encoded text): "1 2 fork_thread name=%4g")"},
        Malformed{"NameWithPunctuation", "1 2 child_op call=a/b\n",
                  R"(malformed trace line 1 (call is not a name): "1 2 child_op call=a/b")"},
        Malformed{"NameEmpty", "1 2 exit via=\n",
                  R"(malformed trace line 1 (via is not a name): "1 2 exit via=")"},
        Malformed{"ErrorNotAnError", "1 2 lock rc=busy\n",
                  R"(malformed trace line 1 (rc is not an error): "1 2 lock rc=busy")"},
        Malformed{"ForkAnswersNoPid", "1 2 fork rc=EBUSY\n",
                  R"(malformed trace line 1 (rc is not a whole number): "1 2 fork rc=EBUSY")"}),
    [](const testing::TestParamInfo<Malformed>& param_info) { return param_info.param.name; });

TEST(Trace, LineLongerThanTheLimitIsRefusedBeforeItEnds) {
    TraceReader reader;
    // There is no newline, and the 12 bytes before the x's put the line past the limit, so the
    // error has to come from the unfinished rest and not from parsing.
    std::string line = "1 2 lock rc=" + std::string(TRACE_LINE_MAX, 'x');
    std::vector<Event> events;
    EXPECT_THROW(reader.feed(line, events), TraceError) << "the reader must not keep an endless line";
}

TEST(Trace, EscapedLeavesNoControlByte) {
    // The length of 14 is given because the text holds a zero byte, at which a plain C string
    // would end. The space after \xff also ends that escape, or the b would be read as another hex
    // digit.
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
             Case{"", ""},
         }) {
        EXPECT_EQ(percent_decoded(c.value), c.bytes) << c.value;
    }
    // The cases are no digit, one digit, two wrong ones, and a good digit followed by a bad one.
    for (const char* broken : {"100%", "%4", "%zz", "a%4g"}) {
        EXPECT_EQ(percent_decoded(broken), std::nullopt) << "a '%' without two hex digits: " << broken;
    }
    // Decoding brings back the escape byte and the newline that the trace had spelled out, so
    // decoded text goes through escaped() before it is shown.
    EXPECT_EQ(escaped(percent_decoded("a%1b%5b2J%0a").value_or("")), "a\\x1b[2J\\n")
        << "shown through escaped()";
}
