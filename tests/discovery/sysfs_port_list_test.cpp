#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "discovery/port_list_linux.hpp"

namespace fs = std::filesystem;

namespace {

// A small fake of /sys/class/tty: entries with and without a device behind them.
class FakeSysfs : public testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "otaflash-sysfs-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root = pattern;
        fs::create_directories(root / "devices/platform/serial");
        fs::create_directories(ttyDir());
    }
    void TearDown() override { fs::remove_all(root); }

    fs::path ttyDir() const { return root / "class/tty"; }

    // A tty entry; with a device link when `withDevice`, with a "type" attribute when given.
    void addTty(const std::string& name, bool withDevice, const char* type = nullptr) {
        const fs::path entry = ttyDir() / name;
        fs::create_directories(entry);
        if (withDevice)
            fs::create_directory_symlink(root / "devices/platform/serial", entry / "device");
        if (type) std::ofstream(entry / "type") << type << '\n';
    }

    std::vector<std::string> list() {
        std::vector<std::string> ports;
        std::string error;
        EXPECT_TRUE(listSysfsSerialPorts(ttyDir().string(), "/dev", ports, error)) << error;
        return ports;
    }

    fs::path root;
};

TEST_F(FakeSysfs, ListsPortsWithADeviceSorted) {
    addTty("ttyUSB0", true);
    addTty("ttyACM0", true);
    addTty("ttyS0", true, "4");  // a 16550A UART that is really there
    addTty("tty1", false);       // virtual consoles have no device
    addTty("console", false);
    addTty("ptmx", false);
    EXPECT_EQ(list(), (std::vector<std::string>{"/dev/ttyACM0", "/dev/ttyS0", "/dev/ttyUSB0"}));
}

TEST_F(FakeSysfs, LeavesOutUartSlotsWithNothingBehindThem) {
    addTty("ttyS0", true, "4");
    addTty("ttyS1", true, "0");  // port type unknown: no hardware
    addTty("ttyS2", true, "0");
    addTty("ttyS3", true);  // no type attribute: not a legacy UART slot, kept
    EXPECT_EQ(list(), (std::vector<std::string>{"/dev/ttyS0", "/dev/ttyS3"}));
}

TEST_F(FakeSysfs, DeviceLinkThatLeadsNowhereIsNoDevice) {
    addTty("ttyUSB0", true);
    fs::create_directories(ttyDir() / "ttyUSB1");
    fs::create_directory_symlink(root / "devices/gone", ttyDir() / "ttyUSB1/device");
    EXPECT_EQ(list(), (std::vector<std::string>{"/dev/ttyUSB0"}));
}

TEST_F(FakeSysfs, NoSerialPortsGivesAnEmptyList) {
    addTty("tty0", false);
    EXPECT_TRUE(list().empty());
}

TEST_F(FakeSysfs, UnreadableListIsAnErrorWithTheSystemText) {
    std::vector<std::string> ports;
    std::string error;
    const std::string missing = (root / "class/none").string();
    EXPECT_FALSE(listSysfsSerialPorts(missing, "/dev", ports, error));
    EXPECT_EQ(error, "open " + missing + ": No such file or directory");
}

}  // namespace
