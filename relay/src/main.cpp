// roamlet-relay: introduces the members of a named room to each other over WebSocket.
#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <string_view>

#include <stdlib.h>  // unsetenv
#include <string.h>  // explicit_bzero
#include <sys/resource.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "server.hpp"

namespace {

constexpr std::string_view usage =
    "usage: roamlet-relay [OPTION N]...\n"
    "Listens on 127.0.0.1:8765 unless told otherwise. Serves plain ws:; put a TLS proxy in\n"
    "front of it for wss:.\n"
    "  --host ADDR                        address to listen on (127.0.0.1)\n"
    "  --trusted-proxy ADDR               the TLS proxy in front: for its sockets the client\n"
    "                                     address is the last X-Forwarded-For entry (none)\n"
    "  --port N                           port to listen on, 0 for any (8765)\n"
    "  --max-message-bytes N              longest message a client may send (65536)\n"
    "  --max-connections N                open sockets in all (20000)\n"
    "  --max-refusing-sockets N           sockets told \"Relay full\" at once; more are closed (64)\n"
    "  --max-rooms N                      rooms at once (10000)\n"
    "  --max-room-members N               members of one room (64)\n"
    "  --idle-seconds N                   a socket is closed after this long without a message\n"
    "                                     that reached someone (600)\n"
    "Per client address (an IPv4 address, or an IPv6 /64):\n"
    "  --max-sockets-per-address N        open sockets (64)\n"
    "  --max-frame-bytes-per-address N    memory for messages being received, at least\n"
    "                                     --max-message-bytes (1048576)\n"
    "  --joins-per-second N               joins handled per second, after a burst of as many (20)\n"
    "  --join-failures-free N             wrong passwords before joins are slowed down (3)\n"
    "  --join-delay-ms N                  delay after those, doubling with each failure (250)\n"
    "  --join-delay-max-ms N              longest such delay (30000)\n"
    "  --join-failure-memory-seconds N    failures are forgotten this long after the last one;\n"
    "                                     getting into a room forgives them once in as long (600)\n"
    "  --max-remembered-addresses N       addresses with no open socket whose failures and pace\n"
    "                                     are remembered; the oldest go first (65536)\n"
    "TURN servers you run (coturn with use-auth-secret): each member gets, on welcome,\n"
    "credentials of its own that the TURN server checks with the same shared secret:\n"
    "  --turn-url URL                     a turn: or turns: URL, given once per URL (none)\n"
    "  --turn-secret-file PATH            the shared secret, read from a file (none)\n"
    "  --turn-secret SECRET               the same on the command line, where other users of\n"
    "                                     the machine may see it; also read from the\n"
    "                                     environment variable ROAMLET_TURN_SECRET\n"
    "  --turn-ttl-seconds N               how long credentials last, 60 to 604800 (86400)\n"
    "Relays sharing rooms (members of one room may be on different relay processes):\n"
    "  --nats URL                         a NATS server of the cluster to join (nats://HOST:PORT),\n"
    "                                     tried in the order given,\n"
    "                                     once per server; none: this relay works alone\n"
    "  --nats-replicas N                  copies of each room's access record kept by JetStream\n"
    "                                     (the number of --nats servers, at most 3)\n"
    "A full room, the room or connection limit, or an address's socket limit is answered with\n"
    "{\"type\":\"error\",\"message\":\"Relay full\"}; a wrong password with silence.\n";

// Accepts only text that is wholly a number of type T and at least min. from_chars reports
// overflow and refuses a sign for unsigned types, and the end check refuses trailing characters.
// For example, "80x" and "-1" both fail for uint16_t. On failure out keeps its default.
template <class T>
bool parse_number(std::string_view text, T& out, T min) {
    T v{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc{} || end != text.data() + text.size() || v < min) return false;
    out = v;
    return true;
}

// Up to a day: longer would only mean "never".
bool parse_milliseconds(std::string_view text, std::chrono::milliseconds& out) {
    unsigned ms = 0;
    // Zero fails the minimum of 1, and anything above 86 400 000, one day in milliseconds, fails
    // the explicit bound.
    if (!parse_number<unsigned>(text, ms, 1) || ms > 86'400'000u) return false;
    out = std::chrono::milliseconds(ms);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    relay::ServerOptions options;
    relay::AddressLimits& a = options.per_address;
    // Zero means no --nats-replicas was given; the default is worked out after the loop, once the
    // number of --nats servers is known.
    int replicas = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << usage;
            return 0;
        }
        // Every option except help takes a value, so an option last on the line is reported
        // instead of argv being read past its end.
        if (i + 1 >= argc) {
            std::cerr << "missing value for " << arg << "\n" << usage;
            return 2;
        }
        // Consumes the value, so the loop's ++i moves on to the next option.
        const std::string_view value = argv[++i];
        bool ok = true;
        if (arg == "--host") {
            options.host = std::string(value);
        } else if (arg == "--trusted-proxy") {
            boost::system::error_code ec;
            options.trusted_proxy = boost::asio::ip::make_address(std::string(value), ec);
            ok = !ec;
        } else if (arg == "--port") {
            // A minimum of 0 lets the port be 0, which asks the system for any free port; values
            // above 65535 overflow uint16_t and fail.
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
            // If parsing fails, idle_timeout is still assigned zero here, but the process then
            // exits with status 2 below, so that value is never used.
            unsigned seconds = 0;
            ok = parse_number<unsigned>(value, seconds, 1);
            options.idle_timeout = std::chrono::seconds(seconds);
        } else if (arg == "--max-refusing-sockets") {
            ok = parse_number<std::size_t>(value, options.max_refusing, 0);
        } else if (arg == "--max-sockets-per-address") {
            ok = parse_number<std::size_t>(value, a.max_sockets, 1);
        } else if (arg == "--max-frame-bytes-per-address") {
            ok = parse_number<std::size_t>(value, a.max_frame_bytes, 1);
        } else if (arg == "--joins-per-second") {
            ok = parse_number<unsigned>(value, a.joins_per_second, 1);
        } else if (arg == "--join-failures-free") {
            ok = parse_number<unsigned>(value, a.join_failures_free, 0);
        } else if (arg == "--join-delay-ms") {
            ok = parse_milliseconds(value, a.join_delay);
        } else if (arg == "--join-delay-max-ms") {
            ok = parse_milliseconds(value, a.join_delay_max);
        } else if (arg == "--join-failure-memory-seconds") {
            unsigned seconds = 0;
            ok = parse_number<unsigned>(value, seconds, 1);
            a.join_failure_memory = std::chrono::seconds(seconds);
        } else if (arg == "--turn-url") {
            // A URL beyond relay::max_turn_urls is refused in the same way as a malformed one.
            ok = relay::valid_turn_url(value) && options.turn.urls.size() < relay::max_turn_urls;
            if (ok) options.turn.urls.emplace_back(value);
        } else if (arg == "--turn-secret") {
            ok = !value.empty() && value.size() <= relay::max_turn_secret_bytes;
            if (ok) options.turn.secret = relay::Secret(value);
            // Out of the process's command line, which others can read for as long as it runs.
            explicit_bzero(argv[i], value.size());
            // The shared check at the end of the loop echoes the value, so a bad secret is
            // reported here instead and the process stops at once.
            if (!ok) {
                std::cerr << "bad value for " << arg << "\n";  // never the secret itself
                return 2;
            }
        } else if (arg == "--turn-secret-file") {
            std::string error;
            // read_secret_file signals failure with an empty secret and puts the reason into
            // error.
            options.turn.secret = relay::read_secret_file(std::string(value), error);
            if (options.turn.secret.empty()) {
                std::cerr << error << "\n";
                return 2;
            }
        } else if (arg == "--turn-ttl-seconds") {
            unsigned seconds = 0;
            // The TTL must lie between relay::min_turn_ttl and relay::max_turn_ttl, both taken in
            // seconds; a failed parse leaves seconds at 0, and the exit below stops that from
            // being used.
            ok = parse_number<unsigned>(value, seconds, relay::min_turn_ttl.count()) && seconds <= relay::max_turn_ttl.count();
            options.turn.ttl = std::chrono::seconds(seconds);
        } else if (arg == "--nats") {
            // The URL is stored before its scheme is checked; a bad scheme still ends the process
            // below, so it never reaches the server.
            options.nats_urls.emplace_back(value);
            ok = value.starts_with("nats://") || value.starts_with("tls://");
        } else if (arg == "--nats-replicas") {
            // Replica counts from 1 to 5 are accepted here.
            ok = parse_number<int>(value, replicas, 1) && replicas <= 5;
        } else if (arg == "--max-remembered-addresses") {
            // A minimum of 0 is allowed for the number of remembered addresses.
            ok = parse_number<std::size_t>(value, a.max_remembered, 0);
        } else {
            std::cerr << "unknown option " << arg << "\n" << usage;
            return 2;
        }
        // This is the common exit for every option that set ok to false: status 2, with the
        // offending value echoed.
        if (!ok) {
            std::cerr << "bad value for " << arg << ": " << value << "\n";
            return 2;
        }
    }

    // Otherwise the longest message could never be read from a client's address.
    if (a.max_frame_bytes < options.max_message_bytes) {
        std::cerr << "--max-frame-bytes-per-address must be at least --max-message-bytes ("
                  << options.max_message_bytes << ")\n";
        return 2;
    }
    // A cap below the base delay is raised to it, so the doubling delay never starts above its own
    // maximum; e.g. --join-delay-ms 500 with --join-delay-max-ms 100 gives 500 for both.
    if (a.join_delay_max < a.join_delay) a.join_delay_max = a.join_delay;
    // Without --nats-replicas, the count is the number of --nats servers clamped to 1..3; e.g. two
    // URLs give 2, five give 3 and none gives 1.
    options.nats_replicas = replicas > 0 ? replicas : std::min<int>(3, std::max<int>(1, static_cast<int>(options.nats_urls.size())));

    // The environment is read only when neither --turn-secret nor --turn-secret-file supplied a
    // secret, so the command line takes precedence.
    if (const char* env = std::getenv("ROAMLET_TURN_SECRET"); env && options.turn.secret.empty()) {
        const std::string_view value = env;
        if (value.empty() || value.size() > relay::max_turn_secret_bytes) {
            std::cerr << "bad value for ROAMLET_TURN_SECRET\n";
            return 2;
        }
        options.turn.secret = relay::Secret(value);
    }
    unsetenv("ROAMLET_TURN_SECRET");  // not handed on to anything this process starts
    // Half a configuration would hand out nothing, or credentials no server checks.
    if (options.turn.urls.empty() != options.turn.secret.empty()) {
        std::cerr << "--turn-url and a TURN secret (--turn-secret-file, --turn-secret or ROAMLET_TURN_SECRET) go together\n";
        return 2;
    }

    // A peer that vanishes mid-write must not kill the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Every socket is a descriptor: allow as many as the system lets this process have.
    if (rlimit lim{}; getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        // Only the soft limit is raised, up to the hard one; if setrlimit fails, the process runs
        // on with the old limit.
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }

    try {
        // A concurrency hint of 1 tells Asio that a single thread, the one calling io.run() below,
        // runs this context.
        boost::asio::io_context io(1);
        // The options move into the server (the TURN secret then has one owner, which wipes it).
        const std::size_t nats_servers = options.nats_urls.size();
        // nats_servers is read on the line above because options is moved from here on.
        relay::Server server(io, std::move(options));
        server.start();

        // Asks for the endpoint actually bound, so --port 0 shows the port the system chose; an
        // IPv6 address is bracketed as in a URL.
        const auto ep = server.local_endpoint();
        const std::string host = ep.address().is_v6() ? "[" + ep.address().to_string() + "]" : ep.address().to_string();
        std::cout << "listening on ws://" << host << ":" << ep.port() << std::endl;
        // The servers' addresses may carry credentials: only their number is told.
        if (nats_servers > 0)
            std::cout << "sharing rooms through NATS (" << nats_servers << " server" << (nats_servers == 1 ? "" : "s") << ") as "
                      << server.instance() << std::endl;

        boost::asio::signal_set signals(io, SIGINT, SIGTERM);
        // A nonzero error code, as when the wait is cancelled, skips the stop; io.run() returns
        // once the context has no work left.
        signals.async_wait([&](const boost::system::error_code& ec, int) {
            if (!ec) server.stop();
        });
        io.run();
    } catch (const std::exception& e) {
        // Any exception thrown while building or running the server ends the process with status
        // 1, apart from the status 2 used for bad arguments.
        std::cerr << "roamlet-relay: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
