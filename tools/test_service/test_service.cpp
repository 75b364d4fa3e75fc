// The test service: its state (account, sessions, items, share links), its
// routes, the request log and the fault list.
// Map: JSON and cookie helpers · TestService::Impl (the state, the routes of
// the auth, drive and share API, faults applied before a route answers, the
// read pauses) · start and stop · the queries and changes tests make.
#include "tools/test_service/test_service.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "tools/test_service/received_request.h"
#include "tools/test_service/tapped_server.h"

namespace velnor::test_service {

using json = nlohmann::ordered_json;
using httplib::Request;
using httplib::Response;

namespace {

constexpr const char* json_type = "application/json; charset=utf-8";

// The replace handler swaps invalid UTF-8, such as a malformed file name, for a replacement
// character instead of throwing during dump.
void send_json(Response& res, int status, const json& value) {
    res.status = status;
    res.set_content(value.dump(-1, ' ', false, json::error_handler_t::replace), json_type);
}

void send_error(Response& res, int status, const std::string& message) {
    send_json(res, status, json{{"error", message}});
}

// Scans "; "-separated pairs after trimming leading spaces. Given "a=1; velnor_token=abc" and the
// name velnor_token, it returns "abc". A longer name that merely starts with the wanted one does
// not match, because '=' must come right after the name. The first match wins.
std::optional<std::string> cookie_value(const std::string& cookies, std::string_view name) {
    std::size_t pos = 0;
    while (pos < cookies.size()) {
        auto end = cookies.find(';', pos);
        if (end == std::string::npos) end = cookies.size();
        auto pair = std::string_view(cookies).substr(pos, end - pos);
        while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
        if (pair.size() > name.size() && pair.substr(0, name.size()) == name && pair[name.size()] == '=')
            return std::string(pair.substr(name.size() + 1));
        pos = end + 1;
    }
    return std::nullopt;
}

}  // namespace

// State sits behind three separate mutexes: state_mutex for items, history, shares and tokens;
// log_mutex for the request log; fault_mutex for queued faults. On the request path, intake takes
// fault_mutex and then log_mutex one after the other, and the route then takes state_mutex.
struct TestService::Impl {
    struct Stored {
        Item item;
        // 24 random hex digits. The content route compares the sig query parameter against this
        // value.
        std::string signature;  // guards the item's download address
    };

    // account_token exists from construction, so tests can call the signed-in routes without
    // logging in first.
    explicit Impl(Options opts) : options(std::move(opts)), random(std::random_device{}()) {
        account_token = random_hex(32);
        tokens.insert(account_token);
    }

    Options options;
    TappedServer server;
    std::thread thread;
    int port = 0;

    mutable std::mutex state_mutex;
    std::vector<Stored> items;
    // Every file version ever stored, appended by add and new_version. Entries stay even after the
    // item is deleted or removed.
    std::vector<StoredContent> history;
    std::map<std::string, std::string> shares;  // code → uid
    std::set<std::string> tokens;
    std::string account_token;
    // Numbers generated uids: the first generated uid is "itm1_" followed by 8 hex digits.
    std::uint64_t next_uid = 1;
    std::int64_t last_stamp_ms = 0;
    std::mt19937_64 random;

    mutable std::mutex log_mutex;
    mutable std::condition_variable log_changed;
    std::vector<ReceivedRequest> log;

    std::mutex fault_mutex;
    // Faults are matched in insertion order. Each one carries the number of matching requests it
    // still applies to.
    std::deque<Fault> faults;

    // --- state helpers; the callers hold state_mutex -------------------------

    std::string random_hex(int digits) {
        static constexpr char hex[] = "0123456789abcdef";
        std::string text;
        // Each digit comes from one draw of the 64-bit generator, reduced modulo 16.
        for (int i = 0; i < digits; ++i) text += hex[random() % 16];
        return text;
    }

