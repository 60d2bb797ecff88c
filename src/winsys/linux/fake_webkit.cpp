// Plays an installed WebKitGTK in the web view version test: only its version functions.
extern "C" {
unsigned webkit_get_major_version() { return 2; }
unsigned webkit_get_minor_version() { return 44; }
unsigned webkit_get_micro_version() { return 3; }
}
