/*
 * Checks the option code by direct calls, without starting the tool: the parsers for integers and
 * booleans, the quoting of values for messages, and readOptions, which turns a whole argument list
 * into option values. Apart from one single test at the end, each part pairs a table of cases with
 * one parameterized test body, so a new case is normally just a new row. The cases share no state.
 * The readOptions table holds only command lines that are accepted.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "app/options.hpp"

namespace {

// --- integer syntax -------------------------------------------------------------------

struct IntegerCase {
    // The text goes to parseInteger exactly as written, with signs, prefixes and blanks, since the
    // parser itself has to judge them.
    const char* text;
    IntegerError error;
    // Rows that expect an error carry 0 here only as a filler; the test does not compare it.
    int64_t value;  // when error is none
};

// The quotes make leading and trailing blanks visible in a failure, as in " 5" and "5 ".
void PrintTo(const IntegerCase& c, std::ostream* os) {
    *os << '"' << c.text << '"';
}

class IntegerSyntax : public testing::TestWithParam<IntegerCase> {};

// Checks the returned error and the output argument together, because a caller relies on both: the
// value on success, and its old content being left alone on failure.
TEST_P(IntegerSyntax, ParsesOrRejects) {
    const IntegerCase& c = GetParam();
    // A start value that no row expects. If it is still there after success, nothing was stored;
    // if it has changed after an error, a partial result leaked out.
    int64_t value = -12345;
    EXPECT_EQ(parseInteger(c.text, value), c.error);
    if (c.error == IntegerError::none)
        EXPECT_EQ(value, c.value);
    else
        EXPECT_EQ(value, -12345) << "a rejected value must not be stored";
}

// Short names keep the table rows narrow. Two kinds of failure are kept apart: text that is not a
// number, and a number that does not fit into 64 signed bits.
constexpr auto ok = IntegerError::none, parse = IntegerError::parse, range = IntegerError::range;
constexpr int64_t int64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t int64Max = std::numeric_limits<int64_t>::max();

// A leading zero alone means octal, so "017" is 1*8+7 = 15 and "08" is a syntax error. That zero
// also counts as a prefix before an underscore, which makes "0_17" 15 as well, whereas "0_x1F"
// splits the prefix 0x and fails. The range depends on the sign: 0x8000000000000000 is one too
// large, but with a minus it is exactly the smallest value. 18446744073709551615 would fit an
// unsigned 64-bit integer and 18446744073709551616 would not; both must report the range error.
INSTANTIATE_TEST_SUITE_P(
    Table, IntegerSyntax,
    testing::Values(
        // decimal and sign
        IntegerCase{"0", ok, 0}, IntegerCase{"7", ok, 7}, IntegerCase{"123", ok, 123},
        IntegerCase{"+5", ok, 5}, IntegerCase{"-5", ok, -5}, IntegerCase{"-0", ok, 0},
        IntegerCase{"", parse, 0}, IntegerCase{"-", parse, 0}, IntegerCase{"+", parse, 0},
        IntegerCase{"+-5", parse, 0}, IntegerCase{"--5", parse, 0}, IntegerCase{" 5", parse, 0},
        IntegerCase{"5 ", parse, 0}, IntegerCase{"abc", parse, 0}, IntegerCase{"12a", parse, 0},
        IntegerCase{"1.0", parse, 0}, IntegerCase{"1e3", parse, 0},
        // prefixes
        IntegerCase{"0x10", ok, 16}, IntegerCase{"0X1f", ok, 31},
        IntegerCase{"0xABCDEF", ok, 0xABCDEF}, IntegerCase{"-0x10", ok, -16},
        IntegerCase{"0o17", ok, 15}, IntegerCase{"0O17", ok, 15}, IntegerCase{"017", ok, 15},
        IntegerCase{"00", ok, 0}, IntegerCase{"0b101", ok, 5}, IntegerCase{"0B11", ok, 3},
        IntegerCase{"-0b1", ok, -1}, IntegerCase{"08", parse, 0}, IntegerCase{"09", parse, 0},
        IntegerCase{"0o8", parse, 0}, IntegerCase{"0b2", parse, 0}, IntegerCase{"0xg", parse, 0},
        IntegerCase{"0x", parse, 0}, IntegerCase{"0o", parse, 0}, IntegerCase{"0b", parse, 0},
        IntegerCase{"0X", parse, 0}, IntegerCase{"x10", parse, 0}, IntegerCase{"0y1", parse, 0},
        // underscores: between digits, or right after a base prefix
        IntegerCase{"1_000", ok, 1000}, IntegerCase{"1_0_0", ok, 100}, IntegerCase{"0x_1F", ok, 31},
        IntegerCase{"0x1_F", ok, 31}, IntegerCase{"0b_1_0", ok, 2}, IntegerCase{"0_17", ok, 15},
        IntegerCase{"-1_000", ok, -1000}, IntegerCase{"_1", parse, 0}, IntegerCase{"1_", parse, 0},
        IntegerCase{"1__0", parse, 0}, IntegerCase{"_", parse, 0}, IntegerCase{"0x_", parse, 0},
        IntegerCase{"0_x1F", parse, 0}, IntegerCase{"-_1", parse, 0},
        IntegerCase{"0x1F_", parse, 0},
        // the signed 64-bit range
        IntegerCase{"9223372036854775807", ok, int64Max},
        IntegerCase{"-9223372036854775808", ok, int64Min},
        IntegerCase{"0x7fffffffffffffff", ok, int64Max},
        IntegerCase{"-0x8000000000000000", ok, int64Min},
        IntegerCase{"9223372036854775808", range, 0}, IntegerCase{"-9223372036854775809", range, 0},
        IntegerCase{"0x8000000000000000", range, 0}, IntegerCase{"18446744073709551615", range, 0},
        IntegerCase{"18446744073709551616", range, 0},
        IntegerCase{"99999999999999999999999999", range, 0},
        IntegerCase{"9_223_372_036_854_775_808", range, 0},
        // digits are read in order: a bad digit before the overflow is a syntax error,
        // an overflow before a bad digit or a misplaced underscore is out of range
        IntegerCase{"x99999999999999999999999999", parse, 0},
        IntegerCase{"99999999999999999999999999x", range, 0},
        IntegerCase{"99999999999999999999999999_", range, 0}));

// --- quoting of values ----------------------------------------------------------------

struct QuoteCase {
    // A std::string rather than a char pointer, because one row holds a NUL byte, at which a plain
    // C string would end.
    std::string text;
    // Includes the surrounding double quotes, which quoteText adds itself.
    std::string quoted;
};

// Prints the expected form instead of the input, since the input may hold control characters or
// broken UTF-8 that would garble the test log.
void PrintTo(const QuoteCase& c, std::ostream* os) {
    *os << c.quoted;
}

class Quoting : public testing::TestWithParam<QuoteCase> {};

TEST_P(Quoting, EscapesLikeTheMessages) {
    EXPECT_EQ(quoteText(GetParam().text), GetParam().quoted);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Quoting,
    testing::Values(
        QuoteCase{"", R"("")"}, QuoteCase{"abc", R"("abc")"}, QuoteCase{"a b~", R"("a b~")"},
        QuoteCase{"\"", R"("\"")"}, QuoteCase{"\\", R"("\\")"}, QuoteCase{"'", R"("'")"},
        QuoteCase{"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        QuoteCase{std::string("\0", 1), R"("\x00")"},
        QuoteCase{"\x01\x1b\x1f", R"("\x01\x1b\x1f")"}, QuoteCase{"\x7f", R"("\x7f")"},
        // printable non-ASCII stays as it is
        QuoteCase{"\u00e9", "\"\u00e9\""}, QuoteCase{"\u00b5s", "\"\u00b5s\""},
        QuoteCase{"\u4e2d\u6587", "\"\u4e2d\u6587\""}, QuoteCase{"\U0001F600", "\"\U0001F600\""},
        QuoteCase{"\uFFFD", "\"\uFFFD\""},
        // new in Unicode 15.0: a symbol, a digit, a mark and an ideograph of a new block
        QuoteCase{"\U0001FAE8", "\"\U0001FAE8\""}, QuoteCase{"\U00011F50", "\"\U00011F50\""},
        QuoteCase{"\u0CF3", "\"\u0CF3\""}, QuoteCase{"\U00031350", "\"\U00031350\""},
        QuoteCase{"\U000323AF", "\"\U000323AF\""},
        // non-printable code points: C1 controls, spaces other than the blank, format
        // characters, private use, unassigned
        QuoteCase{"\u0085", R"("\u0085")"}, QuoteCase{"\u00a0", R"("\u00a0")"},
        QuoteCase{"\u00ad", R"("\u00ad")"}, QuoteCase{"\u200b", R"("\u200b")"},
        QuoteCase{"\u2028", R"("\u2028")"}, QuoteCase{"\u3000", R"("\u3000")"},
        QuoteCase{"\ufeff", R"("\ufeff")"}, QuoteCase{"\ue000", R"("\ue000")"},
        QuoteCase{"\uffff", R"("\uffff")"}, QuoteCase{"\U000F0000", R"("\U000f0000")"},
        QuoteCase{"\U000E0001", R"("\U000e0001")"}, QuoteCase{"\U0010FFFF", R"("\U0010ffff")"},
        // still unassigned, or format characters, in Unicode 15.0
        QuoteCase{"\U0001FAE9", R"("\U0001fae9")"}, QuoteCase{"\U000323B0", R"("\U000323b0")"},
        QuoteCase{"\U00013430", R"("\U00013430")"},
        // bytes that are not valid UTF-8, one escape per byte
        QuoteCase{"\xff", R"("\xff")"}, QuoteCase{"\x80", R"("\x80")"},
        QuoteCase{"a\xc3", R"("a\xc3")"}, QuoteCase{"\xc3(", R"("\xc3(")"},
        QuoteCase{"\xc0\xaf", R"("\xc0\xaf")"},                     // overlong
        QuoteCase{"\xe0\x80\xaf", R"("\xe0\x80\xaf")"},             // overlong
        QuoteCase{"\xed\xa0\x80", R"("\xed\xa0\x80")"},             // surrogate
        QuoteCase{"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},     // beyond U+10FFFF
        QuoteCase{"\xf0\x9f\x98", R"("\xf0\x9f\x98")"},             // cut short
        QuoteCase{"\xe2\x82\xac\xe2\x82", "\"\u20ac\\xe2\\x82\""},  // euro sign, then a torso
        QuoteCase{"a\"b\\c\td\x01\xff\u00e9", "\"a\\\"b\\\\c\\td\\x01\\xff\u00e9\""}));

// --- reading a command line -----------------------------------------------------------

struct ParsedCase {
    // One element per argument, already split, as the system would hand them to the program.
    std::vector<std::string> args;  // after the program name
    std::string fn;
    int64_t id;
    int64_t m;
    // The two booleans have defaults so that rows which do not concern them can end after m; they
    // are still compared, and must then be false.
    bool all = false;
    bool exit = false;
};

// Brackets around each argument show where it begins and ends, so [-fn][u] differs from [-fn u]
// and an empty argument appears as [].
void PrintTo(const ParsedCase& c, std::ostream* os) {
    for (const auto& arg : c.args) *os << '[' << arg << ']';
}

class ParsedValues : public testing::TestWithParam<ParsedCase> {};

// Compares all five options in every row, so an option that wrongly changes another one is noticed
// too.
TEST_P(ParsedValues, Accepted) {
    // readOptions expects the program name as the first element, so the arguments of the row are
    // appended after it.
    std::vector<std::string> argv{"otaflash"};
    argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
    const OptionsResult result = readOptions(argv);
    // An exit status of -1 means that the program should go on; it lies outside the statuses a
    // process can end with.
    EXPECT_EQ(result.exitStatus, -1);
    EXPECT_TRUE(result.errorLines.empty());
    EXPECT_EQ(result.options.fn, GetParam().fn);
    EXPECT_EQ(result.options.id, GetParam().id);
    EXPECT_EQ(result.options.m, GetParam().m);
    EXPECT_EQ(result.options.all, GetParam().all);
    EXPECT_EQ(result.options.exit, GetParam().exit);
}

// An option that needs a value takes the next argument whatever it looks like: in {"-fn", "-id",
// "7"}, fn becomes "-id", then "7" is a non-option that ends the reading, and id stays 0. Only the
// first "=" separates name and value, so "-fn=a=b" gives "a=b". When an option is repeated the
// last one wins: {"-id", "1", "--id=2"} gives 2. In {"-all", "true", "-exit"} the word "true" ends
// the reading, so exit stays false.
INSTANTIATE_TEST_SUITE_P(
    Table, ParsedValues,
    testing::Values(
        ParsedCase{{}, "u", 0, 0}, ParsedCase{{"-fn=u"}, "u", 0, 0},
        ParsedCase{{"-fn", "cu"}, "cu", 0, 0}, ParsedCase{{"--fn", "bl"}, "bl", 0, 0},
        ParsedCase{{"--fn=t"}, "t", 0, 0}, ParsedCase{{"--id=3"}, "u", 3, 0},
        ParsedCase{{"-id", "3", "-m", "5"}, "u", 3, 5}, ParsedCase{{"-m=-5"}, "u", 0, -5},
        ParsedCase{{"-fn", "-id"}, "-id", 0, 0}, ParsedCase{{"-fn", "-id", "7"}, "-id", 0, 0},
        ParsedCase{{"-fn", "--"}, "--", 0, 0}, ParsedCase{{"-id", "-3"}, "u", -3, 0},
        ParsedCase{{"-fn="}, "", 0, 0}, ParsedCase{{"-fn", ""}, "", 0, 0},
        ParsedCase{{"-fn=a=b"}, "a=b", 0, 0}, ParsedCase{{"-fn", "=x"}, "=x", 0, 0},
        ParsedCase{{"-id", "1", "--id=2"}, "u", 2, 0}, ParsedCase{{"-fn", "a", "-fn=b"}, "b", 0, 0},
        // parsing stops at the first non-option, a lone dash or a double dash
        ParsedCase{{"-id", "5", "x", "-id", "7"}, "u", 5, 0},
        ParsedCase{{"-id", "5", "--", "-id", "7"}, "u", 5, 0},
        ParsedCase{{"-id", "5", "-", "-id", "7"}, "u", 5, 0},
        ParsedCase{{"x", "-bogus"}, "u", 0, 0}, ParsedCase{{"--", "-h"}, "u", 0, 0},
        ParsedCase{{"-id", "0x10"}, "u", 16, 0}, ParsedCase{{"-id", "1_000"}, "u", 1000, 0},
        ParsedCase{{"-id", "0b101"}, "u", 5, 0}, ParsedCase{{"-id=017"}, "u", 15, 0},
        ParsedCase{{"-id", "-9223372036854775808"}, "u", int64Min, 0},
        // booleans: alone they mean true; a value only after "="
        ParsedCase{{"-all"}, "u", 0, 0, true}, ParsedCase{{"--all"}, "u", 0, 0, true},
        ParsedCase{{"-all=false"}, "u", 0, 0, false}, ParsedCase{{"-all=0"}, "u", 0, 0, false},
        ParsedCase{{"-all=T"}, "u", 0, 0, true}, ParsedCase{{"--all=True"}, "u", 0, 0, true},
        ParsedCase{{"-all", "-all=F"}, "u", 0, 0, false},
        ParsedCase{{"-all", "true", "-exit"}, "u", 0, 0, true, false},
        ParsedCase{{"-exit", "-fn", "t"}, "t", 0, 0, false, true},
        ParsedCase{{"-fn", "-all"}, "-all", 0, 0, false, false},
        ParsedCase{{"-all", "-exit=1", "-fn=cu"}, "cu", 0, 0, true, true}));

// For text that is not valid, the value is not an expected result; it only determines the start
// value of the test.
struct BooleanCase {
    const char* text;
    bool valid;
    bool value;
};

class BooleanSyntax : public testing::TestWithParam<BooleanCase> {};

TEST_P(BooleanSyntax, ParsesOrRejects) {
    // Starting from the opposite of the expected value shows that the parser really stores its
    // result. For "1" the variable starts as false, so a parser that returned success without
    // storing would fail.
    bool value = !GetParam().value;
    EXPECT_EQ(parseBoolean(GetParam().text, value), GetParam().valid);
    // What the variable holds after a rejected text is left open here, unlike in the integer test,
    // which demands that it is unchanged.
    if (GetParam().valid) {
        EXPECT_EQ(value, GetParam().value);
    }
}

// Only fixed spellings count: 1 and 0, single letters in either case, and the words in lower case,
// upper case or with a capital first letter. Other mixtures such as "tRUE" fail, blanks are not
// trimmed, and "2" is not taken as true for being nonzero.
INSTANTIATE_TEST_SUITE_P(
    Table, BooleanSyntax,
    testing::Values(BooleanCase{"1", true, true}, BooleanCase{"t", true, true},
                    BooleanCase{"T", true, true}, BooleanCase{"TRUE", true, true},
                    BooleanCase{"true", true, true}, BooleanCase{"True", true, true},
                    BooleanCase{"0", true, false}, BooleanCase{"f", true, false},
                    BooleanCase{"F", true, false}, BooleanCase{"FALSE", true, false},
                    BooleanCase{"false", true, false}, BooleanCase{"False", true, false},
                    BooleanCase{"", false, false}, BooleanCase{"x", false, false},
                    BooleanCase{"tRUE", false, false}, BooleanCase{"yes", false, false},
                    BooleanCase{"2", false, false}, BooleanCase{" true", false, false}));

// An argument list without even a program name must be handled without reading a first element. It
// counts as accepted, with fn at its default "u", just like a command line without options.
TEST(ReadOptions, WithoutProgramNameUsesDefaults) {
    const OptionsResult result = readOptions({});
    EXPECT_EQ(result.exitStatus, -1);
    EXPECT_EQ(result.options.fn, "u");
}

}  // namespace