    // Strictly increasing, so every change gives a new updatedAt.
    std::string stamp() {
        auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
        // Two calls within the same millisecond still get distinct stamps: if the last stamp was
        // 1000 and now is 1000, the new stamp is 1001. A clock that steps backwards also keeps the
        // stamps rising.
        last_stamp_ms = std::max(now, last_stamp_ms + 1);
        std::time_t seconds = last_stamp_ms / 1000;
        std::tm utc{};
        gmtime_r(&seconds, &utc);
        char text[96];
        // The format is UTC to the millisecond. The fraction is the remainder modulo 1000, so 1234
        // ms gives second 1 and ".234".
        std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                      utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                      static_cast<int>(last_stamp_ms % 1000));
        return text;
    }

    // Also returns items marked deleted; find_live filters those out.
    Stored* find(const std::string& uid) {
        for (auto& stored : items)
            if (stored.item.uid == uid) return &stored;
        return nullptr;
    }

    Stored* find_live(const std::string& uid) {
        auto* stored = find(uid);
        return stored && !stored->item.is_deleted ? stored : nullptr;
    }

    bool is_live_folder(const std::string& uid) {
        // An empty uid names the root, which always counts as a live folder.
        if (uid.empty()) return true;
        auto* stored = find_live(uid);
        return stored && stored->item.type == ItemType::folder;
    }

    // Type is part of the match, so a file and a folder with the same name can live in one parent.
    Stored* find_by_name(const std::string& parent, const std::string& name, ItemType type) {
        for (auto& stored : items)
            if (!stored.item.is_deleted && stored.item.parent_uid == parent &&
                stored.item.name == name && stored.item.type == type)
                return &stored;
        return nullptr;
    }

    Stored& add(const std::string& parent, const std::string& name, ItemType type,
                std::string content, std::string mime_type, std::string uid) {
        // Only an empty uid gets a generated one. A uid passed by the caller is kept exactly as
        // given.
        if (uid.empty()) uid = "itm" + std::to_string(next_uid++) + "_" + random_hex(8);
        Stored stored;
        stored.item.uid = std::move(uid);
        stored.item.name = name;
        stored.item.type = type;
        stored.item.parent_uid = parent;
        stored.item.content = std::move(content);
        stored.item.mime_type = std::move(mime_type);
        stored.item.updated_at = stamp();
        stored.signature = random_hex(24);
        items.push_back(std::move(stored));
        // Only files enter history, because a folder has no content versions.
        if (type == ItemType::file) remember(items.back().item);
        // The reference points into items and stays valid only until the vector next grows.
        return items.back();
    }

    // Each new content raises version by one and gives a fresh updatedAt. The previous content
    // survives only in history.
    void new_version(Stored& stored, std::string content) {
        stored.item.content = std::move(content);
        stored.item.version += 1;
        stored.item.updated_at = stamp();
        remember(stored.item);
    }

    void remember(const Item& item) {
        history.push_back({item.uid, item.parent_uid, item.name, item.version, item.content});
    }

    std::string base_url() const { return "http://" + options.host + ":" + std::to_string(port); }

    // Builds the wire form of an item. size is sent as a decimal string, parentId is null at the
    // root, and mimeType is null for folders. A folder also gets _count.children, which counts
    // only its live direct children. Only detail asks for downloadUrl.
    json item_json(const Stored& stored, bool with_download) {
        const Item& item = stored.item;
        bool folder = item.type == ItemType::folder;
        json value = {
            {"uid", item.uid},
            {"name", item.name},
            {"type", folder ? "folder" : "file"},
            {"mimeType", folder ? json(nullptr) : json(item.mime_type)},
            {"size", std::to_string(item.content.size())},
            {"version", item.version},
            {"updatedAt", item.updated_at},
            {"parentId", item.parent_uid.empty() ? json(nullptr) : json(item.parent_uid)},
            {"isFavorite", item.is_favorite},
        };
        if (folder) {
            auto children = std::count_if(items.begin(), items.end(), [&](const Stored& s) {
                return !s.item.is_deleted && s.item.parent_uid == item.uid;
            });
            value["_count"] = {{"children", children}};
        }
        if (with_download) {
            value["downloadUrl"] = folder ? json(nullptr)
                                          : json(base_url() + "/content/" + item.uid +
                                                 "?sig=" + stored.signature);
        }
        return value;
    }

