#include "server.hpp"

#include <string.h>  // explicit_bzero

#include <cstdio>
#include <cstring>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket.hpp>

#include "cluster/codec.hpp"
#include "cluster/subjects.hpp"
#include "protocol.hpp"

namespace relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// A socket reads into a buffer of this size while it waits for a message; a larger message
// doubles it piece by piece, each growth counted against its address's share.
constexpr std::size_t first_piece_bytes = 1536;

// Join messages carry room passwords: their text is overwritten once read. Every message
// passes through here, so this is the C library's fast clearing that is never optimised away.
void wipe(char* p, std::size_t n) noexcept {
    if (n > 0) explicit_bzero(p, n);
}

// One WebSocket. Owned by its pending asynchronous operations; the server keeps a plain
// pointer while it is registered (everything runs on one thread).
class Session : public std::enable_shared_from_this<Session> {
public:
    enum class Slot {
        pending,  // from the trusted proxy: counted as a connection, its address still to come
        member,   // counted as a connection and for its address
        refusal,  // only tells its client "Relay full" and closes
    };

    Session(Server& server, SessionId id, tcp::socket socket, AddressKey address, Slot slot)
        : server_(server), id_(id), address_(address), slot_(slot), ws_(std::move(socket)) {}

    SessionId id() const { return id_; }
    const AddressKey& address() const { return address_; }
    Slot slot() const { return slot_; }
    void become(Slot slot) { slot_ = slot; }
    bool open() const { return open_; }
    Clock::time_point last_activity() const { return last_activity_; }
    void touch() { last_activity_ = Clock::now(); }

    void run() {
        const auto& o = server_.options_;
        ws_.read_message_max(o.max_message_bytes);
        ws_.auto_fragment(false);  // unmasked server frames can go out straight from the queue
        websocket::stream_base::timeout t{};
        t.handshake_timeout = o.handshake_timeout;  // also bounds the closing handshake
        t.idle_timeout = websocket::stream_base::none();  // idleness is the server's sweep
        t.keep_alive_pings = false;
        ws_.set_option(t);
        if (slot_ == Slot::pending) return read_request();
        ws_.async_accept([self = shared_from_this()](beast::error_code ec) { self->on_accept(ec); });
    }

    void send(std::shared_ptr<const std::string> text) {
        if (ended_ || closing_) return;
        queued_bytes_ += text->size();
        if (queued_bytes_ > server_.options_.max_queued_bytes) {
            abort();  // a socket that does not read cannot make the relay hold its backlog
            return;
        }
        queue_.push_back(std::move(text));
        if (queue_.size() == 1) write_front();
    }

    // Ends the WebSocket politely, after what is queued has gone out.
    void close(websocket::close_code code = websocket::close_code::going_away) {
        if (ended_ || closing_) return;
        closing_ = true;
        // A session waiting for its join's turn has no read pending: the end must come from here.
        ws_.async_close(code, [self = shared_from_this()](beast::error_code) { self->abort(); });
    }

    // Drops the connection at once.
    void abort() {
        beast::error_code ec;
        beast::get_lowest_layer(ws_).close(ec);
        end();
    }

    // A join that must wait for its address's turn: reading pauses until it has gone. With no
    // read pending, and no timer until it is first in line, the session keeps itself alive.
    void hold(JoinMessage&& join) {
        held_.emplace(std::move(join));
        keep_alive_ = shared_from_this();
    }
    std::optional<JoinMessage> take_held() {
        keep_alive_.reset();  // the caller holds a reference: this is not the last
        return std::exchange(held_, std::nullopt);
    }

    void wait_turn(Clock::time_point at) {
        if (!timer_) timer_ = std::make_unique<asio::steady_timer>(ws_.get_executor());
        timer_->expires_at(at);
        timer_->async_wait([self = shared_from_this()](beast::error_code ec) {
            if (!ec && !self->ended_ && self->held_) self->server_.on_join_turn(*self);
        });
    }

    void resume() {
        if (!ended_) read();
    }

