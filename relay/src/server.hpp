// The WebSocket listener and its sessions, all on one thread's io_context.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "addresses.hpp"
#include "cluster/nats_link.hpp"
#include "rooms.hpp"
#include "turn_credentials.hpp"

namespace relay {

struct ServerOptions {
    std::string host = "127.0.0.1";  // loopback unless the operator asks for more
    std::uint16_t port = 8765;
    std::size_t max_message_bytes = 64 * 1024;       // offers are a few KB of session description
    std::size_t max_connections = 20'000;            // beyond this, new sockets are refused
    std::size_t max_refusing = 64;                   // sockets being told "Relay full" at once; beyond, closed at once
    std::size_t max_queued_bytes = 1024 * 1024;      // a socket that does not read is dropped
    std::chrono::milliseconds idle_timeout = std::chrono::minutes(10);  // without a message that reached someone
    std::chrono::seconds handshake_timeout = std::chrono::seconds(30);
    Limits rooms;
    AddressLimits per_address;
    // A TLS proxy in front of the relay: for sockets from it, the client's address is the last
    // entry of the upgrade request's X-Forwarded-For, or the proxy's own when there is none.
    std::optional<boost::asio::ip::address> trusted_proxy;
    // When set, every welcome carries TURN credentials of the member's own.
    TurnOptions turn;
    // Relay processes sharing rooms through NATS; none: this process alone.
    std::vector<std::string> nats_urls;
    int nats_replicas = 1;  // copies of each room's access record in the NATS cluster
    std::chrono::milliseconds peer_timeout{4000};  // a process unheard of this long has gone
};

class Session;
struct JoinMessage;

class Server {
public:
    Server(boost::asio::io_context& io, ServerOptions options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds and starts accepting; throws boost::system::system_error when it cannot bind.
    void start();
    // Stops accepting and ends every session; the io_context then runs out of work.
    void stop();
    boost::asio::ip::tcp::endpoint local_endpoint() const;
    // This process's id in its cluster (empty when alone).
    const std::string& instance() const { return instance_; }

private:
    friend class Session;

    enum class Handled { dropped, routed, waiting };  // routed: it reached someone (a welcome counts)

    void accept();
    void admit(boost::asio::ip::tcp::socket socket);
    // A socket from the trusted proxy has told its client's address: counts it there, or turns
    // the session into a refusal; false when it must close at once.
    bool place(Session& s);
    void sweep();
    Handled on_message(Session& s, std::string&& text);
    Handled handle_join(Session& s, const JoinMessage& join, bool paced);
    // The join a session held back while others of its address went first may go now.
    void on_join_turn(Session& s);
    // Sets the timer of the first session waiting to join from the address, if any.
    void call_next_to_join(const AddressKey& address);
    void on_closed(Session& s);
    void deliver(std::vector<Delivery>&& out);
    // With TURN configured, the welcome carries fresh credentials for the member.
    std::string welcome_text(std::string_view client_id) const;

    // With a cluster (relay/src/cluster): the room's access rule is decided with the other
    // processes before the room table takes the join; members elsewhere stand in the table.
    Handled claim_join(Session& s, const JoinMessage& join, bool paced);
    Handled finish_join(Session& s, const std::string& room, const std::string& token, cluster::Claim claim,
                        std::string record, bool paced);
    // Hands offers and answers for members elsewhere to their processes; delivers the rest.
    void route(SessionId from, bool answer, std::vector<Delivery>&& out, const std::shared_ptr<const std::string>& text);
    void announce(char kind, const std::string& room, const std::string& client_id);
    void closed_rooms();
    void on_cluster_message(std::string_view subject, std::string_view data);
    void on_reconnected();
    void beat();
    void announce_again();
    boost::asio::io_context& io_;
    ServerOptions options_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer sweep_timer_;
    boost::asio::steady_timer accept_pause_;
    RoomTable rooms_;
    AddressTable addresses_;
    std::unordered_map<SessionId, Session*> sessions_;  // sessions own themselves via async handlers
    std::size_t connections_ = 0;  // sessions admitted, each counted for its address too
    std::size_t refusing_ = 0;     // sessions being told "Relay full"
    SessionId next_id_ = 1;
    bool stopped_ = false;

    std::unique_ptr<cluster::NatsLink> link_;  // null when alone
    std::string instance_;
    boost::asio::steady_timer beat_timer_;
    // Rooms joined here whose record others made, while none of them has been heard from yet:
    // NATS delivers at most once, and a subscription takes a moment to reach every server of a
    // cluster, so the first announcement may have reached nobody. It is repeated a few times.
    struct Unanswered {
        unsigned tries = 0;
    };
    std::unordered_map<std::string, Unanswered> unanswered_;  // hashed name ->
    boost::asio::steady_timer announce_timer_;
    bool announce_timer_set_ = false;
    unsigned beats_ = 0;
    std::unordered_map<std::string, std::string> token_rooms_;  // hashed name -> room, for rooms held here
    std::unordered_map<std::string, std::string> records_;      // hashed name -> access record, same rooms
    std::unordered_map<std::string, Clock::time_point> peers_;  // other processes -> last heard from
    std::unordered_map<std::string, Clock::time_point> returned_;  // processes given up on, for a while
    // Rooms whose last member here has gone while members elsewhere remained: followed until
    // those leave too, so that whoever sees the last member go frees the room's name.
    struct Lingering {
        std::vector<std::pair<std::string, std::string>> others;  // client id, process
        Clock::time_point until;
    };
    std::unordered_map<std::string, Lingering> lingering_;  // hashed name ->
    void end_lingering(const std::string& token, bool forget);
    void forget_members(const std::string& instance, std::string_view client_id = {});
};

}  // namespace relay
