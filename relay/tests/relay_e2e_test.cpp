// The real program, started as a child on 127.0.0.1 with port 0, spoken to by WebSocket clients.
// Clients that stand for different addresses connect from other loopback addresses (127.0.0.2, ...).
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "turn_credentials.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using nlohmann::json;

// Starts the relay on a free loopback port with `extra` options; returns the read end of a pipe
// carrying its standard output (and its standard error with `with_errors`).
int spawn_relay(std::vector<std::string> extra, bool with_errors, pid_t& pid) {
    std::vector<std::string> args = {RELAY_BINARY, "--host", "127.0.0.1", "--port", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    if (with_errors) posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        throw std::runtime_error("spawn");
    }
    return fds[0];
}

// The relay as a child process; ends it with SIGTERM and expects a clean exit.
class RelayProcess {
public:
    explicit RelayProcess(std::vector<std::string> extra = {}) {
        const int out = spawn_relay(std::move(extra), false, pid_);
        out_ = fdopen(out, "r");
        char line[256] = {};
        if (!fgets(line, sizeof line, out_)) throw std::runtime_error("no listening line");
        const std::string text(line);
        const std::string prefix = "listening on ws://127.0.0.1:";
        if (text.rfind(prefix, 0) != 0) throw std::runtime_error("unexpected first line: " + text);
        port_ = static_cast<unsigned short>(std::stoi(text.substr(prefix.size())));
    }

