#include "discovery/port_list_win.hpp"

#include <cfgmgr32.h>
#include <setupapi.h>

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

// The Ports (COM & LPT ports) device setup class, GUID_DEVCLASS_PORTS: spelled out here,
// as devguid.h gives it storage only in a file that defines INITGUID before it.
constexpr GUID portsClass = {
    0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

std::string asciiUpper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// The device's instance id, in a buffer grown to the size SetupAPI asks for.
bool instanceId(HDEVINFO set, SP_DEVINFO_DATA& device, std::wstring& id) {
    std::vector<wchar_t> buffer(128);
    DWORD required = 0;
    while (!SetupDiGetDeviceInstanceIdW(set, &device, buffer.data(),
                                        static_cast<DWORD>(buffer.size()), &required)) {
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || required <= buffer.size()) return false;
        buffer.resize(required);
    }
    id = buffer.data();
    return true;
}

// The instance id of the device's parent (the USB device of a composite device's
// interface); empty when it cannot be read.
std::wstring parentInstanceId(DEVINST device) {
    DEVINST parent = 0;
    if (CM_Get_Parent(&parent, device, 0) != CR_SUCCESS) return {};
    ULONG length = 0;
    if (CM_Get_Device_ID_Size(&length, parent, 0) != CR_SUCCESS) return {};
    std::vector<wchar_t> buffer(length + 1);
    if (CM_Get_Device_IDW(parent, buffer.data(), static_cast<ULONG>(buffer.size()), 0) !=
        CR_SUCCESS)
        return {};
    return buffer.data();
}

// The device's "PortName" from its hardware key (Device Parameters).
bool portName(HDEVINFO set, SP_DEVINFO_DATA& device, std::string& name) {
    const HKEY key =
        SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_QUERY_VALUE);
    if (key == INVALID_HANDLE_VALUE) return false;
    std::string error;
    const bool read = readStringValue(key, L"PortName", name, error);
    RegCloseKey(key);
    return read;
}

}  // namespace

PortRecord describePortDevice(const PortDevice& device) {
    PortRecord port{device.portName};
    const std::string id = asciiUpper(toUtf8(device.instanceId));
    if (id.starts_with("USB\\") || id.starts_with("FTDIBUS\\")) {
        port.kind = PortKind::usb;
        // USB\VID_303A&PID_1001&MI_00\..., FTDIBUS\VID_0403+PID_6001+A9ABCDEF\0000
        const size_t vid = id.find("VID_");
        if (vid != std::string::npos && vid + 8 <= id.size()) {
            const std::string digits = id.substr(vid + 4, 4);
            if (digits.find_first_not_of("0123456789ABCDEF") == std::string::npos)
                port.usbVendorId = static_cast<uint16_t>(std::stoul(digits, nullptr, 16));
        }
    } else if (id.starts_with("BTHENUM\\")) {
        port.kind = PortKind::bluetooth;
    } else {
        port.kind = PortKind::other;
    }
    return port;
}

std::string serialNumberFromInstanceId(const std::wstring& instanceId) {
    const std::string id = toUtf8(instanceId);
    if (!asciiUpper(id).starts_with("USB\\")) return {};
    const size_t lastSeparator = id.rfind('\\');
    const std::string last = id.substr(lastSeparator + 1);
    if (last.empty() || last.find('&') != std::string::npos) return {};
    return last;
}

std::string serialNumberOfPortDevice(const PortDevice& device) {
    std::string serial = serialNumberFromInstanceId(device.instanceId);
    if (serial.empty() && asciiUpper(toUtf8(device.instanceId)).find("&MI_") != std::string::npos)
        serial = serialNumberFromInstanceId(device.parentInstanceId);
    return serial;
}

std::vector<PortRecord> describePorts(const std::vector<std::string>& names,
                                      const std::vector<PortDevice>& devices) {
    std::vector<PortRecord> ports;
    for (const std::string& name : names) {
        const auto device = std::find_if(devices.begin(), devices.end(), [&](const PortDevice& d) {
            return asciiUpper(d.portName) == asciiUpper(name);
        });
        ports.push_back(device == devices.end() ? PortRecord{name} : describePortDevice(*device));
        ports.back().name = name;  // the registry's spelling
    }
    return ports;
}

bool listPortDevices(std::vector<PortDevice>& devices) {
    const HDEVINFO set = SetupDiGetClassDevsW(&portsClass, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) return false;
    devices.clear();
    bool listed = true;
    for (DWORD index = 0;; ++index) {
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof device;
        if (!SetupDiEnumDeviceInfo(set, index, &device)) {
            listed = GetLastError() == ERROR_NO_MORE_ITEMS;
            break;
        }
        // A device without a port name (a printer port) or an instance id says nothing
        // about any listed port.
        PortDevice found;
        if (instanceId(set, device, found.instanceId) && portName(set, device, found.portName)) {
            found.parentInstanceId = parentInstanceId(device.DevInst);
            devices.push_back(std::move(found));
        }
    }
    SetupDiDestroyDeviceInfoList(set);
    return listed;
}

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
    std::vector<std::string> names;
    if (!listRegistrySerialPorts(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", names,
                                 error))
        return false;
    // Without SetupAPI's word every port is of unknown kind: the registry's order stands.
    std::vector<PortDevice> devices;
    if (!listPortDevices(devices)) devices.clear();
    ports = probeOrder(describePorts(names, devices));
    return true;
}

std::string usbSerialNumber(const std::string& port) {
    std::vector<PortDevice> devices;
    listPortDevices(devices);  // those read before a failure still count
    for (const PortDevice& device : devices)
        if (asciiUpper(device.portName) == asciiUpper(port))
            return serialNumberOfPortDevice(device);
    return {};
}

// Every port of the system is listed: there is none to choose besides.
bool chooseSerialPort(std::string&) {
    return false;
}