    // Walks parent links from uid up to the root, inserting each step at the front so the chain
    // reads root first. Deleted ancestors still appear because find is used. An unknown uid ends
    // the walk, and an empty uid gives an empty array.
    json breadcrumb(std::string uid) {
        json chain = json::array();
        while (!uid.empty()) {
            auto* stored = find(uid);
            if (!stored) break;
            chain.insert(chain.begin(), json{{"uid", stored->item.uid}, {"name", stored->item.name}});
            uid = stored->item.parent_uid;
        }
        return chain;
    }

    json storage() {
        std::uint64_t used = 0;
        for (const auto& stored : items)
            if (!stored.item.is_deleted) used += stored.item.content.size();
        // A limit of 0 reports 0 percent instead of dividing by zero. With 50 bytes used of a
        // 200-byte limit, the result is 25.
        double percentage = options.storage_limit ? 100.0 * static_cast<double>(used) /
                                                        static_cast<double>(options.storage_limit)
                                                  : 0.0;
        return {{"used", used}, {"limit", options.storage_limit}, {"percentage", percentage}};
    }

    // --- request plumbing ------------------------------------------------------

    void record(ReceivedRequest request) {
        {
            std::lock_guard lock(log_mutex);
            log.push_back(std::move(request));
        }
        log_changed.notify_all();
    }

    // Uses the first fault whose method fits (an empty method matches any) and whose path prefix
    // fits. Its count drops by one and it is erased at zero, so a fault with count 3 applies to
    // three matching requests. A copy is returned so the caller can apply it after the lock is
    // released.
    std::optional<Fault> take_fault(const ReceivedRequest& request) {
        std::lock_guard lock(fault_mutex);
        for (auto it = faults.begin(); it != faults.end(); ++it) {
            if (!it->method.empty() && it->method != request.method) continue;
            if (!request.path.starts_with(it->path_prefix)) continue;
            Fault fault = *it;
            if (--it->count <= 0) faults.erase(it);
            return fault;
        }
        return std::nullopt;
    }

    // Logs the request, then applies a fault; true when the fault answered it.
    // A fault that stalls the answer is handed back in `stall` for `serve` to
    // apply once the answer is made.
    bool intake(Response& res, std::optional<Fault>& stall) {
        // Every request is logged here, whether faulted or not. Requests later refused as
        // unauthorized are logged too, because intake runs before the route's own checks.
        auto request = parse_received_request(TappedServer::current_raw_request());
        auto fault = take_fault(request);
        record(std::move(request));
        if (!fault) return false;
        // The delay comes before any other effect. A fault that only delays (status 0, no drop, no
        // stall) leaves the route to answer normally.
        if (fault->delay.count() > 0) std::this_thread::sleep_for(fault->delay);
        if (fault->drop_connection) {
            TappedServer::drop_current_connection();
            // This status never reaches the client: the dropped stream refuses writes, so the
            // client sees the connection close with no answer.
            res.status = 500;
            return true;
        }
        if (fault->stall.count() > 0) stall = fault;
        // A fault with status 0 does not answer itself. Any stall it carries then applies to the
        // route's own answer.
        if (fault->status == 0) return false;
        res.status = fault->status;
        for (const auto& header : fault->headers) res.set_header(header.name, header.value);
        if (!fault->truncate_body) {
            res.set_content(fault->body, fault->content_type);
            return true;
        }
        // A truncated answer already ends short, so no stall is applied on top of it.
        stall.reset();
        // For a 10-byte fault body, 21 bytes are announced and 10 are written before the provider
        // returns false.
        res.set_content_provider(
            2 * fault->body.size() + 1, fault->content_type,
            [body = fault->body](std::size_t, std::size_t, httplib::DataSink& sink) {
                sink.write(body.data(), body.size());
                return false;  // the connection ends short of the announced length
            });
        return true;
    }