    // While the cluster decides its join, the session reads nothing and keeps itself alive.
    void pause() { keep_alive_ = shared_from_this(); }
    void unpause() { keep_alive_.reset(); }  // the caller holds a reference: this is not the last
    bool ended() const { return ended_; }

private:
    // The upgrade request is read here rather than by the WebSocket accept, to learn from it
    // whose socket this is before counting it.
    struct Request {
        beast::flat_buffer buffer;
        http::request_parser<http::empty_body> parser;
    };

    void read_request() {
        request_ = std::make_unique<Request>();
        timer_ = std::make_unique<asio::steady_timer>(ws_.get_executor());
        timer_->expires_after(server_.options_.handshake_timeout);
        timer_->async_wait([self = shared_from_this()](beast::error_code ec) {
            if (!ec && !self->ended_) self->abort();
        });
        http::async_read(beast::get_lowest_layer(ws_), request_->buffer, request_->parser,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_request(ec); });
    }

    void on_request(beast::error_code ec) {
        if (ended_) return;
        timer_->cancel();
        // A client sends nothing more before its upgrade is answered.
        if (ec || request_->buffer.size() > 0) return abort();
        const auto& request = request_->parser.get();
        std::string_view forwarded;
        // With the header given more than once, the proxy's own line is the last.
        const auto [first, last] = request.equal_range("X-Forwarded-For");
        for (auto it = first; it != last; ++it) forwarded = it->value();
        if (auto client = last_forwarded_address(forwarded)) address_ = address_key(*client);
        if (!server_.place(*this)) return abort();
        ws_.async_accept(request, [self = shared_from_this()](beast::error_code ec) { self->on_accept(ec); });
    }

    void on_accept(beast::error_code ec) {
        request_.reset();
        // A handler queued before the session was aborted still runs: it must find it ended.
        if (ec || ended_) return end();
        if (slot_ == Slot::refusal) {
            send(std::make_shared<const std::string>(error_message(relay_full)));
            return close(websocket::close_code::try_again_later);
        }
        open_ = true;
        last_activity_ = Clock::now();
        read();
    }

    void read() {
        if (used_ == capacity_ && !grow()) return abort();
        ws_.async_read_some(asio::buffer(buffer_.get() + used_, capacity_ - used_),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) { self->on_read(ec, n); });
    }

    // Makes room for the next piece of the message; false when the message is over the size
    // limit or the address's sockets already hold their share of memory.
    bool grow() {
        const std::size_t limit = server_.options_.max_message_bytes;
        const std::size_t want = capacity_ == 0 ? std::min(first_piece_bytes, limit) : std::min(limit, capacity_ * 2);
        if (want <= capacity_) return false;
        if (!server_.addresses_.add_buffered(address_, want - capacity_)) return false;
        auto bigger = std::make_unique_for_overwrite<char[]>(want);
        if (used_ > 0) {
            std::memcpy(bigger.get(), buffer_.get(), used_);
            wipe(buffer_.get(), used_);
        }
        buffer_ = std::move(bigger);
        capacity_ = want;
        return true;
    }

    // After a message: the text is gone from the buffer, which goes back to one piece.
    void reset_buffer() {
        wipe(buffer_.get(), used_);
        used_ = 0;
        const std::size_t keep = std::min(first_piece_bytes, server_.options_.max_message_bytes);
        if (capacity_ > keep) {
            server_.addresses_.remove_buffered(address_, capacity_ - keep);
            buffer_ = std::make_unique_for_overwrite<char[]>(keep);
            capacity_ = keep;
        }
    }

    void on_read(beast::error_code ec, std::size_t n) {
        // A message over the size limit fails here too: it ends this connection only.
        if (ec || ended_) return end();
        used_ += n;
        if (!ws_.is_message_done()) return read();
        const bool text = ws_.got_text() && !closing_;
        std::string message = text ? std::string(buffer_.get(), used_) : std::string();
        reset_buffer();
        if (text) {
            // Only a message that reached someone counts as activity: a socket cannot keep
            // its place by sending what goes nowhere.
            switch (server_.on_message(*this, std::move(message))) {
                case Server::Handled::waiting: return;  // reading resumes after the join's turn
                case Server::Handled::routed: touch(); break;
                case Server::Handled::dropped: break;
            }
        }
        if (!ended_) read();
    }

    void write_front() {
        ws_.text(true);
        ws_.async_write(asio::buffer(*queue_.front()),
                        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_write(ec); });
    }

    void on_write(beast::error_code ec) {
        if (ended_) return;
        if (ec) return abort();
        queued_bytes_ -= queue_.front()->size();
        queue_.pop_front();
        if (!queue_.empty()) write_front();
    }

    void end() {
        if (ended_) return;
        ended_ = true;
        queue_.clear();
        queued_bytes_ = 0;
        held_.reset();
        if (timer_) timer_->cancel();
        // Let go of itself only once whoever called this is done with it.
        if (keep_alive_) asio::post(ws_.get_executor(), [keep = std::move(keep_alive_)] {});
        // The memory itself goes with the session: a read may still be writing into it.
        if (capacity_ > 0) server_.addresses_.remove_buffered(address_, capacity_);
        server_.on_closed(*this);
    }

    Server& server_;
    SessionId id_;
    AddressKey address_;
    Slot slot_;
    websocket::stream<tcp::socket, false> ws_;  // no compression: messages are small and memory per socket matters
    std::unique_ptr<char[]> buffer_;  // the message being received
    std::size_t capacity_ = 0;
    std::size_t used_ = 0;
    std::deque<std::shared_ptr<const std::string>> queue_;
    std::size_t queued_bytes_ = 0;
    std::optional<JoinMessage> held_;
    std::unique_ptr<Request> request_;           // while the upgrade request from the trusted proxy is read
    std::unique_ptr<asio::steady_timer> timer_;  // made for the first wait: that request, or a join's turn
    std::shared_ptr<Session> keep_alive_;        // set while a join is held
    Clock::time_point last_activity_{};
    bool open_ = false;
    bool closing_ = false;
    bool ended_ = false;
};