    // Returns the exit status after SIGTERM, or -1 when it did not exit normally.
    int terminate() {
        if (pid_ <= 0) return -1;
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    ~RelayProcess() {
        terminate();
        if (out_) fclose(out_);
    }

    unsigned short port() const { return port_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = 0;
    FILE* out_ = nullptr;
    unsigned short port_ = 0;
};

// Runs the relay with options it must refuse: its exit status, and in `output` all it printed.
int exit_status_of(std::vector<std::string> extra, std::string& output) {
    pid_t pid = 0;
    const int out = spawn_relay(std::move(extra), true, pid);
    char chunk[512];
    for (ssize_t n; (n = read(out, chunk, sizeof chunk)) > 0;) output.append(chunk, static_cast<std::size_t>(n));
    close(out);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

using Clock = std::chrono::steady_clock;

// A plain TCP connection to the relay from the given loopback address.
void connect_from(tcp::socket& socket, unsigned short port, const std::string& from) {
    socket.open(tcp::v4());
    socket.bind(tcp::endpoint(asio::ip::make_address(from), 0));
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
}

class Client {
public:
    // `forwarded`: X-Forwarded-For lines in the upgrade request, as a proxy in front would send them.
    Client(asio::io_context& io, unsigned short port, const std::string& from = "127.0.0.1",
           std::vector<std::string> forwarded = {})
        : ws_(io) {
        connect_from(beast::get_lowest_layer(ws_), port, from);
        ws_.set_option(websocket::stream_base::decorator([forwarded](websocket::request_type& req) {
            for (const std::string& f : forwarded) req.insert("X-Forwarded-For", f);
        }));
        ws_.handshake("127.0.0.1", "/");
        ws_.read_message_max(1 << 20);
    }

    void send(const std::string& text) {
        ws_.text(true);
        ws_.write(asio::buffer(text));
    }
    void send(const json& j) { send(j.dump()); }

    std::string read_text() {
        beast::flat_buffer buf;
        ws_.read(buf);
        return beast::buffers_to_string(buf.data());
    }
    json read() { return json::parse(read_text()); }

    // The next message, which must be of the given type.
    json expect(const std::string& type) {
        json m = read();
        EXPECT_EQ(m.value("type", ""), type) << m.dump();
        return m;
    }

    // Reads until the connection ends; returns the messages that came before.
    std::vector<json> read_until_closed(beast::error_code& ec) {
        std::vector<json> seen;
        for (;;) {
            beast::flat_buffer buf;
            ws_.read(buf, ec);
            if (ec) return seen;
            seen.push_back(json::parse(beast::buffers_to_string(buf.data())));
        }
    }

    void close() { ws_.close(websocket::close_code::normal); }

    // One frame of a text message; the message ends with the frame sent with `last`.
    void send_frame(const std::string& bytes, bool last) {
        ws_.text(true);
        ws_.write_some(last, asio::buffer(bytes));
    }

    // Reads in the background: `done` turns true when a message or the end arrives.
    void read_async() {
        done_ = false;
        buffer_.clear();
        ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
            error_ = ec;
            done_ = true;
        });
    }
    bool done() const { return done_; }
    beast::error_code error() const { return error_; }
    json received() const { return json::parse(beast::buffers_to_string(buffer_.data())); }

    websocket::stream<tcp::socket>& ws() { return ws_; }

private:
    websocket::stream<tcp::socket> ws_;
    beast::flat_buffer buffer_;
    beast::error_code error_;
    bool done_ = false;
};

// Runs `io` until `ready` holds or the deadline passes; false on the deadline.
template <class Ready>
bool run_until(asio::io_context& io, Ready ready, std::chrono::seconds deadline = std::chrono::seconds(20)) {
    const auto end = Clock::now() + deadline;
    while (!ready()) {
        if (Clock::now() > end) return false;
        io.restart();
        io.run_for(std::chrono::milliseconds(20));
    }
    return true;
}

// What a client turned away is told, before the relay closes its socket.
void expect_relay_full_then_closed(Client& c) {
    EXPECT_EQ(c.read(), (json{{"type", "error"}, {"message", "Relay full"}}));
    beast::error_code ec;
    EXPECT_TRUE(c.read_until_closed(ec).empty());
    EXPECT_EQ(ec, websocket::error::closed);
    EXPECT_EQ(c.ws().reason().code, websocket::close_code::try_again_later);
}

json join(const std::string& room, const std::string& pw = "") {
    json j = {{"type", "join"}, {"room", room}};
    if (!pw.empty()) j["pw"] = pw;
    return j;
}

TEST(Relay, HostAndTwoJoinersPairThroughARoom) {
    RelayProcess relay;
    asio::io_context io;
    Client host(io, relay.port()), j1(io, relay.port()), j2(io, relay.port());

    host.send(join("a1b2c3d4-e5f", "pw"));
    const std::string h = host.expect("welcome")["clientId"];

    // The wrong password goes unanswered; the right one is welcomed.
    j1.send(join("a1b2c3d4-e5f", "nope"));
    j1.send(join("a1b2c3d4-e5f", "pw"));
    const std::string id1 = j1.expect("welcome")["clientId"];
    EXPECT_NE(id1, h);
    EXPECT_EQ(host.expect("peer_joined")["clientId"], id1);

    // The join repeated on every reconnect notice: same id, nobody told.
    j1.send(join("a1b2c3d4-e5f", "pw"));
    EXPECT_EQ(j1.expect("welcome")["clientId"], id1);

    j2.send(join("a1b2c3d4-e5f", "pw"));
    const std::string id2 = j2.expect("welcome")["clientId"];
    EXPECT_EQ(host.expect("peer_joined")["clientId"], id2);  // not a second notice about j1
    EXPECT_EQ(j1.expect("peer_joined")["clientId"], id2);

    // The offer reaches only the member it names, byte for byte.
    const std::string offer = R"({"type":"offer","code":{"type":"offer","connId":"c7","sdp":"v=0\r\n…"},"connId":"c7","to":")" +
                              id2 + R"(","extra":[1,2.50,{"k":null}]})";
    host.send(offer);
    EXPECT_EQ(j2.read_text(), offer);

    // The answer reaches the member that made the offer, byte for byte, and no other guest: j1's
    // next message is the notice below.
    const std::string answer = R"({"type":"answer","code":{"type":"answer","connId":"c7","sdp":"v=0"},"connId":"c7","from":")" +
                               id2 + R"(","display_name":"Zoë"})";
    j2.send(answer);
    EXPECT_EQ(host.read_text(), answer);

    j2.close();
    EXPECT_EQ(host.expect("peer_left")["clientId"], id2);
    EXPECT_EQ(j1.expect("peer_left")["clientId"], id2);

    host.close();
    j1.close();
    EXPECT_EQ(relay.terminate(), 0);
}