    // Sends the answer's head and first half of its body, waits, then the rest or nothing.
    static void stall_answer(Response& res, const Fault& fault) {
        // The body is moved out so it can be sent again through a content provider in two parts.
        std::string body = std::move(res.body);
        res.body.clear();
        // When there is no body, the whole stall happens before the head is sent. The connection
        // can then be dropped, so nothing at all reaches the client.
        if (body.empty()) {
            std::this_thread::sleep_for(fault.stall);
            if (fault.cut_after_stall) TappedServer::drop_current_connection();
            return;
        }
        const std::string type = res.get_header_value("Content-Type");
        // set_content_provider sets Content-Type again from type, so the old header is removed to
        // leave only one.
        res.headers.erase("Content-Type");
        const std::size_t length = body.size();
        res.set_content_provider(
            length, type,
            [body = std::move(body), stall = fault.stall, cut = fault.cut_after_stall](
                std::size_t offset, std::size_t, httplib::DataSink& sink) {
                // The call at offset 0 sends the first half. The next call starts at half, sleeps,
                // then sends the rest or returns false to cut the answer. A 9-byte body goes out
                // as 4 bytes, the stall, then 5 bytes. A 1-byte body has half 0, so it stalls
                // before any byte is sent.
                const std::size_t half = body.size() / 2;
                if (offset < half) return sink.write(body.data(), half);
                std::this_thread::sleep_for(stall);
                if (cut) return false;
                return sink.write(body.data() + offset, body.size() - offset);
            });
    }

    using Route = std::function<void(const Request&, Response&)>;

    // Every route is wrapped here, so logging and faults apply the same way to all of them. The
    // stall is applied after the route or the fault has filled res.
    httplib::Server::Handler serve(Route route) {
        return [this, route = std::move(route)](const Request& req, Response& res) {
            std::optional<Fault> stall;
            if (!intake(res, stall)) route(req, res);
            if (stall) stall_answer(res, *stall);
        };
    }

    // The session check runs inside serve, so unauthorized requests are still logged and can still
    // be faulted.
    httplib::Server::Handler serve_signed_in(Route route) {
        return serve([this, route = std::move(route)](const Request& req, Response& res) {
            if (!session_token(req)) return send_error(res, 401, "Non autorizzato");
            route(req, res);
        });
    }

    // The token sent as bearer or as cookie, when it belongs to a session.
    std::optional<std::string> session_token(const Request& req) {
        std::optional<std::string> token;
        auto authorization = req.get_header_value("Authorization");
        // A Bearer header takes precedence: the cookie is read only when Authorization does not
        // start with "Bearer ". An unknown bearer token is rejected even if a valid cookie was
        // also sent.
        if (authorization.starts_with("Bearer ")) token = authorization.substr(7);
        else if (auto cookie = cookie_value(req.get_header_value("Cookie"), "velnor_token")) token = cookie;
        if (!token) return std::nullopt;
        std::lock_guard lock(state_mutex);
        if (!tokens.contains(*token)) return std::nullopt;
        return token;
    }

    // --- routes ----------------------------------------------------------------

    void login(const Request& req, Response& res) {
        // With exceptions turned off, bad JSON parses to a discarded value. That value fails
        // is_object, so the request gets a 400.
        auto body = json::parse(req.body, nullptr, false);
        if (!body.is_object() || !body.contains("email") || !body.contains("password") ||
            !body["email"].is_string() || !body["password"].is_string())
            return send_error(res, 400, "Richiesta non valida");
        const Account& account = options.account;
        if (body["email"] != account.email || body["password"] != account.password)
            return send_error(res, 401, "Email o password non corretti");
        std::string token;
        {
            std::lock_guard lock(state_mutex);
            // Every login creates a new token. Earlier tokens, account_token included, stay valid.
            token = random_hex(32);
            tokens.insert(token);
        }
        res.set_header("Set-Cookie",
                       "velnor_token=" + token + "; Path=/; HttpOnly; SameSite=Lax; Max-Age=604800");
        send_json(res, 200,
                  {{"user",
                    {{"uid", account.uid},
                     {"email", account.email},
                     {"name", account.name},
                     {"role", account.role},
                     {"plan", account.plan}}}});
    }

    void logout(const Request& req, Response& res) {
        // Even with no token or an unknown one, logout answers 200 and clears the cookie.
        if (auto token = session_token(req)) {
            std::lock_guard lock(state_mutex);
            tokens.erase(*token);
        }
        res.set_header("Set-Cookie", "velnor_token=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0");
        send_json(res, 200, {{"ok", true}});
    }