Server::Server(asio::io_context& io, ServerOptions options)
    : io_(io),
      options_(std::move(options)),
      acceptor_(io),
      sweep_timer_(io),
      accept_pause_(io),
      rooms_(options_.rooms),
      addresses_(options_.per_address),
      beat_timer_(io),
      announce_timer_(io) {}

Server::~Server() = default;

void Server::start() {
    const tcp::endpoint ep(asio::ip::make_address(options_.host), options_.port);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen(asio::socket_base::max_listen_connections);
    if (!options_.nats_urls.empty()) {
        instance_ = cluster::new_instance_id();
        cluster::LinkOptions lo;
        lo.urls = options_.nats_urls;
        lo.replicas = options_.nats_replicas;
        lo.max_message_bytes = options_.max_message_bytes + 4096;
        link_ = std::make_unique<cluster::NatsLink>(
            std::move(lo), [this](cluster::NatsLink::Task t) { asio::post(io_, std::move(t)); },
            [this](std::string_view subject, std::string_view data) { on_cluster_message(subject, data); },
            [this] { on_reconnected(); });
        rooms_.record_closed(true);
        link_->subscribe(std::string(cluster::beat_subject));
        beat();
    }
    accept();
    sweep();
}

tcp::endpoint Server::local_endpoint() const { return acceptor_.local_endpoint(); }

void Server::stop() {
    if (stopped_) return;
    stopped_ = true;
    beast::error_code ec;
    acceptor_.close(ec);
    sweep_timer_.cancel();
    accept_pause_.cancel();
    std::vector<std::shared_ptr<Session>> all;
    all.reserve(sessions_.size());
    for (auto& [id, s] : sessions_) all.push_back(s->shared_from_this());
    for (auto& s : all) s->abort();
    if (link_) {
        // The others drop this process's members at once rather than after its silence.
        link_->publish(cluster::beat_subject, cluster::encode({cluster::Message::Kind::gone, instance_, {}, {}, {}}));
        beat_timer_.cancel();
        announce_timer_.cancel();
        link_->close();
    }
}

