#include "net/error.hpp"

#include <asio/error.hpp>

#include <cctype>
#include <cstring>
#include <span>
#include <string>

#include "text/utf8.hpp"

#if defined(_WIN32)
#include <windows.h>  // after Asio's winsock2.h
#endif

namespace hollowgate::net {

namespace {

// The system's failures in one wording on every platform and in every
// display language: Linux's in the C locale.  The reply code sent to a
// local client is chosen from these texts ("refused", "network is
// unreachable"), and the texts the system itself gives follow the user's
// language and code page, on Windows and under a translated glibc alike.
struct KnownError {
    std::error_code code;  // as Asio reports it on this platform
    std::errc portable;    // as the standard library reports it
    const char* text;
};

#if defined(_WIN32)
#define HOLLOWGATE_SOCKET_ERROR(e) WSA##e
#else
#define HOLLOWGATE_SOCKET_ERROR(e) e
#endif

std::error_code SystemCode(int value) { return {value, asio::system_category()}; }

std::span<const KnownError> KnownErrors() {
    namespace ae = asio::error;
    using enum std::errc;
    static const KnownError table[] = {
        KnownError{ae::access_denied, permission_denied, "permission denied"},
        KnownError{ae::address_family_not_supported, address_family_not_supported, "address family not supported by protocol"},
        KnownError{ae::address_in_use, address_in_use, "address already in use"},
        KnownError{SystemCode(HOLLOWGATE_SOCKET_ERROR(EADDRNOTAVAIL)), address_not_available, "cannot assign requested address"},
        KnownError{ae::already_connected, already_connected, "transport endpoint is already connected"},
        KnownError{ae::already_started, connection_already_in_progress, "operation already in progress"},
        KnownError{ae::broken_pipe, broken_pipe, "broken pipe"},
        KnownError{ae::connection_aborted, connection_aborted, "software caused connection abort"},
        KnownError{ae::connection_refused, connection_refused, "connection refused"},
        KnownError{ae::connection_reset, connection_reset, "connection reset by peer"},
        KnownError{ae::bad_descriptor, bad_file_descriptor, "bad file descriptor"},
        KnownError{ae::fault, bad_address, "bad address"},
        KnownError{ae::host_unreachable, host_unreachable, "no route to host"},
        KnownError{ae::in_progress, operation_in_progress, "operation now in progress"},
        KnownError{ae::interrupted, interrupted, "interrupted system call"},
        KnownError{ae::invalid_argument, invalid_argument, "invalid argument"},
        KnownError{ae::message_size, message_size, "message too long"},
        KnownError{ae::name_too_long, filename_too_long, "file name too long"},
        KnownError{ae::network_down, network_down, "network is down"},
        KnownError{ae::network_reset, network_reset, "network dropped connection on reset"},
        KnownError{ae::network_unreachable, network_unreachable, "network is unreachable"},
        KnownError{ae::no_descriptors, too_many_files_open, "too many open files"},
        KnownError{ae::no_buffer_space, no_buffer_space, "no buffer space available"},
        KnownError{ae::no_memory, not_enough_memory, "cannot allocate memory"},
        KnownError{ae::no_permission, operation_not_permitted, "operation not permitted"},
        KnownError{ae::no_protocol_option, no_protocol_option, "protocol not available"},
        KnownError{ae::no_such_device, no_such_device, "no such device"},
        KnownError{ae::not_connected, not_connected, "transport endpoint is not connected"},
        KnownError{ae::not_socket, not_a_socket, "socket operation on non-socket"},
        KnownError{ae::operation_aborted, operation_canceled, "operation canceled"},
        KnownError{ae::operation_not_supported, operation_not_supported, "operation not supported"},
        KnownError{ae::shut_down, std::errc{}, "cannot send after transport endpoint shutdown"},
        KnownError{ae::timed_out, timed_out, "connection timed out"},
        KnownError{ae::try_again, resource_unavailable_try_again, "resource temporarily unavailable"},
        KnownError{ae::would_block, operation_would_block, "resource temporarily unavailable"},
        // Name look-ups: Asio's own category on POSIX, the system's on Windows.
        KnownError{ae::host_not_found, std::errc{}, "host not found (authoritative)"},
        KnownError{ae::host_not_found_try_again, std::errc{}, "host not found (non-authoritative), try again later"},
        KnownError{ae::no_data, std::errc{}, "the query is valid, but it does not have associated data"},
        KnownError{ae::no_recovery, std::errc{}, "a non-recoverable error occurred during database lookup"},
#if defined(_WIN32)
        // What Windows reports for a connection where Asio passes the
        // system's own code on.
        KnownError{SystemCode(ERROR_CONNECTION_REFUSED), connection_refused, "connection refused"},
        KnownError{SystemCode(ERROR_PORT_UNREACHABLE), connection_refused, "connection refused"},
        KnownError{SystemCode(ERROR_NETWORK_UNREACHABLE), network_unreachable, "network is unreachable"},
        KnownError{SystemCode(ERROR_HOST_UNREACHABLE), host_unreachable, "no route to host"},
        KnownError{SystemCode(ERROR_NETNAME_DELETED), connection_reset, "connection reset by peer"},
        KnownError{SystemCode(ERROR_CONNECTION_ABORTED), connection_aborted, "software caused connection abort"},
        KnownError{SystemCode(ERROR_SEM_TIMEOUT), timed_out, "connection timed out"},
        // Wine completes a read pending on a socket closed under it with
        // ERROR_HANDLES_CLOSED (676, unnamed in mingw-w64); Windows says
        // aborted.
        KnownError{SystemCode(676), operation_canceled, "operation canceled"},
#endif
    };
    return table;
}

#undef HOLLOWGATE_SOCKET_ERROR

// Asio's system category is its own, beside the standard library's; both
// carry the system's codes.
bool IsSystem(std::error_code ec) { return ec.category() == asio::system_category() || ec.category() == std::system_category(); }

const char* KnownText(std::error_code ec) {
    const bool system = IsSystem(ec), portable = ec.category() == std::generic_category();
    for (const auto& row : KnownErrors()) {
        const bool sameSystemCode = system && row.code.category() == asio::system_category() && ec.value() == row.code.value();
        const bool samePortable = portable && row.portable != std::errc{} && ec.value() == static_cast<int>(row.portable);
        if (ec == row.code || sameSystemCode || samePortable) return row.text;
    }
    return nullptr;
}

// A text handed over by the system or a library, as the program shows its
// texts: one line of UTF-8, lower case first unless it starts an acronym, no
// closing period.
std::string AsShown(std::string_view raw) {
    std::string text = text::OneLine(raw);
    while (!text.empty() && text.back() == '.') text.pop_back();
    if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) && std::islower(static_cast<unsigned char>(text[1]))) {
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    }
    return text;
}