    void list(const Request& req, Response& res) {
        // Without parentId, the root is listed.
        std::string parent = req.has_param("parentId") ? req.get_param_value("parentId") : "";
        std::lock_guard lock(state_mutex);
        if (!is_live_folder(parent)) return send_error(res, 404, "Cartella non trovata");
        std::vector<const Stored*> children;
        for (const auto& stored : items)
            if (!stored.item.is_deleted && stored.item.parent_uid == parent) children.push_back(&stored);
        // Folders come before files, and within each group names are in byte order. stable_sort
        // keeps the order of items for equal keys.
        std::stable_sort(children.begin(), children.end(), [](const Stored* a, const Stored* b) {
            bool a_folder = a->item.type == ItemType::folder, b_folder = b->item.type == ItemType::folder;
            if (a_folder != b_folder) return a_folder;
            return a->item.name < b->item.name;
        });
        json files = json::array();
        for (const auto* stored : children) files.push_back(item_json(*stored, false));
        send_json(res, 200, {{"files", files}, {"breadcrumb", breadcrumb(parent)}, {"storage", storage()}});
    }

    void detail(const Request& req, Response& res) {
        std::lock_guard lock(state_mutex);
        // matches[1] is the uid captured by the route's pattern.
        auto* stored = find_live(req.matches[1]);
        if (!stored) return send_error(res, 404, "File non trovato");
        send_json(res, 200, item_json(*stored, true));
    }

    void update(const Request& req, Response& res) {
        auto body = json::parse(req.body, nullptr, false);
        if (!body.is_object()) return send_error(res, 400, "Richiesta non valida");
        std::lock_guard lock(state_mutex);
        // Uses find rather than find_live, so a deleted item can still be changed, including being
        // restored with isDeleted false.
        auto* stored = find(req.matches[1]);
        if (!stored) return send_error(res, 404, "File non trovato");
        Item& item = stored->item;
        if (auto it = body.find("isDeleted"); it != body.end() && it->is_boolean()) item.is_deleted = *it;
        if (auto it = body.find("isFavorite"); it != body.end() && it->is_boolean()) item.is_favorite = *it;
        // Only a non-empty rename refreshes updatedAt. Changing the deleted or favourite flag
        // leaves both the stamp and the version as they were.
        if (auto it = body.find("name"); it != body.end() && it->is_string() && !it->empty()) {
            item.name = *it;
            item.updated_at = stamp();
        }
        send_json(res, 200, item_json(*stored, false));
    }

    void create(const Request& req, Response& res) {
        // Multipart bodies are file uploads; every other body creates a folder.
        if (req.is_multipart_form_data()) return upload(req, res);
        auto body = json::parse(req.body, nullptr, false);
        if (!body.is_object()) return send_error(res, 400, "Richiesta non valida");
        auto name = body.value("name", json()).is_string() ? body["name"].get<std::string>() : "";
        if (name.empty()) return send_error(res, 400, "Nome cartella mancante");
        auto parent_value = body.value("parentId", json());
        std::string parent = parent_value.is_string() ? parent_value.get<std::string>() : "";
        std::lock_guard lock(state_mutex);
        if (!is_live_folder(parent)) return send_error(res, 404, "Cartella non trovata");
        // Creating a folder that already exists returns it with 200 instead of 201, so repeating a
        // create adds nothing.
        if (auto* existing = find_by_name(parent, name, ItemType::folder))
            return send_json(res, 200, item_json(*existing, false));
        send_json(res, 201, item_json(add(parent, name, ItemType::folder, "", "", ""), false));
    }

    // Form encoders write these three characters of a file name as escapes.
    static std::string unescape_file_name(std::string name) {
        // Only upper-case hex escapes are matched. "a%22b" becomes a"b. After each replacement the
        // search resumes just past the restored character.
        for (auto [escape, plain] : {std::pair{"%22", '"'}, {"%0D", '\r'}, {"%0A", '\n'}}) {
            for (auto at = name.find(escape); at != std::string::npos; at = name.find(escape, at + 1))
                name.replace(at, 3, 1, plain);
        }
        return name;
    }

