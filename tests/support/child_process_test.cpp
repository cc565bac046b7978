/*
 * Checks the child process helper against real shell commands, along with the temporary directory
 * and file helpers. The cases follow a child's life: output and status after a normal exit, what
 * is passed in at the start, waits on a child that is still running, and its end by kill or
 * destructor. Tests that compare the complete output first call waitForExit, which also drains the
 * pipes. The time-outs of many seconds are upper bounds, since a wait returns as soon as its
 * condition holds.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <system_error>

#include "tests/support/child_process.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildCommand;
using testsupport::ChildProcess;
using testsupport::TempDir;

TEST(ChildProcess, CollectsBothStreamsAndExitStatus) {
    // "rest" has no line feed, yet stdoutLines() returns it because the stream has ended by then.
    ChildProcess child({"/bin/sh", "-c", "echo one; echo err >&2; printf 'two\\nrest'; exit 3"});
    ASSERT_EQ(child.waitForExit(10s), 3);
    EXPECT_FALSE(child.running());
    EXPECT_EQ(child.stdoutText(), "one\ntwo\nrest");
    EXPECT_EQ(child.stdoutLines(), (std::vector<std::string>{"one", "two", "rest"}));
    EXPECT_EQ(child.stderrText(), "err\n");
    EXPECT_EQ(child.stderrLines(), (std::vector<std::string>{"err"}));
}

TEST(ChildProcess, PassesArgv0WorkingDirectoryEnvironmentAndNullStdin) {
    TempDir dir;
    ChildCommand command;
    command.program = "/bin/sh";
    // The arguments in /proc/$$/cmdline are separated by null bytes, so the first line after tr is
    // argv[0]. cat ends at once only because standard input is /dev/null.
    command.argv = {
        "custom-name", "-c",
        "tr '\\0' '\\n' </proc/$$/cmdline | head -n 1; pwd; echo \"$EXTRA\"; cat; echo done"};
    command.workingDirectory = dir.path().string();
    command.extraEnv = {{"EXTRA", "value with blanks"}};
    ChildProcess child(command);
    ASSERT_EQ(child.waitForExit(10s), 0);
    EXPECT_EQ(
        child.stdoutLines(),
        (std::vector<std::string>{"custom-name", std::filesystem::canonical(dir.path()).string(),
                                  "value with blanks", "done"}));
}

TEST(ChildProcess, WaitsForLinesWhileRunningAndKills) {
    // exec puts sleep in place of the shell. As a separate process it could outlive the kill and
    // hold the pipes open.
    ChildProcess child({"/bin/sh", "-c", "echo ready; printf partial; exec sleep 60"});
    EXPECT_TRUE(child.waitForStdoutLine("ready", 10s));
    EXPECT_TRUE(child.waitForStdoutLineCount(1, 10s));
    EXPECT_TRUE(
        child.waitForStdout([](const std::string& t) { return t == "ready\npartial"; }, 10s));
    // An unterminated line is not a complete line while the stream is still open.
    EXPECT_FALSE(child.waitForStdoutLine("partial", 50ms));
    EXPECT_EQ(child.stdoutLines(), (std::vector<std::string>{"ready"}));
    EXPECT_TRUE(child.running());
    EXPECT_FALSE(child.waitForExit(50ms).has_value());
    child.kill();
    EXPECT_FALSE(child.running());
    EXPECT_EQ(child.terminationSignal(), SIGKILL);
    EXPECT_EQ(child.waitForExit(1s), 128 + SIGKILL);
}

TEST(ChildProcess, LineWaitReturnsEarlyWhenTheStreamEnds) {
    ChildProcess child({"/bin/sh", "-c", "echo other"});
    EXPECT_FALSE(child.waitForStdoutLine("never", 30s));  // returns at end of stream
    EXPECT_EQ(child.waitForExit(10s), 0);
}

TEST(ChildProcess, MissingProgramThrows) {
    // A path with a slash is not checked beforehand, so the error comes from execve in the child
    // and reaches the constructor through the pipe.
    EXPECT_THROW(ChildProcess(std::vector<std::string>{"/nonexistent/program"}), std::system_error);
}

TEST(ChildProcess, DestructorKillsARunningChild) {
    pid_t pid;
    {
        ChildProcess child({"/bin/sh", "-c", "exec sleep 60"});
        pid = child.pid();
    }
    EXPECT_NE(::kill(pid, 0), 0);  // reaped: the pid no longer names our child
}

TEST(TempDir, IsRemovedWithItsContents) {
    std::filesystem::path path;
    {
        TempDir dir;
        path = dir.path();
        std::filesystem::create_directory(dir / "sub");
        testsupport::writeFile(dir / "sub" / "file.bin", std::string_view("abc"));
        // An empty vector must still create the file, with length 0.
        testsupport::writeFile(dir / "empty.bin", std::vector<uint8_t>{});
        EXPECT_EQ(std::filesystem::file_size(dir / "sub" / "file.bin"), 3u);
        EXPECT_EQ(std::filesystem::file_size(dir / "empty.bin"), 0u);
    }
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(BuildDir, HoldsTheBuiltTool) {
    EXPECT_TRUE(std::filesystem::is_directory(testsupport::buildDir()));
}

}  // namespace
