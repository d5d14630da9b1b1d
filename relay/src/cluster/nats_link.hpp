// The relay's one connection to a NATS cluster (the C client, nats.c): publishing, a
// subscription per room followed, and the rooms' access records in a JetStream key-value
// bucket. nats.c calls back on its own threads; everything is handed to the server's thread
// through `post`, and the key-value calls, which block, run on a few threads of their own here
// (a join waits for a round trip to JetStream; several can be under way at once).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

struct __natsConnection;
struct __natsOptions;
struct __natsSubscription;
struct __natsMsg;
struct __jsCtx;
struct __kvStore;

namespace relay::cluster {

struct LinkOptions {
    std::vector<std::string> urls;
    int replicas = 1;                                   // copies of each access record
    std::chrono::milliseconds record_ttl{30'000};       // a record nobody refreshes goes after this
    std::size_t max_message_bytes = 128 * 1024;         // longer messages from NATS are dropped
};

enum class Claim {
    created,  // the room was free: its record is this join's
    matched,  // the room exists and the password gets in
    refused,  // the room exists and the password does not
    failed,   // NATS did not answer: the join cannot be decided
};

class NatsLink {
public:
    using Task = std::function<void()>;
    using Post = std::function<void(Task)>;
    // Called on the server's thread with each message of a subscribed subject.
    using OnMessage = std::function<void(std::string_view subject, std::string_view data)>;

    // Connects in the background (and reconnects for ever); throws std::runtime_error when the
    // options themselves are refused.
    NatsLink(LinkOptions options, Post post, OnMessage on_message, Task on_reconnected);
    ~NatsLink();
    NatsLink(const NatsLink&) = delete;
    NatsLink& operator=(const NatsLink&) = delete;

    void publish(std::string_view subject, std::string_view data);
    void subscribe(const std::string& subject);
    void unsubscribe(const std::string& subject);

    // Decides a join into the room of `token`: against `known_record` when the caller already
    // holds the room's record, or else against the bucket, creating the record when the room is
    // free. `done` runs on the server's thread with the outcome and the room's record.
    void claim(std::string token, std::string_view password, std::string known_record,
               std::function<void(Claim, std::string record)> done);
    // Keeps a held room's record from expiring (and puts it back if it went).
    void refresh(std::string token, std::string record);
    // The room has no member anywhere: its name is free again.
    void forget(std::string token);

    // Sends what is buffered and closes; nothing is called back afterwards.
    void close();

private:
    static void on_msg(__natsConnection*, __natsSubscription*, __natsMsg* msg, void* self);
    static void on_reconnect(__natsConnection*, void* self);
    static void on_disconnect(__natsConnection*, void* self);
    void enqueue(Task job);
    void work();
    bool ensure_bucket();  // on a worker thread

    LinkOptions options_;
    Post post_;
    OnMessage on_message_;
    Task on_reconnected_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // posted tasks run only while it lives
    __natsOptions* opts_ = nullptr;
    __natsConnection* nc_ = nullptr;
    __jsCtx* js_ = nullptr;
    std::mutex bucket_mutex_;
    __kvStore* kv_ = nullptr;  // set once, under bucket_mutex_; thread-safe to use
    std::unordered_map<std::string, __natsSubscription*> subs_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Task> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace relay::cluster
