/*
 * Takes the page's call texts on the main thread and routes them. Small calls are parsed at once
 * and large ones on a worker thread. take_part gathers a large call's parts per window and call
 * id, under a limit per call and a limit in total, then hands the whole text to take. Calls given
 * to the thread are parsed in turn and posted back to the main thread to be routed. unrouted_
 * counts them, so a small call behind them queues too rather than overtaking them.
 */
#include "framework/invoke/call_intake.h"

#include <fmt/format.h>

#include "framework/app/app_core.h"
#include "framework/invoke/call_value.h"
#include "framework/invoke/limits.h"
#include "framework/invoke/main_thread.h"

namespace velnor::fw {

namespace {

// Read at once on the main thread: well under a millisecond.
constexpr size_t kReadAtOnceBytes = 64 * 1024;

}  // namespace

struct CallIntake::Call {
    Caller caller;
    std::string text;
    Responder::TextReply reply;
};

CallIntake::CallIntake(AppCore& core) : core_(core) {}

CallIntake::~CallIntake() {
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void CallIntake::take(const Caller& caller, std::string text, Responder::TextReply reply) {
    assert_main_thread("taking a call of the page");
    if (text.size() > kMaxCallBytes) return Responder(std::move(reply)).reject(Json(oversized_call_error()));
    // For example, with nothing pending a 10 KiB call is parsed and routed here. A 100 KiB call,
    // or any call while unrouted_ is above zero, goes to the thread.
    if (unrouted_ == 0 && text.size() <= kReadAtOnceBytes) {
        auto message = parse_invocation(text);
        if (!message) return Responder(std::move(reply)).reject(Json(message.error()));
        return route_invocation(core_, caller, std::move(*message), std::move(reply));
    }
    ++unrouted_;
    {
        std::lock_guard lock(mutex_);
        waiting_.push_back(Call{caller, std::move(text), std::move(reply)});
        // The first queued call starts the thread under the lock, and the thread lives until
        // destruction.
        if (!thread_.joinable()) thread_ = std::thread([this] { read_calls(); });
    }
    wake_.notify_one();
}

void CallIntake::take_part(const Caller& caller, const std::string& id, std::string part, bool last,
                           Responder::TextReply reply) {
    assert_main_thread("taking a part of a call of the page");
    const auto key = std::pair(caller.window_label, id);
    // The first part creates an empty entry; refuse returns whatever the entry held to the
    // arriving count.
    auto it = arriving_.try_emplace(key).first;
    auto refuse = [&](std::string error) {
        arriving_bytes_ -= it->second.size();
        arriving_.erase(it);
        Responder(std::move(reply)).reject(Json(std::move(error)));
    };
    if (it->second.size() + part.size() > kMaxCallBytes) return refuse(oversized_call_error());
    if (arriving_bytes_ + part.size() > kMaxArrivingBytes)
        return refuse(fmt::format("invalid invocation: more than {} MiB of large calls are arriving at once",
                                  kMaxArrivingBytes >> 20));
    arriving_bytes_ += part.size();
    it->second += part;
    if (!last) return reply(true, "null");
    // The finished call's bytes leave the arriving count before take runs.
    std::string text = std::move(it->second);
    arriving_bytes_ -= text.size();
    arriving_.erase(it);
    take(caller, std::move(text), std::move(reply));
}

void CallIntake::drop_parts(const std::string& window_label) {
    std::erase_if(arriving_, [&](const auto& entry) {
        if (entry.first.first != window_label) return false;
        arriving_bytes_ -= entry.second.size();
        return true;
    });
}

void CallIntake::read_calls() {
    for (;;) {
        Call call;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return ending_ || !waiting_.empty(); });
            // ending_ is checked before the queue, so calls still waiting at destruction are never
            // parsed.
            if (ending_) return;
            call = std::move(waiting_.front());
            waiting_.pop_front();
        }
        auto message = parse_invocation(call.text);
        // Frees the text before posting, so only the parsed value waits in the queue.
        call.text = std::string();
        // Routed, or refused, on the main thread in the order taken.
        core_.queue.post([this, caller = std::move(call.caller), message = std::move(message),
                          reply = std::move(call.reply)]() mutable {
            --unrouted_;
            if (!message) return Responder(std::move(reply)).reject(Json(message.error()));
            route_invocation(core_, caller, std::move(*message), std::move(reply));
        });
    }
}

}  // namespace velnor::fw
