#include "server.hpp"

#include <string.h>  // explicit_bzero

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
      addresses_(options_.per_address) {}

Server::~Server() = default;

void Server::start() {
    const tcp::endpoint ep(asio::ip::make_address(options_.host), options_.port);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen(asio::socket_base::max_listen_connections);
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
    if (auto* offer = std::get_if<OfferMessage>(&*msg)) {
        out = rooms_.offer(s.id(), offer->to, std::make_shared<const std::string>(std::move(text)));
    } else {
        out = rooms_.answer(s.id(), std::make_shared<const std::string>(std::move(text)));
    }
    const bool routed = !out.empty();
    deliver(std::move(out));
    return routed ? Handled::routed : Handled::dropped;
}

Server::Handled Server::handle_join(Session& s, const JoinMessage& join, bool paced) {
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
    if (handle_join(s, *join, true) == Handled::routed) s.touch();
    join.reset();
    call_next_to_join(address);
    s.resume();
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
    deliver(rooms_.leave(s.id()));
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

}  // namespace relay
