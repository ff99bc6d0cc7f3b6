/*
 * Keeps the values as a linked list of immutable nodes, so contexts made from one another share
 * their older entries.
 */
#include "socks5/request_context.hpp"

namespace hollowgate::socks5 {

RequestContext RequestContext::With(std::string key, std::string value) const {
    return RequestContext(std::make_shared<const Entry>(Entry{std::move(key), std::move(value), newest_}));
}

// The view points into the entry found, so it lasts only while some context still holds that
// entry.
std::optional<std::string_view> RequestContext::Get(std::string_view key) const {
    for (const Entry* e = newest_.get(); e != nullptr; e = e->earlier.get()) {
        if (e->key == key) return std::string_view(e->value);
    }
    return std::nullopt;
}

}  // namespace hollowgate::socks5
