#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "discovery/port_list_linux.hpp"

namespace fs = std::filesystem;

namespace {

// Where a port's device sits in the kernel's device tree.
enum class On {
    nothing,         // no device link: virtual consoles, ptmx
    pnp,             // a motherboard UART
    platform,        // an SoC's or the legacy 8250 driver's UART
    pci,             // a UART card
    usbInterface,    // cdc-acm (ttyACM) and vendors' drivers register the interface
    usbSerial,       // usb-serial drivers (ttyUSB) register a port device below it
    bluetoothOnUsb,  // an rfcomm link, whose adapter happens to be on USB
};

struct Tty {
    const char* name;
    On on;
    const char* type = nullptr;    // the serial core's port type; "0" is an empty UART slot
    const char* vendor = nullptr;  // on USB: the USB device's idVendor
    const char* serial = nullptr;  // on USB: the USB device's serial attribute
};

// A small fake of sysfs: /sys/class/tty entries whose "device" links lead into a device
// tree, each device with a "subsystem" link to its bus or class, as the kernel lays them.
class FakeSysfs : public testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "otaflash-sysfs-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root = pattern;
        fs::create_directories(ttyDir());
    }
    void TearDown() override { fs::remove_all(root); }

    fs::path ttyDir() const { return root / "class/tty"; }

    // A device with its "subsystem" link; several ports may share one.
    fs::path addDevice(const fs::path& device, const fs::path& subsystem) {
        fs::create_directories(root / device);
        fs::create_directories(root / subsystem);
        if (!fs::is_symlink(root / device / "subsystem"))
            fs::create_directory_symlink(root / subsystem, root / device / "subsystem");
        return root / device;
    }

    // The device a port of the given kind hangs off; every port on USB gets a USB device
    // of its own, with its idVendor when given, on a root hub that has one too.
    fs::path deviceFor(const Tty& tty) {
        const fs::path usb = fs::path("devices/pci0000:00/0000:00:14.0/usb1");
        const std::string usbPort = "1-" + std::to_string(++usbPorts);
        const fs::path interface = usb / usbPort / (usbPort + ":1.0");
        if (tty.on == On::usbInterface || tty.on == On::usbSerial || tty.on == On::bluetoothOnUsb) {
            addDevice(usb, "bus/usb");
            std::ofstream(root / usb / "idVendor") << "1d6b\n";
            addDevice(usb / usbPort, "bus/usb");
            if (tty.vendor) std::ofstream(root / usb / usbPort / "idVendor") << tty.vendor << '\n';
            if (tty.serial) std::ofstream(root / usb / usbPort / "serial") << tty.serial << '\n';
        }
        switch (tty.on) {
            case On::nothing:
                return {};
            case On::pnp:
                return addDevice("devices/pnp0/00:01", "bus/pnp");
            case On::platform:
                return addDevice("devices/platform/serial8250", "bus/platform");
            case On::pci:
                return addDevice("devices/pci0000:00/0000:00:16.3", "bus/pci");
            case On::usbInterface:
                return addDevice(interface, "bus/usb");
            case On::usbSerial:
                addDevice(interface, "bus/usb");
                return addDevice(interface / tty.name, "bus/usb-serial");
            case On::bluetoothOnUsb:
                addDevice(interface, "bus/usb");
                return addDevice(interface / "bluetooth/hci0/hci0:1", "class/bluetooth");
        }
        return {};
    }

    void addTty(const Tty& tty) {
        const fs::path entry = ttyDir() / tty.name;
        fs::create_directories(entry);
        const fs::path device = deviceFor(tty);
        if (!device.empty()) fs::create_directory_symlink(device, entry / "device");
        if (tty.type) std::ofstream(entry / "type") << tty.type << '\n';
    }

    void addTtys(const std::vector<Tty>& ttys) {
        for (const Tty& tty : ttys) addTty(tty);
    }

    std::vector<std::string> list() {
        std::vector<std::string> ports;
        std::string error;
        EXPECT_TRUE(listSysfsSerialPorts(ttyDir().string(), "/dev", ports, error)) << error;
        return ports;
    }

    fs::path root;
    int usbPorts = 0;
};

