/*
 * Tests readWholeFile on real files in a temporary directory made for each test. The fixture
 * creates the directory, makeFile writes given bytes into it and remembers the path, and teardown
 * deletes the remembered files and then the directory. The tests cover content, an empty file, a
 * path outside ASCII, and the failures for a missing file and for one over the limit.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/file.hpp"
#include "common/system_error.hpp"
#include "common/utf16_win.hpp"
#include "tests/windows/capture_output.hpp"

namespace {

class ReadWholeFile : public testing::Test {
  protected:
    void SetUp() override { directory_ = toUtf8(wintest::makeTempDirectory()); }
    void TearDown() override {
        // RemoveDirectoryW removes only an empty directory, so the files have to go first.
        for (const std::string& file : created_) DeleteFileW(toUtf16(file).c_str());
        RemoveDirectoryW(toUtf16(directory_).c_str());
    }

    std::string makeFile(const std::string& name, const std::string& bytes) {
        const std::string path = directory_ + "\\" + name;
        const HANDLE file = CreateFileW(toUtf16(path).c_str(), GENERIC_WRITE, 0, nullptr,
                                        CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        // EXPECT, since ASSERT's bare return does not compile in a function that returns a value.
        EXPECT_NE(file, INVALID_HANDLE_VALUE);
        DWORD written = 0;
        WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
        // The file was opened with share mode 0, so it must be closed before readWholeFile can
        // open it.
        CloseHandle(file);
        created_.push_back(path);
        return path;
    }

    std::string directory_;
    std::vector<std::string> created_;
};

TEST_F(ReadWholeFile, ReadsEveryByte) {
    std::string bytes(200000, '\0');
    // i * 7 repeats every 256 bytes; i / 251 shifts the pattern so that misplaced blocks show.
    // Byte 0 is 0, but byte 256 is 1792 + 1, which is 1 modulo 256.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
    const std::string path = makeFile("app.bin", bytes);
    std::vector<uint8_t> data;
    std::string error;
    ASSERT_TRUE(readWholeFile(path, UINT32_MAX, data, error)) << error;
    EXPECT_EQ(std::string(data.begin(), data.end()), bytes);
}

TEST_F(ReadWholeFile, ReadsAnEmptyFile) {
    const std::string path = makeFile("empty.bin", "");
    // Old content must be replaced, neither kept nor appended to.
    std::vector<uint8_t> data{1, 2, 3};
    std::string error;
    ASSERT_TRUE(readWholeFile(path, UINT32_MAX, data, error)) << error;
    EXPECT_TRUE(data.empty());
}

// Non-ASCII paths go to the system as UTF-16.
TEST_F(ReadWholeFile, OpensAPathWithNonAsciiCharacters) {
    const std::string path = makeFile("固件-µ.bin", "abc");
    std::vector<uint8_t> data;
    std::string error;
    ASSERT_TRUE(readWholeFile(path, UINT32_MAX, data, error)) << error;
    EXPECT_EQ(std::string(data.begin(), data.end()), "abc");
}

TEST_F(ReadWholeFile, MissingFileGivesTheOpenErrorInTheSystemsWords) {
    const std::string path = directory_ + "\\app.bin";
    std::vector<uint8_t> data;
    std::string error;
    ASSERT_FALSE(readWholeFile(path, UINT32_MAX, data, error));
    EXPECT_EQ(error, "open " + path + ": " + systemErrorText(ERROR_FILE_NOT_FOUND));
}

TEST_F(ReadWholeFile, RefusesAFileLongerThanTheLimit) {
    const std::string path = makeFile("big.bin", std::string(11, 'x'));
    std::vector<uint8_t> data;
    std::string error;
    ASSERT_FALSE(readWholeFile(path, 10, data, error));
    // rfind from position 0 can match only at the start, so the rest of the message is left open.
    EXPECT_EQ(error.rfind("read " + path + ": file is too large", 0), 0u) << error;
}

}  // namespace