// A file in the temporary directory, removed with the object.
class TempFile {
public:
    TempFile(const std::string& name, const std::string& content)
        : path_(std::filesystem::temp_directory_path() / (name + "-" + std::to_string(getpid()))) {
        std::ofstream(path_, std::ios::binary) << content;
    }
    ~TempFile() { std::filesystem::remove(path_); }
    std::string path() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The ice_servers of a welcome: both URLs, and a credential for this member that expires `ttl`
// from now and that the TURN server, holding the same secret, computes alike.
void expect_turn_welcome(const json& welcome, const std::string& secret, std::int64_t ttl) {
    ASSERT_TRUE(welcome.contains("ice_servers")) << welcome.dump();
    const json& servers = welcome["ice_servers"];
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(servers[0]["urls"], (json{"turn:127.0.0.1:3478?transport=udp", "turn:127.0.0.1:3478?transport=tcp"}));
    const std::string username = servers[0]["username"];
    const std::string id = welcome["clientId"];
    ASSERT_TRUE(username.ends_with(":" + id)) << username;
    const std::int64_t expiry = std::stoll(username.substr(0, username.find(':')));
    EXPECT_NEAR(static_cast<double>(expiry), static_cast<double>(unix_now() + ttl), 5.0);
    EXPECT_EQ(servers[0]["credential"], relay::make_turn_credential(secret, expiry, id).credential);
}

TEST(Relay, WelcomesCarryTurnCredentialsOfTheirOwnWhenTurnIsSet) {
    const std::string secret = "coturn-shared-secret-4f2a";
    const TempFile file("turn-secret", secret + "\n");
    const std::vector<std::string> urls = {"--turn-url", "turn:127.0.0.1:3478?transport=udp",
                                           "--turn-url", "turn:127.0.0.1:3478?transport=tcp"};
    auto with = [&](std::vector<std::string> more) {
        more.insert(more.begin(), urls.begin(), urls.end());
        return more;
    };
    asio::io_context io;
    {
        RelayProcess relay(with({"--turn-secret-file", file.path(), "--turn-ttl-seconds", "600"}));
        Client host(io, relay.port()), guest(io, relay.port());
        host.send(join("turn-room"));
        const json welcome = host.expect("welcome");
        expect_turn_welcome(welcome, secret, 600);
        guest.send(join("turn-room"));
        const json guest_welcome = guest.expect("welcome");
        expect_turn_welcome(guest_welcome, secret, 600);
        EXPECT_NE(guest_welcome["ice_servers"][0]["username"], welcome["ice_servers"][0]["username"]);
        // Only welcomes carry them.
        EXPECT_EQ(host.read(), (json{{"type", "peer_joined"}, {"clientId", guest_welcome["clientId"]}}));
        EXPECT_EQ(relay.terminate(), 0);
    }
    {
        // On the command line the secret is overwritten once read: `ps` shows it no longer.
        RelayProcess relay(with({"--turn-secret", secret}));
        std::ifstream in("/proc/" + std::to_string(relay.pid()) + "/cmdline", std::ios::binary);
        const std::string cmdline{std::istreambuf_iterator<char>(in), {}};
        EXPECT_NE(cmdline.find("--turn-secret"), std::string::npos);
        EXPECT_EQ(cmdline.find(secret), std::string::npos);
        Client c(io, relay.port());
        c.send(join("turn-room"));
        expect_turn_welcome(c.expect("welcome"), secret, 86400);
    }
    {
        setenv("ROAMLET_TURN_SECRET", secret.c_str(), 1);
        RelayProcess relay(urls);
        unsetenv("ROAMLET_TURN_SECRET");
        Client c(io, relay.port());
        c.send(join("turn-room"));
        expect_turn_welcome(c.expect("welcome"), secret, 86400);
    }
    {
        // Without TURN the welcome is byte for byte what older clients know.
        RelayProcess relay;
        Client c(io, relay.port());
        c.send(join("turn-room"));
        const std::string text = c.read_text();
        EXPECT_EQ(text, R"({"type":"welcome","clientId":")" + json::parse(text)["clientId"].get<std::string>() + "\"}");
    }
}

