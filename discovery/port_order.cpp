#include "discovery/port_order.hpp"

#include <algorithm>
#include <cstddef>

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// The run of digits starting at `at`, without its leading zeros; `at` moves past it.
std::string_view digitRun(std::string_view text, size_t& at) {
    const size_t start = at;
    while (at < text.size() && isDigit(text[at])) ++at;
    std::string_view run = text.substr(start, at - start);
    while (run.size() > 1 && run.front() == '0') run.remove_prefix(1);
    return run;
}

int probeGroup(const PortRecord& port) {
    switch (port.kind) {
        case PortKind::usb:
            return port.usbVendorId == deviceUsbVendorId ? 0 : 1;
        case PortKind::unknown:
        case PortKind::other:
            return 2;
        case PortKind::bluetooth:
            return 3;
    }
    return 2;
}

}  // namespace

bool naturalLess(std::string_view a, std::string_view b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            // Numbers of any length: the longer one is larger, else digit by digit.
            const std::string_view x = digitRun(a, i);
            const std::string_view y = digitRun(b, j);
            if (x.size() != y.size()) return x.size() < y.size();
            if (x != y) return x < y;
            continue;
        }
        if (a[i] != b[j])
            return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
        ++i;
        ++j;
    }
    return a.size() - i < b.size() - j;
}

std::vector<std::string> probeOrder(std::vector<PortRecord> ports) {
    std::stable_sort(ports.begin(), ports.end(), [](const PortRecord& a, const PortRecord& b) {
        return probeGroup(a) < probeGroup(b);
    });
    // Within each group the ports of known kind sort by name among the places they hold;
    // a port of unknown kind stays where the list put it.
    for (auto first = ports.begin(); first != ports.end();) {
        const auto last = std::find_if(first, ports.end(), [&](const PortRecord& port) {
            return probeGroup(port) != probeGroup(*first);
        });
        std::vector<PortRecord*> known;
        for (auto port = first; port != last; ++port)
            if (port->kind != PortKind::unknown) known.push_back(&*port);
        std::vector<std::string> names;
        for (const PortRecord* port : known) names.push_back(port->name);
        std::stable_sort(names.begin(), names.end(), naturalLess);
        for (size_t k = 0; k < known.size(); ++k) known[k]->name = std::move(names[k]);
        first = last;
    }
    std::vector<std::string> order;
    order.reserve(ports.size());
    for (PortRecord& port : ports) order.push_back(std::move(port.name));
    return order;
}