struct OrderCase {
    const char* name;
    std::vector<Tty> ttys;  // in the order the directory lists them
    std::vector<std::string> expected;
};

void PrintTo(const OrderCase& c, std::ostream* os) {
    *os << c.name;
}

class PortOrder : public FakeSysfs, public testing::WithParamInterface<OrderCase> {};

TEST_P(PortOrder, DeviceThenUsbThenTheRestThenBluetoothEachByName) {
    addTtys(GetParam().ttys);
    EXPECT_EQ(list(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PortOrder,
    testing::Values(
        // A desktop whose four real UARTs would cost a minute and a half before the bridge.
        OrderCase{"DesktopUartsThenABridge",
                  {{"ttyS0", On::pnp, "4"},
                   {"ttyS1", On::pnp, "4"},
                   {"ttyS2", On::pnp, "4"},
                   {"ttyS3", On::pnp, "4"},
                   {"ttyUSB0", On::usbSerial}},
                  {"/dev/ttyUSB0", "/dev/ttyS0", "/dev/ttyS1", "/dev/ttyS2", "/dev/ttyS3"}},
        OrderCase{"EveryKindOfUsbPortBeforeEveryBuiltInOne",
                  {{"ttyS0", On::platform, "4"},
                   {"ttyXRUSB0", On::usbInterface},  // a vendor's driver names its own ports
                   {"ttyAMA0", On::platform},
                   {"ttyUSB1", On::usbSerial},
                   {"ttyS4", On::pci, "4"},
                   {"ttyACM0", On::usbInterface},
                   {"ttyUSB0", On::usbSerial}},
                  {"/dev/ttyACM0", "/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/ttyXRUSB0", "/dev/ttyAMA0",
                   "/dev/ttyS0", "/dev/ttyS4"}},
        // The device's own port first, an Arduino's next: opening that one resets it.
        OrderCase{"DevicesVendorFirstThenOtherUsb",
                  {{"ttyACM0", On::usbInterface, nullptr, "2341"},
                   {"ttyS0", On::pnp, "4"},
                   {"ttyUSB0", On::usbSerial, nullptr, "0403"},
                   {"ttyACM1", On::usbInterface, nullptr, "303a"}},
                  {"/dev/ttyACM1", "/dev/ttyACM0", "/dev/ttyUSB0", "/dev/ttyS0"}},
        // A usb-serial port sits one level further down: its vendor is its adapter's.
        OrderCase{"VendorOfAUsbSerialAdapter",
                  {{"ttyACM0", On::usbInterface, nullptr, "2341"},
                   {"ttyUSB0", On::usbSerial, nullptr, "303A"}},
                  {"/dev/ttyUSB0", "/dev/ttyACM0"}},
        OrderCase{"UsbDeviceWithoutAVendorIsOtherUsb",
                  {{"ttyACM0", On::usbInterface}, {"ttyACM1", On::usbInterface, nullptr, "303a"}},
                  {"/dev/ttyACM1", "/dev/ttyACM0"}},
        OrderCase{"BluetoothLinkIsNotAUsbPortAndGoesLast",
                  {{"rfcomm0", On::bluetoothOnUsb, nullptr, "303a"},
                   {"ttyS0", On::pnp, "4"},
                   {"ttyACM0", On::usbInterface}},
                  {"/dev/ttyACM0", "/dev/ttyS0", "/dev/rfcomm0"}},
        OrderCase{"NamesSortNaturally",
                  {{"ttyACM10", On::usbInterface},
                   {"ttyS10", On::pnp, "4"},
                   {"ttyACM2", On::usbInterface},
                   {"ttyS9", On::pnp, "4"}},
                  {"/dev/ttyACM2", "/dev/ttyACM10", "/dev/ttyS9", "/dev/ttyS10"}},
        OrderCase{"EmptyUartSlotsStayOut",
                  {{"ttyS0", On::platform, "0"},
                   {"ttyACM0", On::usbInterface},
                   {"ttyS1", On::platform, "4"},
                   {"ttyS2", On::platform, "0"},
                   {"ttyS3", On::platform}},  // no type attribute: not a legacy UART slot
                  {"/dev/ttyACM0", "/dev/ttyS1", "/dev/ttyS3"}},
        OrderCase{"WithoutUsbPortsNameOrderAlone",
                  {{"ttyS1", On::pnp, "4"}, {"ttyAMA0", On::platform}, {"ttyS0", On::pnp, "4"}},
                  {"/dev/ttyAMA0", "/dev/ttyS0", "/dev/ttyS1"}},
        OrderCase{"EntriesWithoutADeviceAreNoPorts",
                  {{"tty1", On::nothing},
                   {"console", On::nothing},
                   {"ptmx", On::nothing},
                   {"ttyACM0", On::usbInterface}},
                  {"/dev/ttyACM0"}},
        OrderCase{"NoSerialPortsGivesAnEmptyList", {{"tty0", On::nothing}}, {}}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(FakeSysfs, DeviceLinkThatLeadsNowhereIsNoDevice) {
    addTty({"ttyUSB0", On::usbSerial});
    fs::create_directories(ttyDir() / "ttyUSB1");
    fs::create_directory_symlink(root / "devices/gone", ttyDir() / "ttyUSB1/device");
    EXPECT_EQ(list(), (std::vector<std::string>{"/dev/ttyUSB0"}));
}

TEST_F(FakeSysfs, DeviceWithoutASubsystemIsNotUsb) {
    fs::create_directories(root / "devices/odd");
    fs::create_directories(ttyDir() / "ttyA0");
    fs::create_directory_symlink(root / "devices/odd", ttyDir() / "ttyA0/device");
    addTty({"ttyB0", On::usbInterface});
    EXPECT_EQ(list(), (std::vector<std::string>{"/dev/ttyB0", "/dev/ttyA0"}));
}

// The serial number is the USB device's, above the interface (ttyACM) or above the
// usb-serial port (ttyUSB); other ports, and USB devices without one, have none.
TEST_F(FakeSysfs, SerialNumberOfTheUsbDeviceAbove) {
    addTtys({{"ttyACM0", On::usbInterface, nullptr, "303a", "F4:12:FA:00:00:01"},
             {"ttyACM1", On::usbInterface, nullptr, "303a", "F4:12:FA:00:00:02"},
             {"ttyUSB0", On::usbSerial, nullptr, "0403", "A9ABCDEF"},
             {"ttyACM2", On::usbInterface, nullptr, "303a"},
             {"rfcomm0", On::bluetoothOnUsb, nullptr, "303a", "B1"},
             {"ttyS0", On::pnp, "4"}});
    const std::string tty = ttyDir().string();
    EXPECT_EQ(sysfsUsbSerialNumber(tty, "/dev/ttyACM0"), "F4:12:FA:00:00:01");
    EXPECT_EQ(sysfsUsbSerialNumber(tty, "/dev/ttyACM1"), "F4:12:FA:00:00:02");
    EXPECT_EQ(sysfsUsbSerialNumber(tty, "/dev/ttyUSB0"), "A9ABCDEF");
    EXPECT_EQ(sysfsUsbSerialNumber(tty, "/dev/ttyACM2"), "");
    EXPECT_EQ(sysfsUsbSerialNumber(tty, "/dev/rfcomm0"), "");
    EXPECT_EQ(sysfsUsbSerialNumber(tty, "/dev/ttyS0"), "");
    EXPECT_EQ(sysfsUsbSerialNumber(tty, "/dev/ttyACM9"), "");  // gone meanwhile
}

TEST_F(FakeSysfs, UnreadableListIsAnErrorWithTheSystemText) {
    std::vector<std::string> ports;
    std::string error;
    const std::string missing = (root / "class/none").string();
    EXPECT_FALSE(listSysfsSerialPorts(missing, "/dev", ports, error));
    EXPECT_EQ(error, "open " + missing + ": No such file or directory");
}

}  // namespace