TEST(Relay, HalfOrBadTurnSettingsAreRefusedWithoutShowingTheSecret) {
    const std::string secret = "never-printed-7c1e";
    const TempFile file("turn-secret", secret);
    const TempFile empty("turn-secret-empty", "\n");
    const std::string url = "turn:127.0.0.1:3478";
    const std::vector<std::vector<std::string>> refused = {
        {"--turn-url", url},
        {"--turn-secret-file", file.path()},
        {"--turn-secret", secret},
        {"--turn-url", "stun:127.0.0.1:3478", "--turn-secret", secret},
        {"--turn-url", "turn:a\"b", "--turn-secret-file", file.path()},
        {"--turn-url", url, "--turn-secret-file", empty.path()},
        {"--turn-url", url, "--turn-secret-file", file.path() + "-missing"},
        {"--turn-url", url, "--turn-secret", ""},
        {"--turn-url", url, "--turn-secret", secret, "--turn-ttl-seconds", "59"},
        {"--turn-url", url, "--turn-secret", secret, "--turn-ttl-seconds", "604801"},
    };
    for (const auto& args : refused) {
        std::string output;
        EXPECT_EQ(exit_status_of(args, output), 2) << args[1];
        EXPECT_EQ(output.find(secret), std::string::npos) << output;
    }
}

TEST(Relay, BadInputIsDroppedAndOnlyAnOversizedMessageEndsItsSocket) {
    RelayProcess relay{{"--max-message-bytes", "4096"}};
    asio::io_context io;
    Client a(io, relay.port()), b(io, relay.port());

    a.send(join("room"));
    const std::string ida = a.expect("welcome")["clientId"];
    b.send(join("room"));
    const std::string idb = b.expect("welcome")["clientId"];
    EXPECT_EQ(a.expect("peer_joined")["clientId"], idb);

    for (const std::string bad : {"not json", "[1,2]", R"("join")", R"({"type":"shout","to":"all"})",
                                  R"({"type":"join","room":""})", R"({"type":"join","room":42})",
                                  R"({"type":"offer","code":{},"to":"nobody!"})", R"({"type":"answer"})"})
        b.send(bad);
    // A binary frame is not a message either.
    b.ws().binary(true);
    b.ws().write(asio::buffer(std::string(R"({"type":"answer","code":{}})")));
    // Nothing above reached anyone: each side's next message is the one that follows.
    b.send(join("room"));
    EXPECT_EQ(b.expect("welcome")["clientId"], idb);
    a.send(json{{"type", "offer"}, {"code", "first"}, {"to", idb}});
    EXPECT_EQ(b.expect("offer")["code"], "first");
    b.send(json{{"type", "answer"}, {"code", "after"}});
    EXPECT_EQ(a.expect("answer")["code"], "after");

    // Over the limit: that connection ends, the room learns it, the relay serves on.
    b.send(json{{"type", "answer"}, {"code", std::string(5000, 'x')}});
    beast::error_code ec;
    EXPECT_TRUE(b.read_until_closed(ec).empty());
    EXPECT_TRUE(ec);
    EXPECT_EQ(a.expect("peer_left")["clientId"], idb);

    Client c(io, relay.port());
    c.send(join("room"));
    const std::string idc = c.expect("welcome")["clientId"];
    EXPECT_EQ(a.expect("peer_joined")["clientId"], idc);
    c.send(json{{"type", "offer"}, {"code", "o|c|x"}, {"to", ida}});
    EXPECT_EQ(a.expect("offer")["code"], "o|c|x");
    EXPECT_EQ(relay.terminate(), 0);
}

