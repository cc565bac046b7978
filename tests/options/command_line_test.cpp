// The command line of the built tool: its real argv[0], both streams and exit statuses.
// Each run is in an empty directory, so an accepted command line ends at the missing
// ./app.bin with status 0 before any device work.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/child_process.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildCommand;
using testsupport::ChildProcess;
using testsupport::TempDir;

// When the tool only prints help or rejects an option, this is the whole of standard output; the
// usage listing goes to standard error.
const std::string banner = "Ver 1.8\n";
// This is compared as the complete standard output, so the run must not find an app.bin in its
// working directory. Reaching the failed open is the proof that the options were accepted.
const std::string noFirmware =
    "Ver 1.8\nopen ./app.bin: No such file or directory\nNo app firmware, exit\n";

// Builds the complete expected listing, in which only the program name varies. It is compared
// character by character, so the tabs, the two-blank indents, the order of the options and the
// final line feed all count.
std::string usage(const std::string& program) {
    return "Usage of " + program +
           ":\n"
           "  -all\n"
           "    \tupdate every unit that answers, side by side\n"
           "  -exit\n"
           "    \tend when done, with an exit status\n"
           "  -fn string\n"
           "    \tfunction (default \"u\")\n"
           "  -id int\n"
           "    \tFile ID\n"
           "  -m int\n"
           "    \tMode\n";
}

// accepted: the run goes on to ./app.bin, which is missing; with -exit that ends with 3.
enum class Outcome { accepted, acceptedWithExit, help, rejected };

// The suite is instantiated without a name generator, so googletest numbers the cases; the name
// shows up only through PrintTo, as the parameter value of a failing case.
struct CommandLineCase {
    const char* name;
    std::vector<std::string> args;  // after the program name
    Outcome outcome;
    std::string message;  // the line before the usage listing when rejected
};

// Googletest finds this by argument-dependent lookup, so it must stay in the namespace of the
// struct. Without it, a failure would show the parameter as raw bytes.
void PrintTo(const CommandLineCase& c, std::ostream* os) {
    *os << c.name;
}

// An empty status compares unequal to every number, so a run that yields no exit status fails the
// status check instead of passing as 0.
struct ToolRun {
    std::optional<int> status;
    std::string out, err;
};

// The file to execute and argv[0] are set separately: the built tool is always what runs, while
// argv0 may be any text, even one that names no file. The directory is declared before the child,
// so it is destroyed after it.
ToolRun runTool(const std::string& argv0, const std::vector<std::string>& args) {
    TempDir dir;
    ChildCommand command;
    command.program = testsupport::builtProgram("otaflash-testbed").string();
    command.argv = {argv0};
    // The arguments go in one element each, with no shell between, so blanks, quotes and bytes
    // such as 0xff need no escaping here.
    command.argv.insert(command.argv.end(), args.begin(), args.end());
    command.workingDirectory = dir.path().string();
    ChildProcess child(command);
    ToolRun run;
    // The wait is limited to 20 seconds, so that a hanging tool cannot block the suite. Both texts
    // are fetched after it, when a run that ended in time has written everything.
    run.status = child.waitForExit(20s);
    run.out = child.stdoutText();
    run.err = child.stderrText();
    return run;
}

class CommandLine : public testing::TestWithParam<CommandLineCase> {};

// Both streams are compared whole, so an extra line, or a line on the wrong stream, fails the
// case. The path passed as argv[0] is the same one given to usage(), because the listing repeats
// it.
TEST_P(CommandLine, StreamsAndStatus) {
    const CommandLineCase& c = GetParam();
    const std::string program = testsupport::builtProgram("otaflash-testbed").string();
    const ToolRun run = runTool(program, c.args);
    switch (c.outcome) {
        case Outcome::accepted:
            EXPECT_EQ(run.status, 0);
            EXPECT_EQ(run.out, noFirmware);
            EXPECT_EQ(run.err, "");
            break;
        // The output is the same as for an accepted run without -exit; only the status tells them
        // apart, 3 instead of 0.
        case Outcome::acceptedWithExit:
            EXPECT_EQ(run.status, 3);
            EXPECT_EQ(run.out, noFirmware);
            EXPECT_EQ(run.err, "");
            break;
        // Help that was asked for counts as success, hence status 0, yet its listing is expected
        // on standard error just as after a rejected option.
        case Outcome::help:
            EXPECT_EQ(run.status, 0);
            EXPECT_EQ(run.out, banner);
            EXPECT_EQ(run.err, usage(program));
            break;
        case Outcome::rejected:
            EXPECT_EQ(run.status, 2);
            EXPECT_EQ(run.out, banner);
            // The message comes first, on a line of its own. For {"-fn", "x", "-q"} the text
            // starts with "flag provided but not defined: -q", followed by the listing.
            EXPECT_EQ(run.err, c.message + "\n" + usage(program));
            break;
    }
}

