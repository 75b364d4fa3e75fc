/*
 * Copies of a Responder share one Shared block that holds the reply. The atomic exchange on
 * answered lets only the first resolve, reject or resolve_text reach it, whatever the calling
 * thread, and later calls return silently.
 */
#include "framework/invocation.h"

#include <atomic>

namespace velnor::fw {

struct Responder::Shared {
    TextReply reply;
    std::atomic<bool> answered{false};
};

Responder::Responder(TextReply reply) : shared_(std::make_shared<Shared>()) { shared_->reply = std::move(reply); }

void Responder::resolve(Json value) const {
    if (!shared_->answered.exchange(true)) shared_->reply(true, value.dump());
}

void Responder::reject(Json value) const {
    if (!shared_->answered.exchange(true)) shared_->reply(false, value.dump());
}

void Responder::resolve_text(std::string json) const {
    if (!shared_->answered.exchange(true)) shared_->reply(true, std::move(json));
}

bool Responder::answered() const { return shared_->answered.load(); }

}  // namespace velnor::fw