TEST(Relay, IdleSocketsAndConnectionsBeyondTheLimitAreClosed) {
    RelayProcess relay{{"--idle-seconds", "1", "--max-connections", "2"}};
    asio::io_context io;
    Client quiet(io, relay.port()), chatty(io, relay.port());
    quiet.send(join("r"));
    quiet.expect("welcome");
    chatty.send(join("s"));
    chatty.expect("welcome");

    // Both slots are taken: a third socket, from another address, is told so and closed.
    {
        Client third(io, relay.port(), "127.0.0.2");
        expect_relay_full_then_closed(third);
    }

    beast::error_code ec;
    // Talking does not keep a place when what is said reaches nobody: junk, an offer to no one,
    // an answer to no offer, every 200 ms for longer than the idle time.
    try {
        for (int i = 0; i < 12; ++i) {
            for (const std::string said : {"junk", R"({"type":"offer","code":{},"to":"nobody"})", R"({"type":"answer","code":{}})"})
                chatty.send(said);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    } catch (const std::exception&) {
        // closed under the loop: what the check below expects
    }
    // A socket that says nothing more is closed by the relay, with nothing sent before.
    EXPECT_TRUE(quiet.read_until_closed(ec).empty());
    EXPECT_EQ(ec, websocket::error::closed);
    EXPECT_EQ(quiet.ws().reason().code, websocket::close_code::going_away);

    // Closed while it talked (its close is waiting already), not a second of silence after.
    const auto talked = std::chrono::steady_clock::now();
    EXPECT_TRUE(chatty.read_until_closed(ec).empty());
    EXPECT_LT(std::chrono::steady_clock::now() - talked, std::chrono::milliseconds(500));
    EXPECT_EQ(chatty.ws().reason().code, websocket::close_code::going_away);
    EXPECT_EQ(relay.terminate(), 0);
}

// With the default limits: each room's members share an address of their own, as devices behind
// one home router would.
TEST(Relay, LoadOfTwoHundredSocketsInFiftyRooms) {
    RelayProcess relay;
    asio::io_context io;
    constexpr int rooms = 50, per_room = 4;  // a host and three joiners each
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < rooms * per_room; ++i)
        clients.push_back(std::make_unique<Client>(io, relay.port(), "127.0.1." + std::to_string(1 + i / per_room)));
    auto member = [&](int room, int k) -> Client& { return *clients[static_cast<std::size_t>(room * per_room + k)]; };
    auto room_name = [](int r) { return "room-" + std::to_string(r); };

    for (int r = 0; r < rooms; ++r) {
        member(r, 0).send(join(room_name(r), "pw" + std::to_string(r)));
        member(r, 0).expect("welcome");
    }
    // All joiners at once; messages arrive in whatever order the relay serves them.
    for (int r = 0; r < rooms; ++r)
        for (int k = 1; k < per_room; ++k) member(r, k).send(join(room_name(r), "pw" + std::to_string(r)));

    std::map<Client*, std::string> ids;
    std::map<Client*, std::vector<json>> backlog;
    auto read_type = [&](Client& c, const std::string& type) {
        auto& queue = backlog[&c];
        for (auto it = queue.begin(); it != queue.end(); ++it)
            if ((*it)["type"] == type) {
                json m = *it;
                queue.erase(it);
                return m;
            }
        for (;;) {
            json m = c.read();
            if (m["type"] == type) return m;
            queue.push_back(m);
        }
    };
    for (int r = 0; r < rooms; ++r)
        for (int k = 1; k < per_room; ++k) ids[&member(r, k)] = read_type(member(r, k), "welcome")["clientId"];

    // Each host offers to every joiner it is told of; each joiner answers its offer.
    for (int r = 0; r < rooms; ++r) {
        Client& host = member(r, 0);
        std::set<std::string> announced;
        for (int k = 1; k < per_room; ++k) {
            const std::string id = read_type(host, "peer_joined")["clientId"];
            announced.insert(id);
            host.send(json{{"type", "offer"}, {"code", {{"sdp", std::string(2000, 's')}}}, {"connId", id}, {"to", id}});
        }
        std::set<std::string> expected;
        for (int k = 1; k < per_room; ++k) expected.insert(ids[&member(r, k)]);
        EXPECT_EQ(announced, expected) << "room " << r;
    }
    for (int r = 0; r < rooms; ++r)
        for (int k = 1; k < per_room; ++k) {
            Client& j = member(r, k);
            json offer = read_type(j, "offer");
            EXPECT_EQ(offer["to"], ids[&j]);
            j.send(json{{"type", "answer"}, {"code", "a"}, {"connId", offer["connId"]}, {"from", ids[&j]}});
        }
    for (int r = 0; r < rooms; ++r) {
        std::set<std::string> answered, joiners;
        for (int k = 1; k < per_room; ++k) {
            answered.insert(read_type(member(r, 0), "answer")["from"]);
            joiners.insert(ids[&member(r, k)]);
        }
        EXPECT_EQ(answered, joiners) << "room " << r;
        // Joiners see neither one another's answers nor an offer meant for someone else: a last
        // offer, sent after every answer was forwarded, is the next thing each of them gets.
        for (int k = 1; k < per_room; ++k) {
            const std::string& id = ids[&member(r, k)];
            member(r, 0).send(json{{"type", "offer"}, {"code", "last"}, {"to", id}});
        }
        for (int k = 1; k < per_room; ++k) {
            EXPECT_EQ(read_type(member(r, k), "offer")["code"], "last") << "room " << r;
            for (const json& m : backlog[&member(r, k)]) EXPECT_NE(m["type"], "answer");
        }
    }
    EXPECT_EQ(relay.terminate(), 0);
}

