// roamlet-relay: introduces the members of a named room to each other over WebSocket.
#include <charconv>
#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <string_view>

#include <sys/resource.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "server.hpp"

namespace {

constexpr std::string_view usage =
    "usage: roamlet-relay [--host ADDR] [--port N] [--max-message-bytes N] [--max-connections N]\n"
    "                     [--max-rooms N] [--max-room-members N] [--idle-seconds N]\n"
    "Listens on 127.0.0.1:8765 unless told otherwise. Serves plain ws:; put a TLS proxy in\n"
    "front of it for wss:.\n";

template <class T>
bool parse_number(std::string_view text, T& out, T min) {
    T v{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc{} || end != text.data() + text.size() || v < min) return false;
    out = v;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    relay::ServerOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << usage;
            return 0;
        }
        if (i + 1 >= argc) {
            std::cerr << "missing value for " << arg << "\n" << usage;
            return 2;
        }
        const std::string_view value = argv[++i];
        bool ok = true;
        if (arg == "--host") {
            options.host = std::string(value);
        } else if (arg == "--port") {
            ok = parse_number<std::uint16_t>(value, options.port, 0);
        } else if (arg == "--max-message-bytes") {
            ok = parse_number<std::size_t>(value, options.max_message_bytes, 256);
        } else if (arg == "--max-connections") {
            ok = parse_number<std::size_t>(value, options.max_connections, 1);
        } else if (arg == "--max-rooms") {
            ok = parse_number<std::size_t>(value, options.rooms.max_rooms, 1);
        } else if (arg == "--max-room-members") {
            ok = parse_number<std::size_t>(value, options.rooms.max_members, 2);
        } else if (arg == "--idle-seconds") {
            unsigned seconds = 0;
            ok = parse_number<unsigned>(value, seconds, 1);
            options.idle_timeout = std::chrono::seconds(seconds);
        } else {
            std::cerr << "unknown option " << arg << "\n" << usage;
            return 2;
        }
        if (!ok) {
            std::cerr << "bad value for " << arg << ": " << value << "\n";
            return 2;
        }
    }

    // A peer that vanishes mid-write must not kill the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Every socket is a descriptor: allow as many as the system lets this process have.
    if (rlimit lim{}; getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }

    try {
        boost::asio::io_context io(1);
        relay::Server server(io, options);
        server.start();

        const auto ep = server.local_endpoint();
        const std::string host = ep.address().is_v6() ? "[" + ep.address().to_string() + "]" : ep.address().to_string();
        std::cout << "listening on ws://" << host << ":" << ep.port() << std::endl;

        boost::asio::signal_set signals(io, SIGINT, SIGTERM);
        signals.async_wait([&](const boost::system::error_code& ec, int) {
            if (!ec) server.stop();
        });
        io.run();
    } catch (const std::exception& e) {
        std::cerr << "roamlet-relay: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
