#pragma once
// Gives memory back to the system while the application waits in the tray,
// where it needs little: what the allocator keeps of freed memory, and the
// pages of the web engine's code, which nothing runs until the window shows
// again. Both come back by themselves when needed (the engine's pages are
// read again from their files, or the page cache, as it runs).
namespace murmurly::platform::gtk {

// Makes the allocator give freed memory back as it goes, in every thread's
// arena: call it first thing in main, before other threads exist.
void keep_heap_returnable();

// Hands the heap's free memory back (every thread's arena).
void trim_heap();

// Asks the kernel to reclaim the pages of the web engine's libraries that
// only this process maps (Linux 5.4 and later; elsewhere nothing happens).
// Pages the process changed (relocations) stay: nothing is lost.
void release_web_engine_pages();

}  // namespace murmurly::platform::gtk
