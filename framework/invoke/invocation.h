#pragma once
// The answer and the arguments of one command invocation of the page.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "framework/invoke/plugin.h"

namespace velnor::fw {

// Answers an invocation exactly once; later answers are dropped. Copies share
// the answer, so the framework can still answer what the dispatch declined.
// When the last copy goes without an answer (a task that threw or forgot),
// the invocation is rejected with `unanswered` instead of being left waiting.
class Responder {
public:
    // `ok`, then the value as JSON text. Called once, from any thread.
    using TextReply = std::function<void(bool, std::string)>;

    explicit Responder(TextReply reply, std::string unanswered = "the command ended without an answer");
    void resolve(const Json& value) const;
    void reject(const Json& value) const;
    // For values whose key order matters: `json` is sent as it stands.
    void resolve_text(std::string json) const;
    bool answered() const;

    // The same answer as a plugin's Reply.
    Reply as_reply() const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

struct InvokeBody {
    Json args = Json::object();      // argument name → value
    std::optional<std::string> raw;  // set when the page sent a raw byte body
};

}  // namespace velnor::fw
