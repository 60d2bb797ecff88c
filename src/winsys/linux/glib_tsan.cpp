// Compiled into every program that links the Linux platform layer, whose tray runs GLib on a
// thread of its own; it matters only to builds with ThreadSanitizer.
//
// GLib hands objects between its threads with reference counts and bit locks made of atomics
// that ThreadSanitizer does not see in an uninstrumented library: freeing on one thread what another
// made reads as a race. Races whose accesses are in GLib itself are not reported; every race in
// our own code still is.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libglib-2.0.so.0\n"
         "race:libgobject-2.0.so.0\n"
         "race:libgio-2.0.so.0\n";
}
