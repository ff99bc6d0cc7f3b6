// Named values that travel with one request of the local service.  Adding an
// entry gives a new context; the old one is never changed, so a copy is just
// a pointer to the newest entry.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace hollowgate::socks5 {

class RequestContext {
public:
    RequestContext() = default;

    // The earlier entries plus this one; it hides an earlier entry of the same key.
    RequestContext With(std::string key, std::string value) const;

    std::optional<std::string_view> Get(std::string_view key) const;

private:
    struct Entry {
        std::string key;
        std::string value;
        std::shared_ptr<const Entry> earlier;
    };
    explicit RequestContext(std::shared_ptr<const Entry> newest) : newest_(std::move(newest)) {}

    std::shared_ptr<const Entry> newest_;
};

}  // namespace hollowgate::socks5
