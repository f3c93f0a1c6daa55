// The order of the starts and stops of playback, so that the last start or stop called wins.
//
// Every start takes a ticket as it begins (`AppState::stop_all_audio` takes it for the start,
// before its pause), and every stop command of a kind marks that kind's pending starts. A start
// is overtaken once a later start has taken its ticket, or once a stop of its own kind has come
// after its ticket. An overtaken start stores and plays nothing: it checks before it opens its
// output and, under its slot's lock, right before it stores its session.
//
// Threads: any; every operation is a few atomic steps and never blocks.
#pragma once

#include <cstdint>
#include <memory>

namespace velutone {

// The kinds of playback, one per start command and its stop.
enum class SourceKind : std::uint8_t { stream, ondemand, local, stimmton };

namespace detail {
struct Order;
}

// One start's place in the order.
class StartTicket {
  public:
    // A start outside any order (tests that call a start function directly): never overtaken.
    StartTicket() = default;

    // True once a later start has taken a ticket or a stop of this start's kind has come.
    bool overtaken() const;

  private:
    friend class StartOrder;
    StartTicket(std::shared_ptr<const detail::Order> order, SourceKind kind, std::uint64_t number)
        : order_(std::move(order)), kind_(kind), number_(number) {}

    std::shared_ptr<const detail::Order> order_;
    SourceKind kind_ = SourceKind::stream;
    std::uint64_t number_ = 0;
};

// A shared handle: copies see the same order.
class StartOrder {
  public:
    StartOrder();

    // Places a new start of `kind` after every start and stop so far.
    StartTicket take(SourceKind kind) const;
    // A stop of `kind`: every start of that kind that has taken its ticket is overtaken.
    void stop(SourceKind kind) const;

  private:
    std::shared_ptr<detail::Order> order_;
};

}  // namespace velutone