void Server::accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
        if (stopped_) return;
        if (!ec) admit(std::move(socket));
        if (ec && ec != asio::error::operation_aborted) {
            // Out of descriptors, most likely: the listening socket stays readable, so
            // accepting again at once would spin. Pause while sockets close.
            accept_pause_.expires_after(std::chrono::milliseconds(100));
            accept_pause_.async_wait([this](beast::error_code e) {
                if (!e && !stopped_) accept();
            });
            return;
        }
        accept();
    });
}

void Server::admit(tcp::socket socket) {
    beast::error_code ec;
    const tcp::endpoint remote = socket.remote_endpoint(ec);
    if (ec) return;  // gone already; the socket closes with this scope
    const AddressKey address = address_key(remote.address());
    // A socket from the trusted proxy is counted for its client once its request names it.
    const bool proxied = options_.trusted_proxy && remote.address() == *options_.trusted_proxy;
    const bool admitted = connections_ < options_.max_connections && (proxied || addresses_.add_socket(address));
    if (!admitted && refusing_ >= options_.max_refusing) return;  // closed with this scope
    // Past a limit, the client is told "Relay full" over WebSocket rather than finding the socket
    // closed, which it could only show as an unreachable relay. That costs a handshake, so only
    // a few refusals run at once (their handshake timeout bounds each); in a flood beyond those,
    // sockets are closed at once.
    socket.set_option(tcp::no_delay(true), ec);  // offers are latency-bound
    const SessionId id = next_id_++;
    using Slot = Session::Slot;
    const Slot slot = !admitted ? Slot::refusal : proxied ? Slot::pending : Slot::member;
    auto s = std::make_shared<Session>(*this, id, std::move(socket), address, slot);
    sessions_.emplace(id, s.get());
    ++(admitted ? connections_ : refusing_);
    s->run();
}

bool Server::place(Session& s) {
    if (addresses_.add_socket(s.address())) {
        s.become(Session::Slot::member);
        return true;
    }
    if (refusing_ >= options_.max_refusing) return false;  // still pending: its end frees the connection
    --connections_;
    ++refusing_;
    s.become(Session::Slot::refusal);
    return true;
}

void Server::sweep() {
    // Checking a few times per idle period keeps the overshoot small without a timer per socket.
    auto period = options_.idle_timeout / 8;
    if (period < std::chrono::milliseconds(50)) period = std::chrono::milliseconds(50);
    if (period > std::chrono::seconds(30)) period = std::chrono::seconds(30);
    sweep_timer_.expires_after(period);
    sweep_timer_.async_wait([this](beast::error_code ec) {
        if (ec || stopped_) return;
        const auto cutoff = Clock::now() - options_.idle_timeout;
        std::vector<Session*> idle;
        for (auto& [id, s] : sessions_)
            if (s->open() && s->last_activity() < cutoff) idle.push_back(s);
        for (Session* s : idle) s->close();
        addresses_.expire(Clock::now());
        sweep();
    });
}

Server::Handled Server::on_message(Session& s, std::string&& text) {
    auto msg = parse_client_message(text);
    if (!msg) return Handled::dropped;
    if (auto* join = std::get_if<JoinMessage>(&*msg)) {
        wipe(text.data(), text.size());
        // A join of the room the socket is in guesses nothing and is not held back.
        if (rooms_.in_room(s.id(), join->room)) return handle_join(s, *join, false);
        if (addresses_.may_join_now(s.address(), Clock::now())) return handle_join(s, *join, true);
        s.hold(std::move(*join));
        addresses_.wait_to_join(s.address(), s.id());
        if (auto next = addresses_.next_to_join(s.address()); next && next->first == s.id()) s.wait_turn(next->second);
        return Handled::waiting;
    }
    std::vector<Delivery> out;
    auto shared = std::make_shared<const std::string>(std::move(text));
    const bool answer = !std::holds_alternative<OfferMessage>(*msg);
    if (!answer) {
        out = rooms_.offer(s.id(), std::get<OfferMessage>(*msg).to, shared);
    } else {
        out = rooms_.answer(s.id(), shared);
    }
    const bool routed = !out.empty();
    if (link_) route(s.id(), answer, std::move(out), shared);
    else deliver(std::move(out));
    return routed ? Handled::routed : Handled::dropped;
}

