#pragma once
// The baseline: a plain libcurl client that sends the engine's requests with
// the same headers and nothing else around them (no records, no database,
// no events). Like the engine it takes a new easy handle for every request.
#include <optional>
#include <string>

namespace velnor::bench {

struct PlainResponse {
    long status = 0;
    std::string body;
};

class PlainClient {
public:
    PlainClient(std::string api_base, std::string token);

    PlainResponse get(const std::string& target);
    PlainResponse post_json(const std::string& target, const std::string& body);
    PlainResponse post_file(const std::string& target, const std::string& file_name, const std::string& content,
                            const std::optional<std::string>& parent_uid);

private:
    std::string api_base_;
    std::string token_;
};

}  // namespace velnor::bench
