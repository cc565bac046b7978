/*
 * Tests listRegistrySerialPorts on registry keys with chosen values, so that the results do not
 * depend on the machine's ports. The fixture makes a key for each test, setString and setRaw fill
 * it, and list runs the function on it; teardown closes and deletes the key. The tests settle
 * which value types are accepted, where a text ends, how it becomes UTF-8, the order of the
 * results, and what an empty or missing key gives.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/system_error.hpp"
#include "discovery/port_list_win.hpp"

namespace {

// Each test fills a key of its own under HKEY_CURRENT_USER and lists it as the tool
// lists the serial device map.
class RegistryPortList : public testing::Test {
  protected:
    void SetUp() override {
        // The process id and the test's name together keep test programs that run at the same time
        // out of each other's keys.
        path_ = L"Software\\otaflash-test\\" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                toWide(testing::UnitTest::GetInstance()->current_test_info()->name());
        // A volatile key is not written to disk, so one left behind by a run that died does not
        // last for good.
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, path_.c_str(), 0, nullptr, REG_OPTION_VOLATILE,
                                  KEY_ALL_ACCESS, nullptr, &key_, nullptr),
                  ERROR_SUCCESS);
    }

    void TearDown() override {
        RegCloseKey(key_);
        RegDeleteTreeW(HKEY_CURRENT_USER, path_.c_str());
    }

    // Widens each char by itself, which is right only for ASCII.
    static std::wstring toWide(const std::string& ascii) { return {ascii.begin(), ascii.end()}; }

    void setString(const std::wstring& name, const std::wstring& text, DWORD type = REG_SZ) {
        setRaw(name, type, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
    }

    // Stores exactly `size` bytes, so a test can omit the terminator or store something that is no
    // text. A failed ASSERT returns from this helper only: the calling test goes on, marked as
    // failed.
    void setRaw(const std::wstring& name, DWORD type, const void* data, size_t size) {
        ASSERT_EQ(RegSetValueExW(key_, name.c_str(), 0, type, static_cast<const BYTE*>(data),
                                 static_cast<DWORD>(size)),
                  ERROR_SUCCESS);
    }

    bool list(std::vector<std::string>& ports, std::string& error) {
        return listRegistrySerialPorts(HKEY_CURRENT_USER, path_.c_str(), ports, error);
    }

    // The order the registry itself enumerates the value names in.
    std::vector<std::wstring> enumerationOrder() {
        std::vector<std::wstring> names;
        // Room for the longest name the registry allows, 16383 characters, and its NUL.
        wchar_t name[16384];
        for (DWORD index = 0;; ++index) {
            // Set anew each time round, because the call replaces it with the length of the name
            // it found.
            DWORD length = 16384;
            if (RegEnumValueW(key_, index, name, &length, nullptr, nullptr, nullptr, nullptr) !=
                ERROR_SUCCESS)
                break;
            names.emplace_back(name, length);
        }
        return names;
    }

    std::wstring path_;
    HKEY key_ = nullptr;
};

TEST_F(RegistryPortList, GivesEachValuesDataInEnumerationOrder) {
    setString(L"\\Device\\Serial0", L"COM3");
    setString(L"\\Device\\Serial1", L"COM12");
    setString(L"\\Device\\VCP0", L"COM4");
    // Checks the premise first: if the registry enumerated these names differently, this would
    // fail rather than the comparison of ports, which builds on it.
    ASSERT_EQ(
        enumerationOrder(),
        (std::vector<std::wstring>{L"\\Device\\Serial0", L"\\Device\\Serial1", L"\\Device\\VCP0"}));
    std::vector<std::string> ports;
    std::string error;
    ASSERT_TRUE(list(ports, error)) << error;
    EXPECT_EQ(ports, (std::vector<std::string>{"COM3", "COM12", "COM4"}));
}

TEST_F(RegistryPortList, TakesExpandableStringsAsTheyAre) {
    // The type is accepted like REG_SZ, but the variable in the text must not be expanded.
    setString(L"a", L"%SystemRoot%\\COM9", REG_EXPAND_SZ);
    std::vector<std::string> ports;
    std::string error;
    ASSERT_TRUE(list(ports, error)) << error;
    EXPECT_EQ(ports, std::vector<std::string>{"%SystemRoot%\\COM9"});
}

// An empty value is an empty port name: the probe's open of it fails later, not here.
TEST_F(RegistryPortList, KeepsEmptyValuesAndDataWithoutAnyTerminator) {
    setString(L"a", L"");
    // No data at all, whereas the empty text above is stored as a two-byte NUL.
    setRaw(L"b", REG_SZ, nullptr, 0);
    setRaw(L"c", REG_SZ, L"COM8", 4 * sizeof(wchar_t));  // no NUL stored
    std::vector<std::string> ports;
    std::string error;
    ASSERT_TRUE(list(ports, error)) << error;
    EXPECT_EQ(ports, (std::vector<std::string>{"", "", "COM8"}));
}

TEST_F(RegistryPortList, EndsEachTextAtItsFirstNul) {
    // sizeof takes in both NULs, so all 10 characters (20 bytes) are stored and the reader itself
    // has to stop after "COM5".
    const wchar_t data[] = L"COM5\0junk";
    setRaw(L"a", REG_SZ, data, sizeof data);
    std::vector<std::string> ports;
    std::string error;
    ASSERT_TRUE(list(ports, error)) << error;
    EXPECT_EQ(ports, std::vector<std::string>{"COM5"});
}

// Longer than the first buffers the enumeration tries, and not ASCII.
TEST_F(RegistryPortList, ReadsLongNamesAndLongNonAsciiData) {
    const std::wstring longName(300, L'n');
    std::wstring longData = L"\\\\.\\端口-";
    longData.append(200, L'x');
    setString(L"short", L"COM1");
    setString(longName, longData);
    std::vector<std::string> ports;
    std::string error;
    ASSERT_TRUE(list(ports, error)) << error;
    ASSERT_EQ(ports.size(), 2u);
    // The two Chinese characters take three bytes each in UTF-8, so 207 UTF-16 units become 211
    // bytes.
    const std::string expected = "\\\\.\\\xE7\xAB\xAF\xE5\x8F\xA3-" + std::string(200, 'x');
    const std::vector<std::wstring> order = enumerationOrder();
    // Either value may be enumerated first; the place of "short" tells which result belongs to
    // which.
    EXPECT_EQ(ports[order[0] == L"short" ? 0 : 1], "COM1");
    EXPECT_EQ(ports[order[0] == L"short" ? 1 : 0], expected);
}

TEST_F(RegistryPortList, KeyWithoutValuesListsNothing) {
    // Filled beforehand to show that a listing without ports clears what was there.
    std::vector<std::string> ports{"stale"};
    std::string error;
    ASSERT_TRUE(list(ports, error)) << error;
    EXPECT_TRUE(ports.empty());
}

TEST_F(RegistryPortList, MissingKeyIsAnErrorInTheSystemsWords) {
    std::vector<std::string> ports;
    std::string error;
    const std::wstring missing = path_ + L"\\absent";
    EXPECT_FALSE(listRegistrySerialPorts(HKEY_CURRENT_USER, missing.c_str(), ports, error));
    EXPECT_EQ(error, systemErrorText(ERROR_FILE_NOT_FOUND));
}

struct NonString {
    const char* label;
    DWORD type;
};

// WithParamInterface adds just the parameter. TestWithParam would bring in testing::Test a second
// time, next to the one from RegistryPortList.
class RegistryPortListNonString : public RegistryPortList,
                                  public testing::WithParamInterface<NonString> {};

TEST_P(RegistryPortListNonString, IsAnUnexpectedType) {
    // A good value stands beside the bad one: a single wrong type fails the whole listing instead
    // of being skipped.
    setString(L"a", L"COM3");
    const DWORD number = 3;
    // The written \0 ends "COM2", and the literal's own NUL then closes the list, as REG_MULTI_SZ
    // requires.
    const wchar_t multi[] = L"COM1\0COM2\0";
    if (GetParam().type == REG_DWORD)
        setRaw(L"b", REG_DWORD, &number, sizeof number);
    else if (GetParam().type == REG_MULTI_SZ)
        setRaw(L"b", REG_MULTI_SZ, multi, sizeof multi);
    else
        setRaw(L"b", GetParam().type, "COM4", 4);
    std::vector<std::string> ports;
    std::string error;
    EXPECT_FALSE(list(ports, error));
    EXPECT_EQ(error, "unexpected key value type");
}

INSTANTIATE_TEST_SUITE_P(Types, RegistryPortListNonString,
                         testing::Values(NonString{"dword", REG_DWORD},
                                         NonString{"multi", REG_MULTI_SZ},
                                         NonString{"binary", REG_BINARY}),
                         [](const auto& param) { return std::string(param.param.label); });

}  // namespace