    void upload(const Request& req, Response& res) {
        if (!req.has_file("file")) return send_error(res, 400, "File mancante");
        auto file = req.get_file_value("file");
        file.filename = unescape_file_name(std::move(file.filename));
        if (file.filename.empty()) return send_error(res, 400, "Nome file mancante");
        // The parent uid is read from the parentId form part. Without that part, the file goes to
        // the root.
        std::string parent = req.has_file("parentId") ? req.get_file_value("parentId").content : "";
        std::string mime = file.content_type.empty() ? "application/octet-stream" : file.content_type;
        std::lock_guard lock(state_mutex);
        if (!is_live_folder(parent)) return send_error(res, 404, "Cartella non trovata");
        // A live file with the same name in the same folder gets a new version and a 200, instead
        // of a second item with a 201. Its mime type is replaced as well.
        if (auto* existing = find_by_name(parent, file.filename, ItemType::file)) {
            existing->item.mime_type = mime;
            new_version(*existing, std::move(file.content));
            return send_json(res, 200, item_json(*existing, false));
        }
        auto& stored = add(parent, file.filename, ItemType::file, std::move(file.content), mime, "");
        send_json(res, 201, item_json(stored, false));
    }

    void share(const Request& req, Response& res) {
        auto body = json::parse(req.body, nullptr, false);
        if (!body.is_object() || !body.value("fileUid", json()).is_string())
            return send_error(res, 400, "Richiesta non valida");
        std::lock_guard lock(state_mutex);
        auto* stored = find_live(body["fileUid"].get<std::string>());
        if (!stored) return send_error(res, 404, "File non trovato");
        // Each call makes a new code, even for a file already shared. Earlier codes keep working.
        auto code = random_hex(20);
        shares[code] = stored->item.uid;
        send_json(res, 200, {{"shareUrl", base_url() + "/s/" + code}});
    }

    void content(const Request& req, Response& res) {
        std::lock_guard lock(state_mutex);
        auto* stored = find_live(req.matches[1]);
        if (!stored || stored->item.type != ItemType::file) return send_error(res, 404, "File non trovato");
        // The signature is always 24 hex digits, so a missing sig, which reads as "", never
        // matches.
        if (req.get_param_value("sig") != stored->signature) return send_error(res, 403, "Link non valido");
        res.status = 200;
        res.set_content(stored->item.content, stored->item.mime_type);
    }

    void shared_content(const Request& req, Response& res) {
        std::lock_guard lock(state_mutex);
        auto it = shares.find(req.matches[1]);
        // A link stops resolving while its file is deleted. Restoring the file makes the link work
        // again, because its code stays in shares.
        auto* stored = it == shares.end() ? nullptr : find_live(it->second);
        if (!stored || stored->item.type != ItemType::file) return send_error(res, 404, "Link non valido");
        res.status = 200;
        res.set_content(stored->item.content, stored->item.mime_type);
    }

    // Routes are registered before the catch-all ".*" patterns, so the specific handlers answer
    // first. Unknown paths get a 404 through serve, which means they are logged and can be faulted
    // too.
    void install_routes() {
        auto not_found = serve([](const Request&, Response& res) { send_error(res, 404, "Risorsa non trovata"); });
        server.Post("/api/auth/login", serve([this](auto& q, auto& s) { login(q, s); }));
        server.Post("/api/auth/logout", serve([this](auto& q, auto& s) { logout(q, s); }));
        server.Get("/api/drive/files", serve_signed_in([this](auto& q, auto& s) { list(q, s); }));
        server.Post("/api/drive/files", serve_signed_in([this](auto& q, auto& s) { create(q, s); }));
        server.Get("/api/drive/files/([^/]+)", serve_signed_in([this](auto& q, auto& s) { detail(q, s); }));
        server.Put("/api/drive/files/([^/]+)", serve_signed_in([this](auto& q, auto& s) { update(q, s); }));
        server.Post("/api/drive/share", serve_signed_in([this](auto& q, auto& s) { share(q, s); }));
        server.Get("/content/([^/]+)", serve([this](auto& q, auto& s) { content(q, s); }));
        server.Get("/s/([^/]+)", serve([this](auto& q, auto& s) { shared_content(q, s); }));
        server.Get(".*", not_found);
        server.Post(".*", not_found);
        server.Put(".*", not_found);
        server.Patch(".*", not_found);
        server.Delete(".*", not_found);
        server.Options(".*", not_found);
    }
};

