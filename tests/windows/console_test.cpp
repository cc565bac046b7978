/*
 * Runs the console's line printers with one output stream captured and compares the exact bytes
 * that arrive. A table of texts goes through both printLine and printErrorLine, so the two streams
 * are held to the same encoding and line ending. The remaining tests check that a captured stream
 * does not pass for a terminal, and that successive lines arrive complete and in call order.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/console.hpp"
#include "tests/windows/capture_output.hpp"

namespace {

using wintest::captureOutput;

// Redirected output is UTF-8, whatever the console code page would be: these are the
// bytes a log file or a pipe receives for the lines of run mode bl and a duration.
struct RedirectedLine {
    const char* text;
    // Expected bytes without the line feed, which the test adds. Characters outside ASCII are
    // spelled as escapes, so the expectation does not depend on how the compiler encodes `text`.
    std::string utf8;
};

class RedirectedOutput : public testing::TestWithParam<RedirectedLine> {};

TEST_P(RedirectedOutput, IsTheUtf8BytesWithALineFeed) {
    const RedirectedLine& line = GetParam();
    EXPECT_EQ(captureOutput(ConsoleStream::out, [&] { printLine(line.text); }), line.utf8 + "\n");
    EXPECT_EQ(captureOutput(ConsoleStream::err, [&] { printErrorLine(line.text); }),
              line.utf8 + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    BlLinesAndMicroSign, RedirectedOutput,
    testing::Values(RedirectedLine{"切换到测试模式",
                                   "\xE5\x88\x87\xE6\x8D\xA2\xE5\x88\xB0\xE6\xB5\x8B"
                                   "\xE8\xAF\x95\xE6\xA8\xA1\xE5\xBC\x8F"},
                    RedirectedLine{"切换到测试模式成功",
                                   "\xE5\x88\x87\xE6\x8D\xA2\xE5\x88\xB0\xE6\xB5\x8B"
                                   "\xE8\xAF\x95\xE6\xA8\xA1\xE5\xBC\x8F"
                                   "\xE6\x88\x90\xE5\x8A\x9F"},
                    RedirectedLine{"切换到测试模式失败",
                                   "\xE5\x88\x87\xE6\x8D\xA2\xE5\x88\xB0\xE6\xB5\x8B"
                                   "\xE8\xAF\x95\xE6\xA8\xA1\xE5\xBC\x8F"
                                   "\xE5\xA4\xB1\xE8\xB4\xA5"},
                    RedirectedLine{"Wipe time 850µs", "Wipe time 850\xC2\xB5s"},
                    RedirectedLine{"End", "End"}));

TEST(RedirectedOutput, IsNoTerminal) {
    // Starts as true, so the test also fails if the lambda never runs.
    bool terminal = true;
    captureOutput(ConsoleStream::err, [&] { terminal = isTerminal(ConsoleStream::err); });
    EXPECT_FALSE(terminal);
}

TEST(RedirectedOutput, KeepsLinesWholeAndInOrder) {
    const std::string output = captureOutput(ConsoleStream::out, [] {
        printLine("Ver 1.8");
        // An empty text still gives its line feed, hence the two in a row below.
        printLine("");
        printLine("Found app firmware, length 3000");
    });
    EXPECT_EQ(output, "Ver 1.8\n\nFound app firmware, length 3000\n");
}

}  // namespace
