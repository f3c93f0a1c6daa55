// The GTK main thread: the window, its web view and every GTK call belong to it.
#pragma once

#include <functional>

namespace velutone::host {

// Queues `fn` to run on the GTK main loop (default main context), after the current dispatch,
// never inline. Callable from any thread.
void post_to_main(std::function<void()> fn);

// Marks the calling thread as the GTK main thread (call once, before the loop runs).
void mark_main_thread();
// True on the thread marked by mark_main_thread().
bool on_main_thread();

}  // namespace velutone::host
