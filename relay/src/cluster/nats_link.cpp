#include "cluster/nats_link.hpp"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include <nats/nats.h>

#include "cluster/access.hpp"
#include "cluster/subjects.hpp"

namespace relay::cluster {

namespace {

void check(natsStatus s, const char* what) {
    if (s != NATS_OK) throw std::runtime_error(std::string(what) + ": " + natsStatus_GetText(s));
}

constexpr int worker_threads = 4;

void wipe(std::string& s) noexcept {
    volatile char* p = s.data();
    for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
    s.clear();
}

// A password on its way to a worker thread: wiped however its job ends (run or dropped).
struct Secret {
    std::string text;
    explicit Secret(std::string_view t) : text(t) {}
    ~Secret() { wipe(text); }
};

}  // namespace

NatsLink::NatsLink(LinkOptions options, Post post, OnMessage on_message, Task on_reconnected)
    : options_(std::move(options)), post_(std::move(post)), on_message_(std::move(on_message)),
      on_reconnected_(std::move(on_reconnected)) {
    std::vector<const char*> urls;
    for (const auto& u : options_.urls) urls.push_back(u.c_str());
    check(natsOptions_Create(&opts_), "NATS options");
    check(natsOptions_SetServers(opts_, urls.data(), static_cast<int>(urls.size())), "NATS servers");
    // One delivery thread for every subscription: a subscription per room must not cost a
    // thread each, and one thread keeps the order in which messages came.
    check(natsOptions_UseGlobalMessageDelivery(opts_, true), "NATS delivery");
    // Servers are tried in the order given: a relay's own site first.
    natsOptions_SetNoRandomize(opts_, true);
    natsOptions_SetMaxReconnect(opts_, -1);
    natsOptions_SetReconnectWait(opts_, 100);
    natsOptions_SetReconnectJitter(opts_, 100, 1000);
    natsOptions_SetTimeout(opts_, 2000);
    natsOptions_SetPingInterval(opts_, 2000);
    natsOptions_SetMaxPingsOut(opts_, 2);
    natsOptions_SetReconnectedCB(opts_, &NatsLink::on_reconnect, this);
    natsOptions_SetDisconnectedCB(opts_, &NatsLink::on_disconnect, this);
    // Start even while NATS is not up yet; what is published meanwhile waits in the buffer.
    natsOptions_SetRetryOnFailedConnect(opts_, true, nullptr, nullptr);
    const natsStatus s = natsConnection_Connect(&nc_, opts_);
    if (s != NATS_OK && s != NATS_NOT_YET_CONNECTED) check(s, "NATS connect");
    jsOptions jo;
    jsOptions_Init(&jo);
    jo.Wait = 3000;
    check(natsConnection_JetStream(&js_, nc_, &jo), "JetStream");
    for (int i = 0; i < worker_threads; ++i) workers_.emplace_back([this] { work(); });
}

NatsLink::~NatsLink() { close(); }

void NatsLink::close() {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        stopping_ = true;
        jobs_.clear();
    }
    wake_.notify_all();
    for (std::thread& t : workers_) t.join();
    workers_.clear();
    alive_.reset();
    for (auto& [subject, sub] : subs_) natsSubscription_Destroy(sub);
    subs_.clear();
    if (nc_) {
        natsConnection_FlushTimeout(nc_, 1000);
        natsConnection_Close(nc_);
    }
    if (kv_) kvStore_Destroy(kv_);
    if (js_) jsCtx_Destroy(js_);
    if (nc_) natsConnection_Destroy(nc_);
    if (opts_) natsOptions_Destroy(opts_);
    kv_ = nullptr;
    js_ = nullptr;
    nc_ = nullptr;
    opts_ = nullptr;
}

void NatsLink::on_msg(natsConnection*, natsSubscription*, natsMsg* msg, void* self_ptr) {
    auto* self = static_cast<NatsLink*>(self_ptr);
    const int n = natsMsg_GetDataLength(msg);
    if (n > 0 && static_cast<std::size_t>(n) <= self->options_.max_message_bytes) {
        std::string subject(natsMsg_GetSubject(msg));
        std::string data(natsMsg_GetData(msg), static_cast<std::size_t>(n));
        std::weak_ptr<int> alive = self->alive_;
        self->post_([self, alive, subject = std::move(subject), data = std::move(data)] {
            if (alive.lock()) self->on_message_(subject, data);
        });
    }
    natsMsg_Destroy(msg);
}

void NatsLink::on_reconnect(natsConnection*, void* self_ptr) {
    auto* self = static_cast<NatsLink*>(self_ptr);
    std::weak_ptr<int> alive = self->alive_;
    self->post_([self, alive] {
        if (alive.lock()) self->on_reconnected_();
    });
}

void NatsLink::on_disconnect(natsConnection*, void*) {
    std::fputs("NATS: connection lost, reconnecting\n", stderr);  // one write: no interleaving
}

