// What SetupAPI says of the serial ports, and how it orders the registry's list. Under
// Wine, SetupAPI's device list is the registry's Enum tree: each test enters devices of
// its own there (as a driver's installation would) and takes them out again.

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "discovery/port_list_win.hpp"

namespace {

// Relative to HKEY_LOCAL_MACHINE. An instance id appended to it is the path of that device's
// hardware key.
const wchar_t* const enumRoot = L"System\\CurrentControlSet\\Enum";
const wchar_t* const portsClass = L"{4D36E978-E325-11CE-BFC1-08002BE10318}";
const wchar_t* const modemClass = L"{4D36E96D-E325-11CE-BFC1-08002BE10318}";

// Enters devices below the Enum key and takes them out after each test. The machine may have ports
// of its own, so the tests pass the listing through ours() before they compare anything.
class PortDevices : public testing::Test {
  protected:
    void TearDown() override {
        // The device key can have a "Device Parameters" subkey. RegDeleteKeyW would refuse a key
        // with subkeys, so the whole tree is deleted.
        for (const std::wstring& id : entered_)
            RegDeleteTreeW(HKEY_LOCAL_MACHINE, (std::wstring(enumRoot) + L"\\" + id).c_str());
    }

    // A device with this instance id, made unique by the process id, in the given setup
    // class; with "PortName" in its hardware key unless `portName` is null.
    std::wstring enterDevice(const std::wstring& instanceId, const wchar_t* portName,
                             const wchar_t* setupClass = portsClass) {
        // The process id follows the prefix directly: in process 1234, "...\otaflash-" becomes
        // "...\otaflash-1234".
        const std::wstring id = instanceId + std::to_wstring(GetCurrentProcessId());
        const std::wstring path = std::wstring(enumRoot) + L"\\" + id;
        // Noted before the key is created, so that teardown covers the id whatever happens in the
        // steps below.
        entered_.push_back(id);
        HKEY key = nullptr;
        EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        setString(key, L"ClassGUID", setupClass);
        // With a null name the whole subkey is left out, not just the value in it.
        if (portName) {
            HKEY parameters = nullptr;
            EXPECT_EQ(RegCreateKeyExW(key, L"Device Parameters", 0, nullptr, 0, KEY_ALL_ACCESS,
                                      nullptr, &parameters, nullptr),
                      ERROR_SUCCESS);
            setString(parameters, L"PortName", portName);
            RegCloseKey(parameters);
        }
        RegCloseKey(key);
        return id;
    }

    static void setString(HKEY key, const wchar_t* name, const std::wstring& text) {
        // The size is in bytes and includes the terminating NUL: "COM9101" has 7 characters and is
        // stored as (7 + 1) * 2 = 16 bytes.
        EXPECT_EQ(RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                 static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))),
                  ERROR_SUCCESS);
    }

    // The listed devices this test entered, in the order listed.
    std::vector<PortDevice> ours(const std::vector<PortDevice>& devices) const {
        std::vector<PortDevice> found;
        for (const PortDevice& device : devices) {
            const bool entered =
                std::any_of(entered_.begin(), entered_.end(), [&](const std::wstring& id) {
                    // Instance ids are compared without regard to case, since the listing may
                    // spell them differently from how they were entered.
                    return _wcsicmp(id.c_str(), device.instanceId.c_str()) == 0;
                });
            if (entered) found.push_back(device);
        }
        return found;
    }

    std::vector<std::wstring> entered_;
};

TEST_F(PortDevices, ListsPortsClassDevicesWithTheirNameAndInstanceId) {
    const std::wstring device = enterDevice(L"USB\\VID_303A&PID_1001&MI_00\\otaflash-", L"COM9101");
    const std::wstring bluetooth = enterDevice(
        L"BTHENUM\\{00001101-0000-1000-8000-00805F9B34FB}_LOCALMFG&0000\\otaflash-", L"COM9102");
    enterDevice(L"ROOT\\MODEM\\otaflash-", L"COM9103", modemClass);  // not a port
    enterDevice(L"ACPI\\PNP0401\\otaflash-", nullptr);  // a printer port names no COM port

    std::vector<PortDevice> devices;
    ASSERT_TRUE(listPortDevices(devices));
    const std::vector<PortDevice> found = ours(devices);
    // Four devices were entered. The modem drops out by its setup class and the printer port by
    // its lack of a PortName.
    ASSERT_EQ(found.size(), 2u);
    std::vector<std::string> names;
    for (const PortDevice& d : found) {
        names.push_back(d.portName);
        // The order of the listing is not fixed here, so the name picks the id to expect, and the
        // names are sorted before they are compared. An unexpected name is held against the
        // Bluetooth id and then fails the comparison of names too.
        const std::wstring& expectedId = d.portName == "COM9101" ? device : bluetooth;
        EXPECT_EQ(_wcsicmp(d.instanceId.c_str(), expectedId.c_str()), 0) << d.portName;
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"COM9101", "COM9102"}));
}

