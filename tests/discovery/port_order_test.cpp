// The order in which ports are probed: one rule for every system, over what each system
// says of its ports.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "discovery/port_order.hpp"

namespace {

using Names = std::vector<std::string>;

// A vendor of 0 gives a port no rank of its own: ttyACM0 with 0 sorts by name beside ttyUSB0 with
// 0x0403.
PortRecord usb(const char* name, uint16_t vendor) {
    return {name, PortKind::usb, vendor};
}
PortRecord bluetooth(const char* name) {
    return {name, PortKind::bluetooth};
}
PortRecord other(const char* name) {
    return {name, PortKind::other};
}
PortRecord unknown(const char* name) {
    return {name, PortKind::unknown};
}

// Only names are compared, so ports that tie can be told apart only by spelling: COM03 and COM3
// show their order, two COM3 entries do not.
struct OrderCase {
    const char* name;
    std::vector<PortRecord> listed;  // in the system's order
    Names probed;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name instead
// of the struct's raw bytes.
void PrintTo(const OrderCase& c, std::ostream* os) {
    *os << c.name;
}

class ProbeOrder : public testing::TestWithParam<OrderCase> {};

// The whole list is compared, so a port lost or named twice fails as surely as one out of place.
TEST_P(ProbeOrder, DeviceThenUsbThenTheRestThenBluetooth) {
    EXPECT_EQ(probeOrder(GetParam().listed), GetParam().probed);
}

// How unknown ports hold their place: from COM10, COM7 (unknown), COM12 (USB), COM2, COM1
// (unknown), the USB port moves to the front. COM7 and COM1 then keep the second and fourth of the
// four places left, and COM10 and COM2 sort into the first and third, giving COM2, COM7, COM10,
// COM1. The very long COM numbers do not fit 64 bits, so comparing them as machine integers would
// fail.
INSTANTIATE_TEST_SUITE_P(
    Table, ProbeOrder,
    testing::Values(
        // Three silent ports ahead of the device would cost 69 s.
        OrderCase{"DeviceAheadOfEveryOtherKind",
                  {other("COM1"), bluetooth("COM4"), usb("COM6", 0x2341), usb("COM9", 0x303a)},
                  {"COM9", "COM6", "COM1", "COM4"}},
        OrderCase{"OtherUsbAheadOfBuiltInAndVirtual",
                  {other("ttyS0"), usb("ttyUSB0", 0x0403), other("ttyAMA0"), usb("ttyACM0", 0)},
                  {"ttyACM0", "ttyUSB0", "ttyAMA0", "ttyS0"}},
        OrderCase{"BluetoothAfterUnknownPorts",
                  {bluetooth("COM3"), unknown("COM20"), other("COM1")},
                  {"COM20", "COM1", "COM3"}},
        OrderCase{"OnlyUsbCarriesTheVendorsPlace",
                  {bluetooth("COM5"), other("COM4"), usb("COM7", 0x303a)},
                  {"COM7", "COM4", "COM5"}},
        OrderCase{
            "NamesSortNaturallyInEachGroup",
            {usb("ttyACM10", 0x303a), usb("ttyACM2", 0x303a), usb("COM10", 0x2341),
             usb("COM3", 0x2341), other("ttyS10"), other("ttyS9"), bluetooth("rfcomm10"),
             bluetooth("rfcomm1")},
            {"ttyACM2", "ttyACM10", "COM3", "COM10", "ttyS9", "ttyS10", "rfcomm1", "rfcomm10"}},
        OrderCase{"NumbersOfAnyLengthAndPrefixes",
                  {other("COM100000000000000000000"), other("COM99999999999999999999"),
                   other("COM"), other("CO"), other("COMa"), other("COM1a2"), other("COM1a10")},
                  {"CO", "COM", "COM1a2", "COM1a10", "COM99999999999999999999",
                   "COM100000000000000000000", "COMa"}},
        // Nothing says where an unknown port belongs: among the other ports it stays in its
        // place, and those of known kind sort around it.
        OrderCase{
            "UnknownPortsKeepTheirPlaceAmongTheOthers",
            {other("COM10"), unknown("COM7"), usb("COM12", 0x0403), other("COM2"), unknown("COM1")},
            {"COM12", "COM2", "COM7", "COM10", "COM1"}},
        OrderCase{
            "AllUnknownIsTheListAsItCame",
            {unknown("/dev/pts/9"), unknown("/dev/pts/10"), unknown(""), unknown("/dev/pts/1")},
            {"/dev/pts/9", "/dev/pts/10", "", "/dev/pts/1"}},
        // Equal names, or names equal but for leading zeros: the list's order decides.
        OrderCase{"TiesKeepTheListsOrder",
                  {usb("COM03", 0x2341), usb("COM3", 0x0403), usb("COM3", 0x2341), other("ttyS01"),
                   other("ttyS1")},
                  {"COM03", "COM3", "COM3", "ttyS01", "ttyS1"}},
        OrderCase{"NoPorts", {}, {}}),
    [](const auto& row) { return std::string(row.param.name); });

struct Pair {
    const char* a;
    const char* b;
};

TEST(NaturalLess, OrdersNumbersByValueAndTheRestByteByByte) {
    // In each pair a comes before b. COM9 precedes COM010 because 9 is less than 10, although the
    // byte 0 sorts before 9; in ttyACM9 and ttyAMA0 the letters C and M decide before any digit is
    // reached.
    for (const Pair& pair :
         {Pair{"COM3", "COM10"}, Pair{"ttyACM2", "ttyACM10"}, Pair{"ttyS9", "ttyS10"},
          Pair{"ttyACM9", "ttyAMA0"}, Pair{"ttyS", "ttyS0"}, Pair{"", "a"}, Pair{"a1", "aa"},
          Pair{"COM9", "COM010"}, Pair{"x-1", "x_1"}}) {
        EXPECT_TRUE(naturalLess(pair.a, pair.b)) << pair.a << " < " << pair.b;
        // The reverse must be false too, since sorting needs a strict order.
        EXPECT_FALSE(naturalLess(pair.b, pair.a)) << pair.b << " < " << pair.a;
    }
    // Neither name is less here: 03 and 3 have the same value, as do 0 and 00. That tie is what
    // lets a stable sort keep the list's order.
    for (const Pair& pair : {Pair{"COM3", "COM3"}, Pair{"COM03", "COM3"}, Pair{"a0", "a00"}}) {
        EXPECT_FALSE(naturalLess(pair.a, pair.b)) << pair.a << " < " << pair.b;
        EXPECT_FALSE(naturalLess(pair.b, pair.a)) << pair.b << " < " << pair.a;
    }
}

}  // namespace
