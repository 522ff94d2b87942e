#pragma once

// The shape of every hand-off family's native party. A family names its request,
// what the host answers and how the host refuses; some calls carry a context the
// host consults before it acts (a check, a step callback). The public call is not
// virtual so that every family's broker goes through one door and a host only
// writes `call_impl`.

#include <asio/awaitable.hpp>

#include <expected>
#include <utility>

namespace core::handoff {

template <class Request, class Reply, class Error, class... Context>
class Host {
public:
    using Answer = std::expected<Reply, Error>;

    virtual ~Host() = default;
    asio::awaitable<Answer> call(Request request, Context... context)
    {
        return call_impl(std::move(request), std::move(context)...);
    }

protected:
    virtual asio::awaitable<Answer> call_impl(Request request, Context... context) = 0;
};

} // namespace core::handoff