void NatsLink::publish(std::string_view subject, std::string_view data) {
    if (!nc_) return;
    const std::string s(subject);
    // Errors (a full reconnect buffer) lose the message, as NATS itself may: the cluster's
    // heartbeats and rejoins recover from lost notices.
    natsConnection_Publish(nc_, s.c_str(), data.data(), static_cast<int>(data.size()));
}

void NatsLink::subscribe(const std::string& subject) {
    if (!nc_ || subs_.count(subject)) return;
    natsSubscription* sub = nullptr;
    if (natsConnection_Subscribe(&sub, nc_, subject.c_str(), &NatsLink::on_msg, this) == NATS_OK) {
        // A room's traffic is small; a flood must not grow the pending queue without end.
        natsSubscription_SetPendingLimits(sub, 65536, 64 * 1024 * 1024);
        subs_.emplace(subject, sub);
    }
}

void NatsLink::unsubscribe(const std::string& subject) {
    auto it = subs_.find(subject);
    if (it == subs_.end()) return;
    natsSubscription_Unsubscribe(it->second);
    natsSubscription_Destroy(it->second);
    subs_.erase(it);
}

void NatsLink::enqueue(Task job) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void NatsLink::work() {
    for (;;) {
        Task job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
            if (stopping_) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job();
    }
}

bool NatsLink::ensure_bucket() {
    std::lock_guard lock(bucket_mutex_);
    if (kv_) return true;
    const std::string bucket(rooms_bucket);
    if (js_KeyValue(&kv_, js_, bucket.c_str()) == NATS_OK) return true;
    kv_ = nullptr;
    kvConfig cfg;
    kvConfig_Init(&cfg);
    cfg.Bucket = bucket.c_str();
    cfg.History = 1;
    cfg.Replicas = options_.replicas;
    cfg.MaxValueSize = 256;
    cfg.TTL = static_cast<int64_t>(options_.record_ttl.count()) * 1'000'000;  // nanoseconds
    cfg.StorageType = js_MemoryStorage;  // records are short-lived; each lives on `replicas` servers
    if (js_CreateKeyValue(&kv_, js_, &cfg) == NATS_OK) return true;
    kv_ = nullptr;
    if (js_KeyValue(&kv_, js_, bucket.c_str()) == NATS_OK) return true;  // another relay made it first
    kv_ = nullptr;
    return false;
}

void NatsLink::claim(std::string token, std::string_view password_text, std::string known_record,
                     std::function<void(Claim, std::string)> done) {
    auto secret = std::make_shared<Secret>(password_text);
    std::weak_ptr<int> alive = alive_;
    auto finish = [this, alive, done = std::move(done)](Claim c, std::string record) mutable {
        post_([alive, done = std::move(done), c, record = std::move(record)]() mutable {
            if (alive.lock()) done(c, std::move(record));
        });
    };
    enqueue([this, token = std::move(token), secret = std::move(secret), known = std::move(known_record),
             finish = std::move(finish)]() mutable {
        const std::string& password = secret->text;
        Claim outcome = Claim::failed;
        std::string record;
        if (!known.empty()) {
            outcome = access_matches(known, password) ? Claim::matched : Claim::refused;
            record = std::move(known);
        } else {
            // Create-if-absent decides between two first joins on different processes: one
            // record is made, and the other join is checked against it. While NATS is busy
            // electing a new leader (a server of the cluster has gone), it is asked again for
            // a few seconds before the join is given up.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            for (int attempt = 0; outcome == Claim::failed && std::chrono::steady_clock::now() < deadline; ++attempt) {
                if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(std::min(50 * attempt, 500)));
                if (!ensure_bucket()) continue;
                kvEntry* e = nullptr;
                const natsStatus s = kvStore_Get(&e, kv_, token.c_str());
                if (s == NATS_OK) {
                    const int n = kvEntry_ValueLen(e);
                    record.assign(static_cast<const char*>(kvEntry_Value(e)), n > 0 ? static_cast<std::size_t>(n) : 0);
                    kvEntry_Destroy(e);
                    outcome = access_matches(record, password) ? Claim::matched : Claim::refused;
                } else if (s == NATS_NOT_FOUND) {
                    record = make_access_record(password);
                    std::uint64_t rev = 0;
                    if (kvStore_Create(&rev, kv_, token.c_str(), record.data(), static_cast<int>(record.size())) == NATS_OK)
                        outcome = Claim::created;
                    // Otherwise someone created it meanwhile (or NATS failed): read it again.
                }
                {
                    std::lock_guard lock(mutex_);
                    if (stopping_) break;
                }
            }
        }
        secret.reset();
        if (outcome == Claim::failed) record.clear();
        finish(outcome, std::move(record));
    });
}

void NatsLink::refresh(std::string token, std::string record) {
    enqueue([this, token = std::move(token), record = std::move(record)] {
        std::uint64_t rev = 0;
        if (ensure_bucket()) kvStore_Put(&rev, kv_, token.c_str(), record.data(), static_cast<int>(record.size()));
    });
}

void NatsLink::forget(std::string token) {
    enqueue([this, token = std::move(token)] {
        if (ensure_bucket()) kvStore_Delete(kv_, token.c_str());
    });
}

}  // namespace relay::cluster