TestService::TestService(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

TestService::~TestService() { stop(); }

std::expected<void, std::string> TestService::start() {
    auto& impl = *impl_;
    // Calling start while the service runs succeeds and does nothing. Any earlier start attempt
    // leaves port non-zero, so a second start is refused.
    if (impl.thread.joinable()) return {};
    if (impl.port != 0) return std::unexpected("a stopped test service does not start again");
    // Sixteen workers can handle up to 16 requests at once, including requests held in delays,
    // stalls or read pauses.
    impl.server.new_task_queue = [] { return new httplib::ThreadPool(16); };
    // httplib asks only for SO_REUSEPORT, which does not reach past a TIME_WAIT
    // left by a socket without it, and lets a second service share the port.
    impl.server.set_socket_options([](socket_t sock) {
        int on = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    });
    impl.install_routes();
    const auto& host = impl.options.host;
    if (impl.options.port == 0) {
        impl.port = impl.server.bind_to_any_port(host);
    } else {
        // -1 marks a failed bind, so the check below rejects it.
        impl.port = impl.server.bind_to_port(host, impl.options.port) ? impl.options.port : -1;
    }
    if (impl.port <= 0)
        return std::unexpected("cannot listen on " + host + ":" + std::to_string(impl.options.port));
    // Runs after binding: calling listen again on the already listening socket raises its backlog
    // to 256.
    impl.server.widen_backlog();
    // impl lives in the unique_ptr until destruction, and the destructor stops and joins this
    // thread first.
    impl.thread = std::thread([&impl] { impl.server.listen_after_bind(); });
    // stop() is a no-op until the accept loop runs, so wait for it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!impl.server.is_running()) {
        if (std::chrono::steady_clock::now() > deadline) return std::unexpected("test service did not start");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return {};
}

void TestService::stop() {
    // Does nothing when the service was never started or was already stopped, so the destructor
    // may call it after an explicit stop.
    if (!impl_ || !impl_->thread.joinable()) return;
    impl_->server.stop();
    impl_->thread.join();
}

int TestService::port() const { return impl_->port; }

std::string TestService::base_url() const { return impl_->base_url(); }

std::string TestService::add_folder(const std::string& parent_uid, const std::string& name,
                                    const std::string& uid) {
    std::lock_guard lock(impl_->state_mutex);
    return impl_->add(parent_uid, name, ItemType::folder, "", "", uid).item.uid;
}

std::string TestService::add_file(const std::string& parent_uid, const std::string& name,
                                  std::string bytes, const std::string& mime_type) {
    std::lock_guard lock(impl_->state_mutex);
    return impl_->add(parent_uid, name, ItemType::file, std::move(bytes), mime_type, "").item.uid;
}

std::optional<std::string> TestService::folder_named(const std::string& parent_uid, const std::string& name) {
    std::lock_guard lock(impl_->state_mutex);
    // Refuses when the parent is not a live folder or a live file already holds the name.
    // Otherwise it returns the existing folder or creates one.
    if (!impl_->is_live_folder(parent_uid) || impl_->find_by_name(parent_uid, name, ItemType::file))
        return std::nullopt;
    if (auto* existing = impl_->find_by_name(parent_uid, name, ItemType::folder)) return existing->item.uid;
    return impl_->add(parent_uid, name, ItemType::folder, "", "", "").item.uid;
}

std::optional<std::string> TestService::put_file(const std::string& parent_uid, const std::string& name,
                                                 std::string bytes, const std::string& mime_type) {
    std::lock_guard lock(impl_->state_mutex);
    // Refuses when the parent is not a live folder or a live folder already holds the name.
    if (!impl_->is_live_folder(parent_uid) || impl_->find_by_name(parent_uid, name, ItemType::folder))
        return std::nullopt;
    // An existing file keeps its mime type; only its content and version change.
    if (auto* existing = impl_->find_by_name(parent_uid, name, ItemType::file)) {
        impl_->new_version(*existing, std::move(bytes));
        return existing->item.uid;
    }
    return impl_->add(parent_uid, name, ItemType::file, std::move(bytes), mime_type, "").item.uid;
}

bool TestService::set_file_content(const std::string& uid, std::string bytes) {
    std::lock_guard lock(impl_->state_mutex);
    // Uses find, so a file marked deleted also takes the new content.
    auto* stored = impl_->find(uid);
    if (!stored || stored->item.type != ItemType::file) return false;
    impl_->new_version(*stored, std::move(bytes));
    return true;
}

bool TestService::remove(const std::string& uid) {
    std::lock_guard lock(impl_->state_mutex);
    auto& items = impl_->items;
    auto it = std::find_if(items.begin(), items.end(), [&](const auto& s) { return s.item.uid == uid; });
    if (it == items.end()) return false;
    // Erases the entry outright, unlike the isDeleted flag set through the API. History entries
    // for the item are kept.
    items.erase(it);
    return true;
}

std::vector<Item> TestService::files() const {
    std::lock_guard lock(impl_->state_mutex);
    std::vector<Item> copy;
    // The copy includes items marked deleted.
    for (const auto& stored : impl_->items) copy.push_back(stored.item);
    return copy;
}

std::vector<StoredContent> TestService::content_history() const {
    std::lock_guard lock(impl_->state_mutex);
    return impl_->history;
}

std::optional<Item> TestService::item(const std::string& uid) const {
    std::lock_guard lock(impl_->state_mutex);
    auto* stored = impl_->find(uid);
    if (!stored) return std::nullopt;
    return stored->item;
}

std::optional<Item> TestService::find(const std::string& parent_uid, const std::string& name) const {
    std::lock_guard lock(impl_->state_mutex);
    // Matches either type, and the first live item in insertion order wins.
    for (const auto& stored : impl_->items)
        if (!stored.item.is_deleted && stored.item.parent_uid == parent_uid && stored.item.name == name)
            return stored.item;
    return std::nullopt;
}

std::string TestService::token_for_account() const {
    std::lock_guard lock(impl_->state_mutex);
    return impl_->account_token;
}

const Account& TestService::account() const { return impl_->options.account; }

std::vector<ReceivedRequest> TestService::requests() const {
    std::lock_guard lock(impl_->log_mutex);
    return impl_->log;
}

void TestService::clear_requests() {
    std::lock_guard lock(impl_->log_mutex);
    impl_->log.clear();
}

bool TestService::wait_for_requests(
    const std::function<bool(const std::vector<ReceivedRequest>&)>& done,
    std::chrono::milliseconds deadline) const {
    std::unique_lock lock(impl_->log_mutex);
    // The predicate is checked at once and again after each recorded request. It runs while
    // log_mutex is held. The result is false if the predicate still fails when the deadline
    // passes.
    return impl_->log_changed.wait_for(lock, deadline, [&] { return done(impl_->log); });
}

void TestService::inject(Fault fault) {
    // A fault with a count of zero or less is ignored.
    if (fault.count <= 0) return;
    std::lock_guard lock(impl_->fault_mutex);
    impl_->faults.push_back(std::move(fault));
}

void TestService::clear_faults() {
    std::lock_guard lock(impl_->fault_mutex);
    impl_->faults.clear();
}

void TestService::pause_reading_once(std::size_t after, std::chrono::milliseconds pause) {
    // The next connection whose running read total reaches after bytes stops reading for pause, as
    // tapped_server's on_read implements.
    impl_->server.pause_reading_once(after, pause);
}

bool TestService::wait_for_read_pause(std::chrono::milliseconds limit) {
    return impl_->server.wait_for_read_pause(limit);
}

void TestService::resume_reading() { impl_->server.resume_reading(); }

}  // namespace velnor::test_service
