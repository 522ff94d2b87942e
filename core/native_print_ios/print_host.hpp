#pragma once

// The native print party of the hand-off, an interface of our own. Nothing on this
// platform provides one; tests attach a scripted one.

#include "core/handoff/host.hpp"
#include "core/native_print_ios/print_error.hpp"
#include "core/native_print_ios/print_wire.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace core::print_ios {

struct PrintBeginRequest {
    std::string operation_id;
    std::string generation;
    std::string deadline_monotonic_nanoseconds; // decimal digits
};

// The checked document and what was computed of it.
struct PrintPrepareRequest {
    handoff::WireKey key;
    std::shared_ptr<std::vector<std::uint8_t> const> document;
    std::string sha256;
};

struct PrintStatusRequest {
    handoff::WireKey key;
};

struct PrintPresentRequest {
    std::string ticket;
    handoff::WireKey key;
};

struct PrintCancelRequest {
    handoff::WireKey key;
};

using PrintHostRequest
    = std::variant<PrintBeginRequest, PrintPrepareRequest, PrintStatusRequest, PrintPresentRequest, PrintCancelRequest>;

// Tells the host whether its answer is still awaited: false once the wait has
// ended (for a retire's Cancel, once its 5 s have passed).
using PrintHostCheck = std::function<bool()>;

// Takes one request at a time and answers one JSON value as text, which the
// print wire records read; the host may also refuse with a print error.
using PrintHost = handoff::Host<PrintHostRequest, std::string, PrintError, PrintHostCheck>;
using PrintHostAnswer = PrintHost::Answer;

} // namespace core::print_ios
