#include <grp.h>
#include <sys/stat.h>

#include <cerrno>

#include "link/access_hint.hpp"
#include "link/port_holder.hpp"

namespace {

const char* const packageRemedy =
    "install the otaflash package, whose udev rule lets whoever is logged in use the device.";

std::string permissionHint(const std::string& portName, const struct stat& node) {
    const std::string start = "You may not use " + portName + ": ";
    // Group 0 is the administrators' (root): nobody should join it to use a device.
    if (node.st_gid == 0)
        return start + "it is kept for the system's administrators. To get access, " +
               packageRemedy;

    const group* owner = ::getgrgid(node.st_gid);
    const std::string groupName = owner ? owner->gr_name : std::to_string(node.st_gid);
    // A group that may not read and write the port gains nothing by having you in it.
    if ((node.st_mode & (S_IRGRP | S_IWGRP)) != (S_IRGRP | S_IWGRP))
        return start + "only its owner may, not its group \"" + groupName + "\". To get access, " +
               packageRemedy;
    return start + "it belongs to the group \"" + groupName + "\". To get access, either join " +
           "that group (sudo usermod -aG " + groupName + " $USER) and log in again, or " +
           packageRemedy;
}

// Who holds a busy port, where this user can see it.
std::string holderHint(const std::string& portName, const struct stat& node) {
    const std::optional<PortHolder> holder = findPortHolder(portName, node);
    if (!holder) return {};
    const std::string who = (holder->name.empty() ? "process" : holder->name) + " (pid " +
                            std::to_string(holder->pid) + ")";
    // ModemManager tries every new USB serial port for a few seconds, unless told not to.
    if (holder->name == "ModemManager")
        return portName + " is in use by " + who +
               ", which probes new serial ports; the otaflash package's udev rule keeps it "
               "away from the device.";
    // What to do first: the person knows the program, maybe not the port.
    return "Close " + who + ", which holds " + portName + ", and run otaflash again.";
}

}  // namespace

std::string serialAccessHint(const std::string& portName, SystemErrorCode error) {
    struct stat node {};
    if ((error != EACCES && error != EBUSY) || ::stat(portName.c_str(), &node) != 0) return {};
    return error == EACCES ? permissionHint(portName, node) : holderHint(portName, node);
}
