// What ThreadSanitizer must not report: races it only believes it sees inside libraries
// that were not built with it, whose own atomics it cannot follow. Every test program
// links this file (vorn_add_test), and so do the tools the tests run under the sanitizer;
// a program has one such list, so every entry is here.
//
// - cpp-httplib (the tests' loopback server): what its pool threads do to their own
//   memory. Our side of every exchange stays checked.
// - libpulse: its mutexes made on first use, handed between threads through the library's
//   own atomics (the main loop's thread makes one, the thread that next takes the main-loop
//   lock finds it). Only reports whose stack holds pa_mutex_lock, the library taking its
//   own lock, are left out: a race on our memory, from a callback or not, is still seen.
//   Its packet buffers go back to a lock-free free list of the library's own and are
//   reused by another connection's thread (a test recording the monitor beside the
//   player): reports whose stack holds the library filling a packet it received are left
//   out too; our samples never pass through those buffers. Its command buffers (tag
//   structs) come from a free list of the same kind: one connection's thread fills a
//   command in a buffer another connection's thread filled and freed under its own lock
//   (the microphone and a tap's monitor opening at once). Reports whose stack holds the
//   library writing a command (a name, a format) into such a buffer are left out; the
//   memory is the library's, and what we hand it is copied in under our connection's lock.

extern "C" const char* __tsan_default_suppressions() {
  return "race:libcpp-httplib.so\n"
         "race:pa_mutex_lock\n"
         "race:pa_srbchannel_read\n"
         "race:pa_packet_new_data\n"
         "race:pa_iochannel_read_with_ancil_data\n"
         "race:pa_tagstruct_puts\n"
         "race:pa_tagstruct_put_arbitrary\n";
}