TEST(Relay, SocketsBeyondAnAddressShareAreToldRelayFull) {
    RelayProcess relay{{"--max-sockets-per-address", "2", "--max-refusing-sockets", "1"}};
    asio::io_context io;
    auto a1 = std::make_unique<Client>(io, relay.port());
    Client a2(io, relay.port()), b1(io, relay.port(), "127.0.0.2");
    a1->send(join("r"));
    const std::string id1 = a1->expect("welcome")["clientId"];
    b1.send(join("r"));
    b1.expect("welcome");
    a1->expect("peer_joined");
    {
        Client a3(io, relay.port());
        expect_relay_full_then_closed(a3);
    }
    // Another address has its own share.
    Client b2(io, relay.port(), "127.0.0.2");
    b2.send(join("s"));
    b2.expect("welcome");

    // Telling costs a handshake, so few are told at once: while one refusal waits for a client that
    // never starts its handshake, the next socket over the share is closed without a word.
    tcp::socket silent(io);
    connect_from(silent, relay.port(), "127.0.0.1");
    EXPECT_ANY_THROW(Client(io, relay.port()));
    silent.close();

    // A socket that closes gives its place back.
    a1->close();
    a1.reset();
    EXPECT_EQ(b1.expect("peer_left")["clientId"], id1);  // the relay has seen it go
    Client a4(io, relay.port());
    a4.send(join("r"));
    a4.expect("welcome");
    EXPECT_EQ(relay.terminate(), 0);
}

TEST(Relay, FullRoomsAndAFullRelayAnswerRelayFull) {
    RelayProcess relay{{"--max-rooms", "1", "--max-room-members", "2"}};
    asio::io_context io;
    Client a(io, relay.port()), b(io, relay.port(), "127.0.0.2"), c(io, relay.port(), "127.0.0.3");
    const json full = {{"type", "error"}, {"message", "Relay full"}};
    a.send(join("r", "pw"));
    a.expect("welcome");
    b.send(join("r", "pw"));
    const std::string idb = b.expect("welcome")["clientId"];
    a.expect("peer_joined");

    c.send(join("r", "pw"));
    EXPECT_EQ(c.read(), full) << "the room has its members";
    c.send(join("s"));
    EXPECT_EQ(c.read(), full) << "no room can be made";
    c.send(join("r", "guess"));  // only the right password learns the room is full: silence
    b.close();
    EXPECT_EQ(a.expect("peer_left")["clientId"], idb);
    c.send(join("r", "pw"));
    const std::string idc = c.expect("welcome")["clientId"];  // nothing came between
    EXPECT_EQ(a.expect("peer_joined")["clientId"], idc);
    EXPECT_EQ(relay.terminate(), 0);
}