Server::Handled Server::handle_join(Session& s, const JoinMessage& join, bool paced) {
    if (link_ && !rooms_.in_room(s.id(), join.room)) return claim_join(s, join, paced);
    JoinResult result = rooms_.join(s.id(), join.room, join.password);
    if (paced) addresses_.joined(s.address(), Clock::now(), result.outcome);
    const bool routed = !result.deliveries.empty();
    deliver(std::move(result.deliveries));
    return routed ? Handled::routed : Handled::dropped;
}

void Server::on_join_turn(Session& s) {
    const AddressKey address = s.address();
    addresses_.stop_waiting(address, s.id());
    std::optional<JoinMessage> join = s.take_held();
    const Handled handled = handle_join(s, *join, true);
    if (handled == Handled::routed) s.touch();
    join.reset();
    call_next_to_join(address);
    if (handled != Handled::waiting) s.resume();  // else it resumes once the cluster has decided
}

void Server::call_next_to_join(const AddressKey& address) {
    if (stopped_) return;
    auto next = addresses_.next_to_join(address);
    if (!next) return;
    if (auto it = sessions_.find(next->first); it != sessions_.end()) it->second->wait_turn(next->second);
}

void Server::on_closed(Session& s) {
    sessions_.erase(s.id());
    if (s.slot() == Session::Slot::refusal) {
        --refusing_;
        return;
    }
    --connections_;
    if (s.slot() == Session::Slot::pending) return;
    const bool was_next = addresses_.stop_waiting(s.address(), s.id());
    addresses_.remove_socket(s.address(), Clock::now());
    if (was_next) call_next_to_join(s.address());
    if (link_) announce('L', rooms_.room_of(s.id()), rooms_.client_id(s.id()));
    deliver(rooms_.leave(s.id()));
    if (link_) closed_rooms();
}

std::string Server::welcome_text(std::string_view client_id) const {
    if (!options_.turn.enabled()) return welcome_message(client_id);
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return welcome_message(client_id, ice_servers_json(options_.turn, client_id, now.count()));
}

void Server::deliver(std::vector<Delivery>&& out) {
    // A notice about one client to a whole room (peer_joined, peer_left) is built once.
    std::shared_ptr<const std::string> notice;
    Delivery::Kind notice_kind = Delivery::Kind::forward;
    std::string notice_id;
    for (Delivery& d : out) {
        std::shared_ptr<const std::string> text;
        if (d.kind == Delivery::Kind::forward) {
            text = std::move(d.text);
        } else if (d.kind == Delivery::Kind::error) {
            text = std::make_shared<const std::string>(error_message(d.error));
        } else {
            if (!notice || notice_kind != d.kind || notice_id != d.client_id) {
                switch (d.kind) {
                    case Delivery::Kind::welcome: notice = std::make_shared<const std::string>(welcome_text(d.client_id)); break;
                    case Delivery::Kind::peer_joined: notice = std::make_shared<const std::string>(peer_joined_message(d.client_id)); break;
                    default: notice = std::make_shared<const std::string>(peer_left_message(d.client_id)); break;
                }
                notice_kind = d.kind;
                notice_id = d.client_id;
            }
            text = notice;
        }
        // The receiver may have gone while earlier deliveries of this batch went out.
        if (auto it = sessions_.find(d.to); it != sessions_.end()) it->second->send(std::move(text));
    }
}

// ---- The cluster: relay processes sharing rooms through NATS -------------------------------