// One instance id and what must be read from it. A `vendor` of 0 stands for an id that gives no
// USB vendor.
struct Description {
    const char* name;
    const wchar_t* instanceId;
    PortKind kind;
    uint16_t vendor;
};

// GoogleTest finds this by argument-dependent lookup. Without it, a failing row would be shown as
// the raw bytes of the struct.
void PrintTo(const Description& d, std::ostream* os) {
    *os << d.name;
}

class InstanceIds : public testing::TestWithParam<Description> {};

TEST_P(InstanceIds, GiveTheKindAndTheUsbVendor) {
    // No parent id is given: the kind and the vendor have to come from the device's own id.
    const PortRecord port = describePortDevice({"COM4", GetParam().instanceId});
    EXPECT_EQ(port.name, "COM4");
    EXPECT_EQ(port.kind, GetParam().kind);
    EXPECT_EQ(port.usbVendorId, GetParam().vendor);
}

// The kind depends on how the id begins, in either case: "usb\" counts, while a "USB" further
// along, as in the PCI row, does not. FTDIBUS counts as USB as well. The vendor needs four hex
// digits after "VID_", so "VID_303A" gives 0x303a, while "VID_30" and "VID_30XZ" give 0 and the
// kind stays usb.
INSTANTIATE_TEST_SUITE_P(
    Table, InstanceIds,
    testing::Values(
        Description{"DevicesCdcInterface", L"USB\\VID_303A&PID_1001&MI_00\\6&2B3C4D5E&0&0000",
                    PortKind::usb, 0x303a},
        Description{"LowerCase", L"usb\\vid_303a&pid_1001\\1", PortKind::usb, 0x303a},
        Description{"Arduino", L"USB\\VID_2341&PID_0043\\85736323838351F0E1A1", PortKind::usb,
                    0x2341},
        Description{"FtdiBusDriver", L"FTDIBUS\\VID_0403+PID_6001+A9ABCDEFA\\0000", PortKind::usb,
                    0x0403},
        Description{"UsbWithoutAVendor", L"USB\\ROOT_HUB30\\4&1", PortKind::usb, 0},
        Description{"UsbWithABrokenVendor", L"USB\\VID_30\\1", PortKind::usb, 0},
        Description{"UsbWithANonHexVendor", L"USB\\VID_30XZ&PID_1\\1", PortKind::usb, 0},
        Description{"Bluetooth",
                    L"BTHENUM\\{00001101-0000-1000-8000-00805F9B34FB}_LOCALMFG&0002\\7&1&0&0",
                    PortKind::bluetooth, 0},
        Description{"BuiltInUart", L"ACPI\\PNP0501\\1", PortKind::other, 0},
        Description{"VirtualPort", L"ROOT\\PORTS\\0000", PortKind::other, 0},
        Description{"UsbNamedOnlyLater", L"PCI\\VEN_8086&DEV_A13D\\USB\\1", PortKind::other, 0}),
    [](const auto& row) { return std::string(row.param.name); });

