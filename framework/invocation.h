#pragma once
// The answer and the arguments of one command invocation of the page.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "framework/plugin.h"

namespace velnor::fw {

// Answers an invocation exactly once; later answers are dropped. Copies share
// the answer, so the framework can still answer what the dispatch declined.
class Responder {
public:
    // `ok`, then the value as JSON text.
    using TextReply = std::function<void(bool, std::string)>;

    explicit Responder(TextReply reply);
    void resolve(Json value) const;
    void reject(Json value) const;
    // For values whose key order matters: `json` is sent as it stands.
    void resolve_text(std::string json) const;
    bool answered() const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

struct InvokeBody {
    Json args = Json::object();      // argument name → value
    std::optional<std::string> raw;  // set when the page sent a raw byte body
};

}  // namespace velnor::fw
