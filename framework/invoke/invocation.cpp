/*
 * Gives each invocation one shared answer slot. claim's atomic exchange lets the first answer
 * through from any thread. Shared's destructor rejects with the stored unanswered text when the
 * last copy goes without an answer. Answers are sent through json_text, or through utf8_text for
 * ready-made text.
 */
#include "framework/invoke/invocation.h"

#include <atomic>

#include "framework/invoke/json_text.h"

namespace velnor::fw {

struct Responder::Shared {
    TextReply reply;
    std::string unanswered;
    std::atomic<bool> answered{false};

    bool claim() { return !answered.exchange(true); }
    ~Shared() {
        if (claim()) reply(false, json_text(Json(unanswered)));
    }
};

Responder::Responder(TextReply reply, std::string unanswered) : shared_(std::make_shared<Shared>()) {
    shared_->reply = std::move(reply);
    shared_->unanswered = std::move(unanswered);
}

void Responder::resolve(const Json& value) const {
    if (shared_->claim()) shared_->reply(true, json_text(value));
}

void Responder::reject(const Json& value) const {
    if (shared_->claim()) shared_->reply(false, json_text(value));
}

void Responder::resolve_text(std::string json) const {
    if (shared_->claim()) shared_->reply(true, utf8_text(std::move(json)));
}

bool Responder::answered() const { return shared_->answered.load(); }

Reply Responder::as_reply() const {
    // The lambda holds a copy, which keeps the shared answer alive until the Reply is called or
    // destroyed.
    return [self = *this](InvokeResult result) {
        if (result) self.resolve(*result);
        else self.reject(result.error());
    };
}

}  // namespace velnor::fw