// The system's own text for a code outside the table, never in the user's
// language: Windows' English message where the system carries it, glibc's
// untranslated description; otherwise the number.
std::string SystemText(std::error_code ec) {
    std::string number = "system error " + std::to_string(ec.value());
#if defined(_WIN32)
    if (!IsSystem(ec)) return number;
    wchar_t* buffer = nullptr;
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, static_cast<DWORD>(ec.value()), MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                                        reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    const std::string utf8 = length > 0 ? text::Utf8FromWide({buffer, length}) : std::string();
    if (buffer != nullptr) LocalFree(buffer);
    std::string text = AsShown(utf8);
    return text.empty() ? number : text;
#else
#if defined(__GLIBC__)
    if (const char* description = strerrordesc_np(ec.value())) return AsShown(description);
#endif
    return number;
#endif
}

}  // namespace

Error FromErrorCode(std::error_code ec) {
    if (ec == asio::error::eof) return Error("EOF", ec);
    if (const char* text = KnownText(ec)) return Error(text, ec);
    if (IsSystem(ec) || ec.category() == std::generic_category()) return Error(SystemText(ec), ec);
    // Asio's and our own categories speak fixed English.
    return Error(AsShown(ec.message()), ec);
}

namespace {

class StreamCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "hollowgate.stream"; }
    std::string message(int) const override { return "unexpected EOF"; }
};

}  // namespace

Error UnexpectedEof() {
    static const StreamCategory category;
    return Error("unexpected EOF", std::error_code(1, category));
}

Error TimeoutError() { return Error("i/o timeout", std::make_error_code(std::errc::timed_out)); }

bool IsCleanEnd(const Error& e) { return e.Code() == asio::error::eof; }

}  // namespace hollowgate::net
