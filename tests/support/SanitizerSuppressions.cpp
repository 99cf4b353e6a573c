// What ThreadSanitizer must not report: races it only believes it sees inside libraries
// that were not built with it, whose own atomics it cannot follow. Every test program
// links this file (vorn_add_test), and so do the tools the tests run under the sanitizer;
// a program has one such list, so every entry is here.
//
// The sanitizer sees an uninstrumented library only where it calls a function the runtime
// intercepts (memcpy, strlen, recvmsg, malloc), and a report's stack shows just the
// library function that made that call, above the nearest frame of ours. So an entry that
// names a library function hides every race met in that call, on our memory as well as the
// library's: an entry stays only where the call never touches memory of ours.
//
// - cpp-httplib (the tests' loopback server): what its pool threads do to their own
//   memory. Our side of every exchange stays checked.
// - libpulse: its mutexes made on first use, handed between threads through the library's
//   own atomics (the main loop's thread makes one, the thread that next takes the main-loop
//   lock finds it). Only reports whose stack holds pa_mutex_lock, the library taking its
//   own lock, are left out: a race on our memory, from a callback or not, is still seen.
// - libpulse's packet buffers: they go back to a lock-free free list of the library's own
//   and are reused by another connection's thread (a test recording the monitor beside
//   the player). Left out are the reports whose stack holds the library filling a packet:
//   from the socket (pa_iochannel_read_with_ancil_data), from the ring it shares with the
//   server (pa_srbchannel_read), or with a command it sends (pa_packet_new_data). Each of
//   those calls writes only into buffers the library owns and reads none of ours, so what
//   they leave out is a race on the library's own buffers.
//
// libpulse's command buffers (tag structs) come from a free list of the same kind: one
// connection's thread fills a command in a buffer another connection's thread filled,
// sent and freed under its own lock (the microphone and a tap's monitor opening at once).
// Those reports show only the library copying a name, a format or a cookie into the buffer
// (pa_tagstruct_puts, pa_tagstruct_put_arbitrary), the very call that copies the string
// we hand it; the free list itself calls nothing the runtime sees, so no frame of it is in
// the report. Instead of an entry, the free list's two ends below tell the sanitizer what
// the library's atomics do: giving a buffer back (pa_tagstruct_free) releases it, and
// taking one (pa_tagstruct_new, pa_tagstruct_new_fixed) acquires what its last owner
// released. A race on a string or buffer of ours that libpulse copies into a command is
// still reported.

#if defined(__SANITIZE_THREAD__)
#define VORN_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VORN_THREAD_SANITIZER 1
#endif
#endif

extern "C" const char* __tsan_default_suppressions() {
  return "race:libcpp-httplib.so\n"
         "race:pa_mutex_lock\n"
         "race:pa_srbchannel_read\n"
         "race:pa_packet_new_data\n"
         "race:pa_iochannel_read_with_ancil_data\n";
}

#if defined(VORN_THREAD_SANITIZER)
#include <dlfcn.h>
#include <sanitizer/tsan_interface.h>

#include <cstddef>
#include <cstdint>

// libpulse calls these three through its procedure linkage table, so the definitions here
// stand in for the library's own, which each one calls. Built only under ThreadSanitizer;
// a program that never loads libpulse never calls them.
namespace {
template <typename Function>
Function libpulseOwn(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}
}  // namespace

extern "C" {
struct pa_tagstruct;

pa_tagstruct* pa_tagstruct_new() {
  static const auto own = libpulseOwn<pa_tagstruct* (*)()>("pa_tagstruct_new");
  pa_tagstruct* tagstruct = own();
  __tsan_acquire(tagstruct);
  return tagstruct;
}

pa_tagstruct* pa_tagstruct_new_fixed(const std::uint8_t* data, std::size_t length) {
  static const auto own =
      libpulseOwn<pa_tagstruct* (*)(const std::uint8_t*, std::size_t)>("pa_tagstruct_new_fixed");
  pa_tagstruct* tagstruct = own(data, length);
  __tsan_acquire(tagstruct);
  return tagstruct;
}

void pa_tagstruct_free(pa_tagstruct* tagstruct) {
  static const auto own = libpulseOwn<void (*)(pa_tagstruct*)>("pa_tagstruct_free");
  __tsan_release(tagstruct);
  own(tagstruct);
}
}
#endif