namespace {
using cluster::Claim;
using cluster::Message;
constexpr unsigned beats_per_refresh = 10;  // access records are refreshed every 10 s (they live 30)
constexpr std::size_t max_peers = 4096;     // relay processes of one cluster, and then some
}  // namespace

Server::Handled Server::claim_join(Session& s, const JoinMessage& join, bool paced) {
    std::string token = cluster::room_token(join.room);
    std::string known;
    if (auto it = records_.find(token); it != records_.end()) known = it->second;
    // The join takes its turn now; a wrong password counts when the cluster has said so.
    if (paced) addresses_.took_turn(s.address(), Clock::now());
    s.pause();
    std::weak_ptr<Session> weak = s.shared_from_this();
    const AddressKey address = s.address();
    link_->claim(token, join.password, std::move(known),
                 [this, weak, address, paced, room = join.room, token](Claim claim, std::string record) {
                     if (paced && claim == Claim::refused) addresses_.judged(address, Clock::now(), JoinOutcome::wrong_password);
                     auto session = weak.lock();
                     if (stopped_ || !session || session->ended()) {
                         // A room made for a socket that has gone is nobody's.
                         if (claim == Claim::created && !token_rooms_.count(token)) link_->forget(token);
                         return;
                     }
                     session->unpause();
                     if (finish_join(*session, room, token, claim, std::move(record), paced) == Handled::routed) session->touch();
                     session->resume();
                 });
    return Handled::waiting;
}

Server::Handled Server::finish_join(Session& s, const std::string& room, const std::string& token, Claim claim,
                                    std::string record, bool paced) {
    if (claim == Claim::refused) return Handled::dropped;  // silence, as alone
    if (claim == Claim::failed) {
        // The cluster cannot be reached: the client is told, as when this relay is full.
        deliver({{s.id(), Delivery::Kind::error, {}, nullptr, relay_full}});
        return Handled::routed;
    }
    const std::string old_room = rooms_.room_of(s.id());
    const std::string old_id = rooms_.client_id(s.id());
    // Access was decided by the cluster: the table here only places the member.
    JoinResult result = rooms_.join(s.id(), room, {});
    if (result.outcome == JoinOutcome::rejoined) {  // joined meanwhile by an earlier join of its own
        deliver(std::move(result.deliveries));
        return Handled::routed;
    }
    if (result.outcome == JoinOutcome::full) {
        if (claim == Claim::created && !token_rooms_.count(token)) link_->forget(token);
    } else {
        if (paced) addresses_.judged(s.address(), Clock::now(), claim == Claim::created ? JoinOutcome::created : JoinOutcome::joined);
        if (!old_room.empty()) announce('L', old_room, old_id);
        if (token_rooms_.emplace(token, room).second) link_->subscribe(cluster::room_subject(token));
        lingering_.erase(token);
        records_.emplace(token, std::move(record));
        announce('J', room, rooms_.client_id(s.id()));
        if (claim == Claim::matched && rooms_.remote_instances(room).empty()) {
            unanswered_.try_emplace(token);
            if (!announce_timer_set_) announce_again();
        }
        closed_rooms();
    }
    deliver(std::move(result.deliveries));
    return Handled::routed;
}

void Server::announce(char kind, const std::string& room, const std::string& client_id) {
    if (room.empty() || client_id.empty()) return;
    Message m{static_cast<Message::Kind>(kind), instance_, client_id, {}, {}};
    link_->publish(cluster::room_subject(cluster::room_token(room)), cluster::encode(m));
}

void Server::route(SessionId from, bool answer, std::vector<Delivery>&& out, const std::shared_ptr<const std::string>& text) {
    std::vector<std::string> remote_ids;
    std::string room;
    std::erase_if(out, [&](const Delivery& d) {
        if (!is_remote(d.to)) return false;
        if (const auto* r = rooms_.remote(d.to)) {
            remote_ids.push_back(r->client_id);
            room = r->room;
        }
        return true;
    });
    deliver(std::move(out));
    if (remote_ids.empty()) return;
    // One message to the room's subject: the processes of the receivers pick them out.
    Message m{answer ? Message::Kind::answer : Message::Kind::offer, instance_, rooms_.client_id(from), {}, *text};
    if (!answer) remote_ids.resize(1);
    m.ids = std::move(remote_ids);
    link_->publish(cluster::room_subject(cluster::room_token(room)), cluster::encode(m));
}

