// The page's HTTP requests (plugin:http|fetch …). A fetch checks its URL
// against the grant's scope, starts the transfer on a task of its own and
// answers a request id at once; fetch_send answers the status and headers
// when the transfer has ended, fetch_read_body the body. Cancelling aborts a
// transfer under way or drops a body not read.
#include <cctype>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "framework/invoke/call_value.h"
#include "framework/plugins/args.h"
#include "framework/plugins/base64.h"
#include "framework/plugins/file_source.h"
#include "framework/plugins/http_transfer.h"
#include "framework/plugins/path_scope.h"
#include "framework/plugins/plugins.h"
#include "base/reason_phrase.h"
#include "framework/plugins/request_headers.h"
#include "runtime/spawn.h"

namespace velnor::fw {

namespace {

using namespace plugins;

using Outcome = std::expected<HttpResponse, std::string>;

// One request of the page from fetch to its body being read or dropped.
struct Exchange {
    // Set by a cancel and read by the transfer task without taking `mutex`.
    std::atomic<bool> cancelled{false};
    std::mutex mutex;  // guards the three below
    // Empty until the transfer ends; after that it holds either the response or the error text.
    std::optional<Outcome> outcome;
    // Replies asked for before the outcome existed, answered by the transfer task once it ends.
    std::vector<Reply> send_waiters;
    std::vector<Reply> body_waiters;
};

// True for a non-empty text made only of HTTP token characters: letters, digits and the symbols in
// `extra`.
bool is_token(std::string_view text) {
    static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
    return !text.empty() && std::ranges::all_of(text, [](unsigned char c) {
        return std::isalnum(c) || extra.find(char(c)) != std::string_view::npos;
    });
}

bool is_header_value(std::string_view text) {
    return std::ranges::none_of(text, [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// Accepts a missing or null value as no headers, or a list of [name, value] pairs, or an object.
// Once `valid` turns false, `&&` stops further calls to `add`. Forbidden headers are checked only
// after all pairs parse.
std::expected<HeaderList, std::string> headers_of(const InvokeRequest& request) {
    HeaderList headers;
    auto it = request.args.find("headers");
    if (it == request.args.end() || it->is_null()) return headers;
    auto add = [&](const Json& name, const Json& value) -> bool {
        if (!name.is_string() || !value.is_string()) return false;
        headers.emplace_back(name.get<std::string>(), value.get<std::string>());
        // `add` reports false both for a name or value that is not text and for one that fails the
        // token or line-break rules.
        return is_token(headers.back().first) && is_header_value(headers.back().second);
    };
    bool valid = it->is_array() || it->is_object();
    if (it->is_array()) {
        for (const auto& pair : *it)
            valid = valid && pair.is_array() && pair.size() == 2 && add(pair[0], pair[1]);
    } else if (it->is_object()) {
        for (const auto& [name, value] : it->items()) valid = valid && add(name, value);
    }
    if (!valid) return std::unexpected(invalid_argument(request.command, "headers", "expected [name, value] pairs of header texts"));
    for (const auto& [name, value] : headers)
        if (auto reason = forbidden_header(name, value)) return std::unexpected(invalid_argument(request.command, "headers", *reason));
    return headers;
}

// Text is taken as given, {"base64": ...} is decoded, and arrays or binary values go through
// `page_bytes`.
std::expected<std::string, std::string> bytes_of(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_object() && value.contains("base64") && value["base64"].is_string())
        return base64_decode(value["base64"].get<std::string>());
    if (value.is_array() || value.is_binary()) {
        auto bytes = page_bytes(value);
        if (!bytes) return std::unexpected("expected bytes");
        return std::string(bytes->begin(), bytes->end());
    }
    return std::unexpected("expected text, {\"base64\"} or {\"form\"}");
}

// A file part by reference names a file that the user picked in a dialog or
// dropped on the window this run; its bytes are read on the transfer's thread.
std::expected<std::filesystem::path, std::string> admitted_file(const FileScope& files, const Json& reference) {
    if (!reference.is_string()) return std::unexpected("file must be a path or a file: URI");
    const std::string text = reference.get<std::string>();
    auto path = file_reference_path(text);
    if (!path) return std::unexpected(path.error());
    std::error_code ec;
    // The canonical path is what the dialog scope stores and what the transfer later opens.
    auto canonical = std::filesystem::canonical(*path, ec);
    if (ec || !files.admits(canonical)) return std::unexpected(path_refusal(lossy_utf8(text)));
    return canonical;
}

// A part's kind is chosen by the first key present: "file", then "base64", then a text "value". A
// file part defaults to filename "blob" and type "application/octet-stream", and an empty type
// also becomes that default.
std::expected<std::vector<FormPart>, std::string> form_of(const FileScope& files, const Json& parts) {
    if (!parts.is_array()) return std::unexpected("form must be a list of parts");
    std::vector<FormPart> form;
    for (const auto& part : parts) {
        if (!part.is_object() || !part.value("name", Json()).is_string()) return std::unexpected("form part without name");
        FormPart out{part["name"].get<std::string>(), {}, {}, {}, {}};
        auto file_text = [&](const char* key, const char* fallback) -> std::expected<std::string, std::string> {
            const Json value = part.value(key, Json(fallback));
            if (!value.is_string()) return std::unexpected(fmt::format("form part `{}` must be text", key));
            return value.get<std::string>();
        };
        if (part.contains("file")) {
            auto file = admitted_file(files, part["file"]);
            if (!file) return std::unexpected(file.error());
            auto filename = file_text("filename", "blob");
            auto type = file_text("type", "application/octet-stream");
            if (!filename) return std::unexpected(filename.error());
            if (!type) return std::unexpected(type.error());
            out.file = std::move(*file);
            out.filename = std::move(*filename);
            out.type = type->empty() ? "application/octet-stream" : std::move(*type);
        } else if (part.contains("base64")) {
            auto data = bytes_of(Json{{"base64", part["base64"]}});
            if (!data) return std::unexpected(data.error());
            out.data = std::move(*data);
            auto filename = string_member(part, "filename", "blob");
            auto type = string_member(part, "type", "");
            // Reports whichever lookup failed, checking the filename first.
            if (!filename || !type) return std::unexpected("form part " + (filename ? type : filename).error());
            out.filename = std::move(*filename);
            out.type = std::move(*type);
            if (out.type->empty()) out.type = "application/octet-stream";
        } else if (part.value("value", Json()).is_string()) {
            out.data = part["value"].get<std::string>();
        } else {
            return std::unexpected("form part without value");
        }
        form.push_back(std::move(out));
    }
    return form;
}

// The command scope's patterns come first, followed by the global scope's.
Scope merged(const InvokeRequest& request) {
    Scope scope = request.command_scope;
    scope.allow.insert(scope.allow.end(), request.global_scope.allow.begin(), request.global_scope.allow.end());
    scope.deny.insert(scope.deny.end(), request.global_scope.deny.begin(), request.global_scope.deny.end());
    return scope;
}

// The method is uppercased before it is checked, so "post" is sent as "POST". The URL is checked
// against the scope last, after the headers and body have parsed.
std::expected<HttpRequest, std::string> request_of(const FileScope& files, const InvokeRequest& request) {
    auto url = string_arg(request, "url");
    if (!url) return std::unexpected(url.error());
    auto method = optional_string_arg(request, "method");
    if (!method) return std::unexpected(method.error());
    std::string verb = method->value_or("GET");
    std::ranges::transform(verb, verb.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    if (!is_token(verb)) return std::unexpected(invalid_argument(request.command, "method", "not an HTTP method"));
    if (is_forbidden_method(verb))
        return std::unexpected(invalid_argument(request.command, "method", fmt::format("{} may not be sent by the page", verb)));
    auto headers = headers_of(request);
    if (!headers) return std::unexpected(headers.error());

    HttpRequest out{verb, {}, std::move(*headers), {}, {}};
    if (auto body = request.args.find("body"); body != request.args.end() && !body->is_null()) {
        if (body->is_object() && body->contains("form")) {
            auto form = form_of(files, (*body)["form"]);
            if (!form) return std::unexpected(invalid_argument(request.command, "body", form.error()));
            out.form = std::move(*form);
        } else {
            auto bytes = bytes_of(*body);
            if (!bytes) return std::unexpected(invalid_argument(request.command, "body", bytes.error()));
            out.body = std::move(*bytes);
        }
    }
    auto scoped = admit_url(merged(request), *url);
    if (!scoped) return std::unexpected(scoped.error());
    out.url = std::move(*scoped);
    return out;
}

// Headers are answered as [name, value] pairs in the response's order; statusText is derived from
// the status code.
Json response_meta(const HttpResponse& response, std::int64_t rid) {
    Json headers = Json::array();
    for (const auto& [name, value] : response.headers) headers.push_back({name, value});
    return {{"status", response.status},
            {"statusText", std::string(base::reason_phrase(response.status))},
            {"headers", std::move(headers)},
            {"url", response.url},
            {"rid", rid}};
}

class HttpPlugin final : public Plugin {
public:
    HttpPlugin(std::shared_ptr<FileScope> files, TransferTimeouts timeouts)
        : files_(std::move(files)), timeouts_(timeouts) {}

    std::string_view name() const override { return "http"; }

    // Spaces are removed from the product name, so "Drive Tool" gives "DriveTool/" followed by the
    // host's version.
    void setup(PluginHost& host) override {
        std::string product;
        for (char c : host.product_name())
            if (c != ' ') product += c;
        user_agent_ = fmt::format("{}/{}", product, host.version());
    }

    // Every command except fetch needs an integer `rid`, which is checked before the command is
    // matched.
    void invoke(PluginHost&, InvokeRequest request, Reply reply) override {
        const std::string& command = request.command;
        if (command == "fetch") return fetch(request, std::move(reply));
        auto rid = integer_arg(request, "rid");
        if (!rid) return reply(std::unexpected(Json(rid.error())));
        if (command == "fetch_send") return send(*rid, std::move(reply));
        if (command == "fetch_read_body") return read_body(*rid, std::move(reply));
        if (command == "fetch_cancel") return cancel(*rid, std::move(reply));
        // A body the page no longer wants is not fetched to its end either.
        if (command == "fetch_cancel_body") return cancel(*rid, std::move(reply));
        reply(std::unexpected(Json(fmt::format("plugin:http|{} is not a command of this plugin", command))));
    }

private:
    // The exchange is stored under its id before the task starts and before the id is answered, so
    // a fetch_send that arrives at once finds it.
    void fetch(const InvokeRequest& request, Reply reply) {
        auto prepared = request_of(*files_, request);
        if (!prepared) return reply(std::unexpected(Json(prepared.error())));
        prepared->timeouts = timeouts_;
        auto exchange = std::make_shared<Exchange>();
        std::int64_t rid;
        {
            std::lock_guard lock(table_mutex_);
            rid = next_rid_++;
            table_[rid] = exchange;
        }
        // The task holds its own shared pointers to the exchange and the cookie jar, plus a copy
        // of the user agent taken at fetch time.
        runtime::spawn([exchange, jar = jar_, agent = user_agent_,
                        http = std::make_shared<HttpRequest>(std::move(*prepared)), rid]() mutable {
            Outcome outcome = perform_transfer(*http, *jar, agent, exchange->cancelled);
            std::vector<Reply> senders, readers;
            {
                std::lock_guard lock(exchange->mutex);
                exchange->outcome = std::move(outcome);
                // Waiters are swapped out under the lock and answered after it is released. A
                // request arriving later sees `outcome` set and is answered directly.
                senders.swap(exchange->send_waiters);
                readers.swap(exchange->body_waiters);
            }
            for (auto& waiter : senders) answer_send(*exchange, rid, waiter);
            for (auto& waiter : readers) answer_body(*exchange, waiter);
        });
        reply(Json(rid));
    }

    // `find` leaves the exchange in the table, so the status can be asked for more than once
    // before the body is read.
    void send(std::int64_t rid, Reply reply) {
        auto exchange = find(rid);
        if (!exchange) return reply(std::unexpected(Json(unknown(rid))));
        std::unique_lock lock(exchange->mutex);
        if (!exchange->outcome) return exchange->send_waiters.push_back(std::move(reply));
        lock.unlock();
        answer_send(*exchange, rid, reply);
    }

    // `take` removes the exchange, so after one body read the id is unknown to every command.
    void read_body(std::int64_t rid, Reply reply) {
        auto exchange = take(rid);
        if (!exchange) return reply(std::unexpected(Json(unknown(rid))));
        std::unique_lock lock(exchange->mutex);
        if (!exchange->outcome) return exchange->body_waiters.push_back(std::move(reply));
        lock.unlock();
        answer_body(*exchange, reply);
    }

    // An unknown or already taken id still answers null. The flag reaches a transfer under way
    // through the task's own pointer to the exchange.
    void cancel(std::int64_t rid, Reply reply) {
        if (auto exchange = take(rid)) exchange->cancelled = true;
        reply(Json());
    }

    static void answer_send(Exchange& exchange, std::int64_t rid, const Reply& reply) {
        std::unique_lock lock(exchange.mutex);
        if (!*exchange.outcome) return reply(std::unexpected(Json(exchange.outcome->error())));
        Json meta = response_meta(**exchange.outcome, rid);
        lock.unlock();
        reply(std::move(meta));
    }

    static void answer_body(Exchange& exchange, const Reply& reply) {
        std::unique_lock lock(exchange.mutex);
        if (!*exchange.outcome) return reply(std::unexpected(Json(exchange.outcome->error())));
        // The body is moved out rather than copied; it leaves the table through `take`, so only
        // one read_body call reaches it.
        std::string body = std::move((*exchange.outcome)->body);
        lock.unlock();
        reply(Json{{"base64", base64_encode(body)}});
    }

    std::shared_ptr<Exchange> find(std::int64_t rid) {
        std::lock_guard lock(table_mutex_);
        auto it = table_.find(rid);
        return it == table_.end() ? nullptr : it->second;
    }

    std::shared_ptr<Exchange> take(std::int64_t rid) {
        std::lock_guard lock(table_mutex_);
        auto node = table_.extract(rid);
        return node ? node.mapped() : nullptr;
    }

    static std::string unknown(std::int64_t rid) { return fmt::format("http: no request with id {}", rid); }

    std::shared_ptr<FileScope> files_;
    TransferTimeouts timeouts_;
    // One cookie jar is shared by every fetch of this plugin instance.
    std::shared_ptr<CookieJar> jar_ = std::make_shared<CookieJar>();
    // Used until `setup` replaces it.
    std::string user_agent_ = "VelnorDrive";
    std::mutex table_mutex_;  // guards the two below
    std::map<std::int64_t, std::shared_ptr<Exchange>> table_;
    std::int64_t next_rid_ = 1;
};

}  // namespace

PluginPtr make_http_plugin(std::shared_ptr<FileScope> files, TransferTimeouts timeouts) {
    return std::make_unique<HttpPlugin>(std::move(files), timeouts);
}
PluginPtr make_http_plugin(std::shared_ptr<FileScope> files) { return make_http_plugin(std::move(files), {}); }
PluginPtr make_http_plugin() { return make_http_plugin(run_file_scope()); }

}  // namespace velnor::fw
