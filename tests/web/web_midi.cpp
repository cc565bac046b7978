// otaflash-web-midi SERVER: the MIDI side of the browser tests' stand-ins on the JACK
// server SERVER. Commands on standard input, one per line, answers on standard output:
//   list                 -> "outputs" and, tab-separated, every MIDI input port of the
//                           server (what the computer's MIDI outputs reach)
//   send DEST<TAB>HEX    -> one MIDI message to the port DEST, as one event; "sent" once
//                           the server delivered it, else "failed" and why

#include <jack/jack.h>

#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/trigger/jack_harness.hpp"

namespace {

std::vector<uint8_t> fromHex(const std::string& hex) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: otaflash-web-midi SERVER\n";
        return 2;
    }
    const std::string server = argv[1];
    jack_status_t status{};
    jack_client_t* lister =
        jack_client_open("otaflash-web-midi", jack_options_t(JackNoStartServer | JackServerName),
                         &status, server.c_str());
    if (lister == nullptr) {
        std::cerr << "otaflash-web-midi: cannot join JACK server " << server << "\n";
        return 1;
    }

    // One sending client per destination, made when it is first used.
    std::map<std::string, std::unique_ptr<MidiSender>> senders;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "list") {
            std::string answer = "outputs";
            const char** ports =
                jack_get_ports(lister, nullptr, JACK_DEFAULT_MIDI_TYPE, JackPortIsInput);
            for (const char** port = ports; port != nullptr && *port != nullptr; ++port)
                answer += std::string("\t") + *port;
            jack_free(ports);
            std::cout << answer << std::endl;
        } else if (line.rfind("send ", 0) == 0) {
            const size_t tab = line.find('\t');
            if (tab == std::string::npos) {
                std::cout << "failed bad command" << std::endl;
                continue;
            }
            const std::string destination = line.substr(5, tab - 5);
            auto& sender = senders[destination];
            // A destination that went and came back (a device re-enumerating) has lost
            // its connection: a new sender connects anew.
            if (!sender || !sender->ok() || !sender->connected())
                sender = std::make_unique<MidiSender>(server, destination);
            if (!sender->ok()) {
                std::cout << "failed " << sender->problem() << std::endl;
            } else if (sender->send(fromHex(line.substr(tab + 1)), std::chrono::seconds(5))) {
                std::cout << "sent" << std::endl;
            } else {
                std::cout << "failed not delivered within 5 s" << std::endl;
            }
        } else {
            std::cout << "failed unknown command" << std::endl;
        }
    }
    senders.clear();
    jack_client_close(lister);
    return 0;
}