void Server::closed_rooms() {
    for (RoomTable::Closed& c : rooms_.take_closed()) {
        const std::string token = cluster::room_token(c.room);
        token_rooms_.erase(token);
        records_.erase(token);
        if (c.others.empty()) {
            // The last member anywhere has gone: the name is free again, as on a relay alone.
            link_->unsubscribe(cluster::room_subject(token));
            link_->forget(token);
        } else {
            lingering_[token] = {std::move(c.others), Clock::now() + std::chrono::seconds(30)};
        }
    }
}

void Server::end_lingering(const std::string& token, bool forget) {
    lingering_.erase(token);
    if (token_rooms_.count(token)) return;  // held here again meanwhile
    link_->unsubscribe(cluster::room_subject(token));
    if (forget) link_->forget(token);
}

void Server::forget_members(const std::string& instance, std::string_view client_id) {
    std::vector<std::string> emptied;
    for (auto& [token, l] : lingering_) {
        std::erase_if(l.others, [&](const auto& o) { return o.second == instance && (client_id.empty() || o.first == client_id); });
        if (l.others.empty()) emptied.push_back(token);
    }
    for (const std::string& token : emptied) end_lingering(token, true);
}

void Server::on_cluster_message(std::string_view subject, std::string_view data) {
    if (stopped_) return;
    auto m = cluster::decode(data, options_.max_message_bytes, 2 * options_.rooms.max_members);
    if (!m || m->instance == instance_) return;
    const auto now = Clock::now();
    if (m->kind == Message::Kind::gone) {
        peers_.erase(m->instance);
        deliver(rooms_.remove_instance(m->instance));
        forget_members(m->instance);
        return;
    }
    // Anyone who can publish on NATS could make up processes: only so many are followed.
    if (auto it = peers_.find(m->instance); it != peers_.end()) it->second = now;
    else if (peers_.size() < max_peers) peers_.emplace(m->instance, now);
    else return;
    if (subject == cluster::beat_subject) return;
    const std::string token(cluster::token_of_subject(subject));
    const auto room_it = token_rooms_.find(token);
    if (room_it == token_rooms_.end()) {
        if (!lingering_.count(token)) return;  // a room no longer followed here
        // Someone new holds it now, or one of the last members left.
        if (m->kind == Message::Kind::join) end_lingering(token, false);
        if (m->kind == Message::Kind::leave) {
            auto& others = lingering_[token].others;
            std::erase_if(others, [&](const auto& o) { return o.first == m->from && o.second == m->instance; });
            if (others.empty()) end_lingering(token, true);
        }
        return;
    }
    const std::string room = room_it->second;
    // Someone else follows this room. Until now, this process's own announcements may have
    // reached nobody (a subscription is not everywhere at once).
    const bool unheard = unanswered_.erase(token) > 0;
    std::vector<Delivery> out;
    switch (m->kind) {
        case Message::Kind::join: {
            rooms_.add_remote(room, m->from, m->instance, true, out);
            if (unheard) {
                // The members here may be news to the others as newcomers: announced as such.
                for (const std::string& id : rooms_.local_ids(room)) announce('J', room, id);
                break;
            }
            // The newcomer's process learns who is here already.
            Message here{Message::Kind::here, instance_, {}, rooms_.local_ids(room), {}};
            if (!here.ids.empty()) link_->publish(subject, cluster::encode(here));
            break;
        }
        case Message::Kind::here: {
            // Members already in the room are no news, unless this process had given their
            // process up: then its members come back as they went, with a notice.
            const bool announce = returned_.count(m->instance) > 0;
            for (const std::string& id : m->ids) rooms_.add_remote(room, id, m->instance, announce, out);
            break;
        }
        case Message::Kind::leave: out = rooms_.remove_remote(room, m->from, m->instance); break;
        case Message::Kind::offer:
        case Message::Kind::answer: {
            // What reaches a client must be what a client could have sent here.
            const auto parsed = parse_client_message(m->text);
            const bool offer = m->kind == Message::Kind::offer;
            if (!parsed || (offer ? !std::holds_alternative<OfferMessage>(*parsed) : !std::holds_alternative<AnswerMessage>(*parsed)))
                return;
            if (offer && std::get<OfferMessage>(*parsed).to != m->ids[0]) return;
            auto text = std::make_shared<const std::string>(std::move(m->text));
            out = offer ? rooms_.remote_offer(room, m->instance, m->from, m->ids[0], text)
                        : rooms_.remote_answer(room, m->instance, m->from, m->ids, text);
            break;
        }
        default: break;
    }
    deliver(std::move(out));
}

