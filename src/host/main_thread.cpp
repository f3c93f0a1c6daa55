/*
 * Runs functions on the GTK main loop and records, in an atomic, which thread that loop runs on,
 * so any thread can compare itself against it.
 */
#include "host/main_thread.hpp"

#include <glib.h>

#include <atomic>
#include <thread>

namespace velutone::host {
namespace {

std::atomic<std::thread::id> g_main_thread{};

gboolean run_once(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void destroy(gpointer data) {
    delete static_cast<std::function<void()>*>(data);
}

}  // namespace

void post_to_main(std::function<void()> fn) {
    // The heap copy is run once by run_once and deleted by destroy when the idle source goes away.
    g_idle_add_full(G_PRIORITY_DEFAULT, run_once, new std::function<void()>(std::move(fn)),
                    destroy);
}

void mark_main_thread() {
    g_main_thread = std::this_thread::get_id();
}

bool on_main_thread() {
    return g_main_thread.load() == std::this_thread::get_id();
}

}  // namespace velutone::host
