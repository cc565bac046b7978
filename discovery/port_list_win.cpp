#include "discovery/port_list_win.hpp"

#include <algorithm>
#include <vector>

#include "common/system_error.hpp"
#include "common/utf16_win.hpp"
#include "discovery/port_list.hpp"

namespace {

bool fail(LSTATUS status, std::string& error) {
    error = systemErrorText(static_cast<SystemErrorCode>(status));
    return false;
}

// The names of at most `count` values, from index 0 upward; the buffer grows when a
// name turns out longer than the key reported (values may be added meanwhile).
bool readValueNames(HKEY key, DWORD count, DWORD longestName, std::vector<std::wstring>& names,
                    std::string& error) {
    std::vector<wchar_t> buffer(static_cast<size_t>(longestName) + 1);
    for (DWORD index = 0; names.size() < count;) {
        DWORD length = static_cast<DWORD>(buffer.size());
        const LSTATUS status =
            RegEnumValueW(key, index, buffer.data(), &length, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_MORE_DATA) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (status == ERROR_NO_MORE_ITEMS) break;
        if (status != ERROR_SUCCESS) return fail(status, error);
        names.emplace_back(buffer.data(), length);
        ++index;
    }
    if (names.size() < count) {
        error = "EOF";  // values went away while the names were read
        return false;
    }
    return true;
}

// A value's string data up to its first NUL.
bool readStringValue(HKEY key, const std::wstring& name, std::string& text, std::string& error) {
    std::vector<BYTE> data(64);
    DWORD type = REG_NONE;
    for (;;) {
        DWORD size = static_cast<DWORD>(data.size());
        const LSTATUS status =
            RegQueryValueExW(key, name.c_str(), nullptr, &type, data.data(), &size);
        if (status == ERROR_MORE_DATA) {
            data.resize(std::max<size_t>(size, data.size() * 2));
            continue;
        }
        if (status != ERROR_SUCCESS) return fail(status, error);
        data.resize(size);
        break;
    }
    if (type != REG_SZ && type != REG_EXPAND_SZ) {
        error = "unexpected key value type";
        return false;
    }
    std::wstring wide(data.size() / sizeof(wchar_t), L'\0');
    std::copy(data.begin(),
              data.begin() + static_cast<std::ptrdiff_t>(wide.size() * sizeof(wchar_t)),
              reinterpret_cast<BYTE*>(wide.data()));
    const size_t end = wide.find(L'\0');
    if (end != std::wstring::npos) wide.resize(end);
    text = toUtf8(wide);
    return true;
}

bool readPorts(HKEY key, std::vector<std::string>& ports, std::string& error) {
    DWORD count = 0;
    DWORD longestName = 0;
    const LSTATUS status =
        RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count,
                         &longestName, nullptr, nullptr, nullptr);
    if (status != ERROR_SUCCESS) return fail(status, error);

    // Every name first, then the data: the list is complete before any port is tried.
    std::vector<std::wstring> names;
    if (!readValueNames(key, count, longestName, names, error)) return false;
    ports.clear();
    for (const std::wstring& name : names) {
        std::string port;
        if (!readStringValue(key, name, port, error)) return false;
        ports.push_back(std::move(port));
    }
    return true;
}

}  // namespace

bool listRegistrySerialPorts(HKEY root, const wchar_t* path, std::vector<std::string>& ports,
                             std::string& error) {
    HKEY key = nullptr;
    const LSTATUS status = RegOpenKeyExW(root, path, 0, KEY_QUERY_VALUE, &key);
    if (status != ERROR_SUCCESS) return fail(status, error);
    const bool listed = readPorts(key, ports, error);
    RegCloseKey(key);
    return listed;
}

bool listSerialPorts(std::vector<std::string>& ports, std::string& error) {
    return listRegistrySerialPorts(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", ports,
                                   error);
}