void Server::on_reconnected() {
    if (stopped_) return;
    std::fputs("NATS: reconnected\n", stderr);
    // Messages may have been lost while away, and the others may have given this process up:
    // every member here is announced again (those still known are no news to anyone).
    for (const std::string& room : rooms_.room_names())
        for (const std::string& id : rooms_.local_ids(room)) announce('J', room, id);
}

void Server::announce_again() {
    announce_timer_set_ = false;
    if (stopped_ || unanswered_.empty()) return;
    // Every 0.2 s, four times; after that, nobody else holds the room.
    std::vector<std::string> done;
    for (auto& [token, u] : unanswered_) {
        if (u.tries > 0) {
            auto it = token_rooms_.find(token);
            if (it == token_rooms_.end()) {
                done.push_back(token);
                continue;
            }
            for (const std::string& id : rooms_.local_ids(it->second)) announce('J', it->second, id);
        }
        if (++u.tries > 4) done.push_back(token);
    }
    for (const std::string& token : done) unanswered_.erase(token);
    if (unanswered_.empty()) return;
    announce_timer_set_ = true;
    announce_timer_.expires_after(std::chrono::milliseconds(200));
    announce_timer_.async_wait([this](beast::error_code ec) {
        if (!ec) announce_again();
        else announce_timer_set_ = false;
    });
}

void Server::beat() {
    if (stopped_) return;
    link_->publish(cluster::beat_subject, cluster::encode({Message::Kind::beat, instance_, {}, {}, {}}));
    const auto now = Clock::now();
    std::vector<std::string> gone;
    for (const auto& [inst, last] : peers_)
        if (now - last > options_.peer_timeout) gone.push_back(inst);
    for (const std::string& inst : gone) {
        std::fprintf(stderr, "cluster: relay %s is silent; its members leave\n", inst.c_str());
        peers_.erase(inst);
        if (returned_.size() < max_peers) returned_[inst] = now;
        deliver(rooms_.remove_instance(inst));
        forget_members(inst);
    }
    std::vector<std::string> overdue;
    for (const auto& [token, l] : lingering_)
        if (l.until < now) overdue.push_back(token);
    for (const std::string& token : overdue) end_lingering(token, false);  // its record expires unrefreshed
    std::erase_if(returned_, [&](const auto& r) { return now - r.second > std::chrono::minutes(2); });
    if (++beats_ % beats_per_refresh == 0) {
        // One process keeps each record alive: of those holding the room, the lowest id.
        for (const auto& [token, room] : token_rooms_) {
            bool lowest = true;
            for (const std::string& inst : rooms_.remote_instances(room)) lowest = lowest && instance_ < inst;
            if (lowest)
                if (auto it = records_.find(token); it != records_.end()) link_->refresh(token, it->second);
        }
    }
    beat_timer_.expires_after(std::chrono::seconds(1));
    beat_timer_.async_wait([this](beast::error_code ec) {
        if (!ec) beat();
    });
}

}  // namespace relay