// Wrong passwords from one address slow down that address's joins; the right password and other
// addresses are not held up. Only lower bounds on time are checked: a loaded machine can only
// make things later.
TEST(Relay, JoinsFromAGuessingAddressAreSlowedDown) {
    RelayProcess relay{{"--join-failures-free", "1", "--join-delay-ms", "400", "--join-delay-max-ms", "5000"}};
    asio::io_context io;
    Client host(io, relay.port(), "127.0.0.2");
    host.send(join("r", "right"));
    host.expect("welcome");

    // Failures at 0, 400 and 1200 ms (delays 400, 800, 1600 after the free one): the guesser's
    // right password goes at 2800 ms, not before.
    Client guesser(io, relay.port());
    const auto start = Clock::now();
    for (const char* pw : {"wrong1", "wrong2", "wrong3"}) guesser.send(join("r", pw));
    guesser.send(join("r", "right"));
    // Someone from another address, arriving later, is let in at once.
    Client honest(io, relay.port(), "127.0.0.3");
    honest.send(join("r", "right"));
    const std::string honest_id = honest.expect("welcome")["clientId"];
    EXPECT_EQ(host.expect("peer_joined")["clientId"], honest_id);

    const std::string guesser_id = guesser.expect("welcome")["clientId"];  // the guesses got no answer
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(2400));
    EXPECT_EQ(host.expect("peer_joined")["clientId"], guesser_id);
    EXPECT_EQ(honest.expect("peer_joined")["clientId"], guesser_id);

    // Getting in let the address off: its next join goes at once, where another failure would have
    // held it back 1600 ms.
    Client next(io, relay.port());
    const auto sent = Clock::now();
    next.send(join("elsewhere"));
    next.expect("welcome");
    EXPECT_LT(Clock::now() - sent, std::chrono::milliseconds(1000));
    EXPECT_EQ(relay.terminate(), 0);
}

TEST(Relay, JoinsArePacedPerAddress) {
    RelayProcess relay{{"--joins-per-second", "4"}};
    asio::io_context io;
    std::vector<std::unique_ptr<Client>> busy;
    for (int i = 0; i < 3; ++i) busy.push_back(std::make_unique<Client>(io, relay.port()));
    Client other(io, relay.port(), "127.0.0.2");
    // Three sockets of one address, three joins each: a burst of 4, then one every 250 ms, so the
    // last goes 1.25 s after the first. Sockets wait in line while their joins are held back.
    const auto start = Clock::now();
    for (int k = 0; k < 3; ++k)
        for (int i = 0; i < 3; ++i) busy[static_cast<std::size_t>(i)]->send(join("busy-" + std::to_string(i) + "-" + std::to_string(k)));
    // Another address's burst is not queued behind them.
    for (int i = 0; i < 4; ++i) other.send(join("other-" + std::to_string(i)));
    for (int i = 0; i < 4; ++i) other.expect("welcome");
    const auto other_done = Clock::now();
    for (auto& c : busy)
        for (int k = 0; k < 3; ++k) c->expect("welcome");
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1000));
    EXPECT_LT(other_done, Clock::now());
    EXPECT_EQ(relay.terminate(), 0);
}

