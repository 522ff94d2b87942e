#pragma once

#include "framework/fatal.hpp"

#include <functional>
#include <optional>
#include <string_view>
#include <utility>

namespace core::mobile_wait {

namespace fault {
inline constexpr std::string_view delivery_is_consumed_once = "delivery is consumed once";
} // namespace fault

// One delivered value on its way from a host task to a waiting side. The value is
// taken at most once; a value nobody takes goes to the drain instead of being lost.
template <class V>
class DeliverySlot {
public:
    using Drain = std::move_only_function<void(V)>;

    DeliverySlot(V value, std::optional<Drain> drain)
        : m_value(std::move(value))
        , m_drain(std::move(drain))
    {
    }
    // A moved-from slot holds the consumed marker and no drain.
    DeliverySlot(DeliverySlot&& other) noexcept
        : m_value(std::exchange(other.m_value, std::nullopt))
        , m_drain(std::exchange(other.m_drain, std::nullopt))
    {
    }
    DeliverySlot& operator=(DeliverySlot&&) = delete;
    ~DeliverySlot() { drop(); }

    bool is_consumed() const { return !m_value.has_value(); }

    // The value for the waiter; the drain is dropped uncalled.
    V take() &&
    {
        if (!m_value)
            framework::fatal(fault::delivery_is_consumed_once);
        V value = std::move(*m_value);
        m_value.reset();
        m_drain.reset();
        return value;
    }

private:
    void drop()
    {
        std::optional<V> value = std::exchange(m_value, std::nullopt);
        std::optional<Drain> drain = std::exchange(m_drain, std::nullopt);
        if (drain && *drain && value)
            (*drain)(std::move(*value));
        // Otherwise the value, if any, and the drain, if any, end here uncalled.
    }

    std::optional<V> m_value; // empty is the consumed marker
    std::optional<Drain> m_drain;
};

template <class V>
V take_delivery(DeliverySlot<V>&& slot)
{
    return std::move(slot).take();
}

template <class V>
void drop_delivery_slot(DeliverySlot<V>&& slot)
{
    [[maybe_unused]] DeliverySlot<V> ending(std::move(slot));
}

} // namespace core::mobile_wait
