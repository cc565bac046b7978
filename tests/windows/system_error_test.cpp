#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/system_error.hpp"

namespace {

// The system's own words. Wine words some messages differently from Windows, so
// either wording is accepted; both are the US English text, trimmed.
struct KnownText {
    DWORD code;
    std::vector<std::string> wordings;  // Windows first, then Wine
};

class SystemErrorText : public testing::TestWithParam<KnownText> {};

TEST_P(SystemErrorText, IsTheSystemsMessageWithoutLineBreaks) {
    const KnownText& known = GetParam();
    const std::string text = systemErrorText(static_cast<SystemErrorCode>(known.code));
    bool matched = false;
    for (const std::string& wording : known.wordings) matched = matched || text == wording;
    EXPECT_TRUE(matched) << "code " << known.code << " gave \"" << text << "\"";
}

INSTANTIATE_TEST_SUITE_P(
    Codes, SystemErrorText,
    testing::Values(KnownText{ERROR_FILE_NOT_FOUND,
                              {"The system cannot find the file specified.", "File not found."}},
                    KnownText{ERROR_ACCESS_DENIED, {"Access is denied.", "Access denied."}},
                    KnownText{ERROR_SUCCESS,
                              {"The operation completed successfully.", "Success."}}));

TEST(SystemErrorText, NeverEndsInALineBreak) {
    for (const DWORD code : {ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED,
                             ERROR_INVALID_PARAMETER, ERROR_SEM_TIMEOUT, ERROR_TIMEOUT}) {
        const std::string text = systemErrorText(static_cast<SystemErrorCode>(code));
        ASSERT_FALSE(text.empty()) << code;
        EXPECT_NE(text.back(), '\n') << code;
        EXPECT_NE(text.back(), '\r') << code;
        EXPECT_EQ(text.find("winapi error"), std::string::npos) << code;
    }
}

// Codes with the customer bit set are never the system's: no text for them.
TEST(SystemErrorText, CodeWithoutTextIsNamedByItsDecimalNumber) {
    EXPECT_EQ(systemErrorText(0x20001234), "winapi error #536875572");
    // The code is a DWORD: one with the top bit set stays positive.
    EXPECT_EQ(systemErrorText(static_cast<SystemErrorCode>(0xE0000001u)),
              "winapi error #3758096385");
}

TEST(LastSystemError, IsTheThreadsLastError) {
    SetLastError(ERROR_INVALID_PARAMETER);
    EXPECT_EQ(lastSystemError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