// Many sockets of one address each hold an unfinished message: the address is cut off at its
// share, while another address is still served and the survivors finish their messages.
TEST(Relay, UnfinishedMessagesAreCappedPerAddress) {
    constexpr std::size_t share = 256 * 1024, part = 40'000;
    RelayProcess relay{{"--max-frame-bytes-per-address", std::to_string(share)}};
    asio::io_context io;
    auto big_join = [](const std::string& room, std::size_t size) {
        std::string head = R"({"type":"join","room":")" + room + R"(","pad":")";
        return std::pair{head + std::string(size - head.size(), 'x'), std::string(R"("})")};
    };
    constexpr int sockets = 10;
    std::vector<std::unique_ptr<Client>> clients;
    std::vector<std::string> tails;
    // A socket can be cut while it is still writing its frame (a reset): that is one cut too.
    int cut_while_writing = 0;
    for (int i = 0; i < sockets; ++i) {
        auto client = std::make_unique<Client>(io, relay.port());
        auto [head, tail] = big_join("big-" + std::to_string(i), part);
        try {
            client->send_frame(head, false);
        } catch (const std::exception&) {
            ++cut_while_writing;
            continue;
        }
        clients.push_back(std::move(client));
        tails.push_back(tail);
        clients.back()->read_async();
    }
    // Each socket needs more than `part` bytes: at most share / part of them can be held.
    const int must_drop = sockets - static_cast<int>(share / part);
    auto dropped = [&] {
        return cut_while_writing + static_cast<int>(std::count_if(clients.begin(), clients.end(), [](auto& c) { return c->done(); }));
    };
    ASSERT_TRUE(run_until(io, [&] { return dropped() >= must_drop; })) << dropped() << " dropped";
    for (auto& c : clients) {
        if (c->done()) {
            EXPECT_TRUE(c->error()) << "a cut socket is told nothing";
        }
    }

    // Another address: a large message in two frames is read and served.
    {
        Client elsewhere(io, relay.port(), "127.0.0.2");
        auto [head, tail] = big_join("elsewhere", 60'000);
        elsewhere.send_frame(head, false);
        elsewhere.send_frame(tail, true);
        elsewhere.expect("welcome");
    }

    // The survivors' messages were kept whole: finishing them gets them in.
    int welcomed = 0;
    for (std::size_t i = 0; i < clients.size(); ++i) {
        if (clients[i]->done()) continue;
        try {
            clients[i]->send_frame(tails[i], true);
        } catch (const std::exception&) {
            continue;  // cut after the count above: fine, as long as the share held
        }
        auto& c = *clients[i];
        ASSERT_TRUE(run_until(io, [&] { return c.done(); }));
        if (!c.error()) {
            EXPECT_EQ(c.received().value("type", ""), "welcome");
            ++welcomed;
        }
    }
    EXPECT_GE(welcomed, 1);
    EXPECT_LE(static_cast<std::size_t>(welcomed) * part, share);

    // Finished messages give their memory back: the address can send a large one again.
    Client again(io, relay.port());
    auto [head, tail] = big_join("again", 60'000);
    again.send_frame(head, false);
    again.send_frame(tail, true);
    again.expect("welcome");
    EXPECT_EQ(relay.terminate(), 0);
}

// Behind a TLS proxy every socket comes from the proxy: the limits then count the client address
// the proxy appends to X-Forwarded-For, and only for the proxy's own sockets.
TEST(Relay, BehindATrustedProxyTheForwardedAddressIsCounted) {
    RelayProcess relay{{"--trusted-proxy", "127.0.0.1", "--max-sockets-per-address", "1"}};
    asio::io_context io;
    struct Row {
        const char* from;
        std::vector<std::string> forwarded;
        bool admitted;
    };
    const std::vector<Row> rows = {
        {"127.0.0.1", {"198.51.100.7"}, true},
        {"127.0.0.1", {"198.51.100.7"}, false},
        {"127.0.0.1", {"198.51.100.7, 203.0.113.9"}, true},      // only the last entry is the proxy's
        {"127.0.0.1", {"203.0.113.10", "198.51.100.7"}, false},  // so is the last line
        {"127.0.0.1", {}, true},                                 // none: the proxy's own address
        {"127.0.0.1", {"junk"}, false},                          // unreadable: the same
        {"127.0.0.2", {"192.0.2.50"}, true},                     // not from the proxy: its own address
        {"127.0.0.2", {"192.0.2.51"}, false},
    };
    std::vector<std::unique_ptr<Client>> open;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        auto c = std::make_unique<Client>(io, relay.port(), r.from, r.forwarded);
        if (r.admitted) {
            c->send(join("room-" + std::to_string(i)));
            EXPECT_EQ(c->read().value("type", ""), "welcome") << "row " << i;
            open.push_back(std::move(c));
        } else {
            SCOPED_TRACE("row " + std::to_string(i));
            expect_relay_full_then_closed(*c);
        }
    }
    EXPECT_EQ(relay.terminate(), 0);
}

}  // namespace