// The last part of a USB instance id is the device's serial number unless Windows made
// it up ("&" in it); an interface of a composite device takes its parent's.
TEST(SerialNumbers, FromTheInstanceIdOrItsParents) {
    EXPECT_EQ(serialNumberFromInstanceId(L"USB\\VID_303A&PID_1001\\F412FA000001"), "F412FA000001");
    EXPECT_EQ(serialNumberFromInstanceId(L"usb\\vid_2341&pid_0043\\85736323838351F0E1A1"),
              "85736323838351F0E1A1");
    // The last parts here and in the next case contain "&", so neither is a serial number.
    EXPECT_EQ(serialNumberFromInstanceId(L"USB\\VID_303A&PID_1001&MI_00\\6&2B3C4D5E&0&0000"), "");
    EXPECT_EQ(serialNumberFromInstanceId(L"USB\\VID_1A86&PID_7523\\5&1A2B3C4D&0&3"), "");
    EXPECT_EQ(serialNumberFromInstanceId(L"ACPI\\PNP0501\\1"), "");
    // "0000" has no "&", yet it does not count, because the id begins with FTDIBUS and not with
    // USB. For serial numbers the two are kept apart, although both are of kind usb.
    EXPECT_EQ(serialNumberFromInstanceId(L"FTDIBUS\\VID_0403+PID_6001+A9ABCDEFA\\0000"), "");
    EXPECT_EQ(serialNumberFromInstanceId(L""), "");

    // The third member is the parent's instance id. "MI_00" marks an interface of a composite
    // device, and its own last part has "&" in it, so the serial number comes from the parent.
    EXPECT_EQ(serialNumberOfPortDevice({"COM7", L"USB\\VID_303A&PID_1001&MI_00\\6&2B3C4D5E&0&0000",
                                        L"USB\\VID_303A&PID_1001\\F412FA000001"}),
              "F412FA000001");
    // The device's own id already has a serial number, so the parent plays no part.
    EXPECT_EQ(serialNumberOfPortDevice(
                  {"COM8", L"USB\\VID_303A&PID_1001\\F412FA000002", L"USB\\ROOT_HUB30\\4&1"}),
              "F412FA000002");
    // A device that is no interface does not borrow its hub's id.
    EXPECT_EQ(serialNumberOfPortDevice({"COM9", L"USB\\VID_1A86&PID_7523\\5&1A2B3C4D&0&3",
                                        L"USB\\VID_05E3&PID_0610\\HUB1"}),
              "");
}

TEST(DescribePorts, TheRegistrysNamesWithWhatTheirDevicesSay) {
    const std::vector<PortDevice> devices{
        {"com3", L"USB\\VID_303A&PID_1001\\1"},
        {"COM1", L"ACPI\\PNP0501\\1"},
        {"COM12", L"BTHENUM\\{00001101-0000-1000-8000-00805F9B34FB}\\1"},
        {"COM40", L"USB\\VID_2341&PID_0043\\1"},  // listed by SetupAPI, not in the registry
    };
    // Names, spelling and order come from the first argument; the devices only add kind and
    // vendor. So "com3" is matched without regard to case but stays "COM3", COM7 has no device and
    // is kept as unknown, and COM40 is left out.
    const std::vector<PortRecord> ports = describePorts({"COM12", "COM7", "COM1", "COM3"}, devices);
    ASSERT_EQ(ports.size(), 4u);
    const std::vector<std::string> names{ports[0].name, ports[1].name, ports[2].name,
                                         ports[3].name};
    EXPECT_EQ(names, (std::vector<std::string>{"COM12", "COM7", "COM1", "COM3"}));
    EXPECT_EQ(ports[0].kind, PortKind::bluetooth);
    EXPECT_EQ(ports[1].kind, PortKind::unknown);
    EXPECT_EQ(ports[2].kind, PortKind::other);
    EXPECT_EQ(ports[3].kind, PortKind::usb);
    EXPECT_EQ(ports[3].usbVendorId, 0x303a);
    // The order is by kind: usb, unknown, other, bluetooth. For this list that is exactly the
    // reverse of the registry's order.
    EXPECT_EQ(probeOrder(ports), (std::vector<std::string>{"COM3", "COM7", "COM1", "COM12"}));
}

// When SetupAPI says nothing, every port is of unknown kind: the registry's order stands.
TEST(DescribePorts, WithoutDevicesTheRegistrysOrderStands) {
    const std::vector<std::string> names{"COM10", "COM3", "COM1"};
    // Ports of equal kind must keep their places. These names are sorted neither as text (COM1,
    // COM10, COM3) nor by number (COM1, COM3, COM10), so any sorting by name would show.
    EXPECT_EQ(probeOrder(describePorts(names, {})), names);
}

}  // namespace