const auto accepted = Outcome::accepted, acceptedWithExit = Outcome::acceptedWithExit,
           help = Outcome::help, rejected = Outcome::rejected;

// Builds a rejected case that passes the value as a separate argument. For "08" the arguments are
// {"-id", "08"} and the message is: invalid value "08" for flag -id: parse error. The quoted form
// is passed in by hand, so the expectation does not depend on the tool's own quoting.
CommandLineCase invalid(const char* name, const std::string& value, const std::string& quoted,
                        const char* why, const char* flag = "id") {
    return {name,
            {std::string("-") + flag, value},
            rejected,
            "invalid value " + quoted + " for flag -" + flag + ": " + why};
}

// Unknown options such as -bogus act as probes: a case that is accepted despite one shows that
// reading had stopped before it. With {"-all", "true", "-bogus"}, -all takes no separate value, so
// "true" is the first non-option and ends the reading. Likewise -h wins over a later -bogus.
// Messages about a known or undefined option name it with one dash even if two were typed (--foo=1
// gives -foo), while a syntax error repeats the argument as typed (---id).
INSTANTIATE_TEST_SUITE_P(
    Table, CommandLine,
    testing::Values(
        CommandLineCase{"NoOptions", {}, accepted, ""},
        CommandLineCase{"EqualsForm", {"-fn=u"}, accepted, ""},
        CommandLineCase{"TwoDashesEquals", {"--id=3"}, accepted, ""},
        CommandLineCase{"NextArgument", {"-fn", "x", "-id", "3", "-m", "5"}, accepted, ""},
        CommandLineCase{"ValueStartingWithDash", {"-fn", "-id"}, accepted, ""},
        CommandLineCase{"RepeatedOption", {"-id", "1", "-id=2", "--id", "3"}, accepted, ""},
        CommandLineCase{"EmptyTextValue", {"-fn="}, accepted, ""},
        CommandLineCase{"StopsAtNonOption", {"-id", "1", "x", "-bogus", "-id"}, accepted, ""},
        CommandLineCase{"StopsAfterDoubleDash", {"-id", "1", "--", "-bogus"}, accepted, ""},
        CommandLineCase{"StopsAtLoneDash", {"-", "-bogus"}, accepted, ""},
        CommandLineCase{"HelpAfterStopIsIgnored", {"x", "-h"}, accepted, ""},
        CommandLineCase{"Hex", {"-id", "0x10"}, accepted, ""},
        CommandLineCase{"Underscores", {"-id", "1_000"}, accepted, ""},
        CommandLineCase{"Binary", {"-id", "0b101"}, accepted, ""},
        CommandLineCase{"OctalPrefix", {"-id", "0o17"}, accepted, ""},
        CommandLineCase{"OctalLeadingZero", {"-id", "017"}, accepted, ""},
        CommandLineCase{"Int64Min", {"-id", "-9223372036854775808"}, accepted, ""},
        CommandLineCase{"ModeAccepted", {"-m", "5"}, accepted, ""},
        CommandLineCase{"BooleanAlone", {"-all"}, accepted, ""},
        CommandLineCase{"BooleanTwoDashes", {"--all"}, accepted, ""},
        CommandLineCase{"BooleanFalse", {"-all=false"}, accepted, ""},
        CommandLineCase{"BooleanZero", {"-all=0"}, accepted, ""},
        CommandLineCase{"BooleanTakesNoNextArgument", {"-all", "true", "-bogus"}, accepted, ""},
        CommandLineCase{"BooleanBeforeOption", {"-exit", "-fn", "t"}, acceptedWithExit, ""},
        CommandLineCase{"BooleanOffAgain", {"-exit", "--exit=false"}, accepted, ""},

        CommandLineCase{"H", {"-h"}, help, ""}, CommandLineCase{"HTwoDashes", {"--h"}, help, ""},
        CommandLineCase{"Help", {"-help"}, help, ""},
        CommandLineCase{"HelpTwoDashes", {"--help"}, help, ""},
        CommandLineCase{"HWithValue", {"-h=1"}, help, ""},
        CommandLineCase{"HTwoDashesWithValue", {"--h=x"}, help, ""},
        CommandLineCase{"HelpWithValue", {"-help=yes"}, help, ""},
        CommandLineCase{"HelpTwoDashesWithEmptyValue", {"--help="}, help, ""},
        CommandLineCase{"HelpAfterOptions", {"-id", "3", "-h", "-bogus"}, help, ""},

        CommandLineCase{"ThreeDashes", {"---id", "3"}, rejected, "bad flag syntax: ---id"},
        CommandLineCase{"NoName", {"-=1"}, rejected, "bad flag syntax: -=1"},
        CommandLineCase{"NoNameTwoDashes", {"--=1"}, rejected, "bad flag syntax: --=1"},
        CommandLineCase{"Undefined", {"--foo=1"}, rejected, "flag provided but not defined: -foo"},
        CommandLineCase{
            "CaseSensitive", {"-FN", "u"}, rejected, "flag provided but not defined: -FN"},
        CommandLineCase{"UndefinedAfterValid",
                        {"-fn", "x", "-q"},
                        rejected,
                        "flag provided but not defined: -q"},
        CommandLineCase{"IdWithoutValue", {"-id"}, rejected, "flag needs an argument: -id"},
        CommandLineCase{
            "FnWithoutValue", {"-fn", "x", "-fn"}, rejected, "flag needs an argument: -fn"},
        CommandLineCase{"MWithoutValue", {"--m"}, rejected, "flag needs an argument: -m"},
        CommandLineCase{"BooleanBadValue",
                        {"-all=x"},
                        rejected,
                        R"(invalid boolean value "x" for -all: parse error)"},
        CommandLineCase{"BooleanEmptyValue",
                        {"--exit="},
                        rejected,
                        R"(invalid boolean value "" for -exit: parse error)"},

        invalid("LeadingZeroEight", "08", R"("08")", "parse error"),
        invalid("Letters", "abc", R"("abc")", "parse error"),
        invalid("Empty", "", R"("")", "parse error"),
        invalid("PrefixOnly", "0x", R"("0x")", "parse error"),
        invalid("DoubleUnderscore", "1__0", R"("1__0")", "parse error"),
        invalid("TrailingUnderscore", "1_", R"("1_")", "parse error"),
        invalid("LeadingUnderscore", "_1", R"("_1")", "parse error"),
        invalid("TooBig", "9223372036854775808", R"("9223372036854775808")", "value out of range"),
        invalid("TooSmall", "-9223372036854775809", R"("-9223372036854775809")",
                "value out of range"),
        invalid("ModeInvalid", "x", R"("x")", "parse error", "m"),
        CommandLineCase{"EveryValueIsChecked",
                        {"-id", "abc", "-id", "1"},
                        rejected,
                        R"(invalid value "abc" for flag -id: parse error)"},
        CommandLineCase{"InvalidEqualsForm",
                        {"--m=1.5"},
                        rejected,
                        R"(invalid value "1.5" for flag -m: parse error)"},
        invalid("QuotedEscapes", "a\"b\\c\td\x01\xff", R"("a\"b\\c\td\x01\xff")", "parse error"),
        invalid("QuotedNonAscii", "\u00e9\u00a0", "\"\u00e9\\u00a0\"", "parse error"),
        invalid("QuotedUnicode15Symbol", "\U0001FAE8", "\"\U0001FAE8\"", "parse error"),
        invalid("QuotedUnicode15Ideograph", "\U00031350", "\"\U00031350\"", "parse error")));

// The usage listing names the program exactly as it was typed.
class ProgramName : public testing::TestWithParam<std::string> {};

// Only -h is needed, since it prints the listing without touching any firmware file. The same
// parameter serves as argv[0] and as the expected name.
TEST_P(ProgramName, AppearsInUsage) {
    const ToolRun run = runTool(GetParam(), {"-h"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, usage(GetParam()));
}

// The names need not exist as files, because runTool starts the built program whatever argv[0]
// says. Backslashes, blanks and a leading ./ must come through without quoting, shortening or
// conversion.
INSTANTIATE_TEST_SUITE_P(Table, ProgramName,
                         testing::Values("otaflash", "./otaflash-testbed",
                                         "C:\\tools\\otaflash.exe", "dir with blank/otaflash", ""));

}  // namespace
