// The top of every thread and task of the program: an exception that escapes a body ends that
// thread or task with its own error line or answer, never the process.
//
// Only std::exception is caught (its what() goes to the fault handler); anything else is a fault
// of the program and still ends it. The handlers run on the thread or task whose body threw.
//
// Threads: any.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace velutone::runtime {

// Runs `body()` and answers its result; when a std::exception escapes it, answers
// `on_fault(what)` instead, which must have the body's result type (or return nothing for a
// body that returns nothing).
template <typename Body, typename OnFault>
auto guarded(Body&& body, OnFault&& on_fault) -> std::invoke_result_t<Body&> {
    try {
        return body();
    } catch (const std::exception& e) {
        return on_fault(std::string_view(e.what()));
    }
}

// A fault handler for a body that answers a std::expected with a message string: the fault's
// what(), after `prefix` (a literal), becomes the body's error.
template <typename Result>
auto fault_as_error(std::string_view prefix = {}) {
    return [prefix](std::string_view what) -> Result {
        std::string text(prefix);
        text += what;
        return std::unexpected(std::move(text));
    };
}

// The task version: awaits `task`; a std::exception that escapes it answers `on_fault(what)`.
// Pass a named handler, not a capturing lambda written inside a co_await expression (g++ 12 may
// destroy such temporaries twice).
template <typename T, typename OnFault>
boost::asio::awaitable<T> guarded(boost::asio::awaitable<T> task, OnFault on_fault) {
    std::string fault;
    try {
        co_return co_await std::move(task);
    } catch (const std::exception& e) {
        fault = e.what();
    }
    co_return on_fault(std::string_view(fault));
}

// What a completion handler's exception says: its what(). An exception that is not a
// std::exception is rethrown.
inline std::string what(const std::exception_ptr& fault) {
    try {
        std::rethrow_exception(fault);
    } catch (const std::exception& e) {
        return e.what();
    }
}

}  // namespace velutone::runtime
