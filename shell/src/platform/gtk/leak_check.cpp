// gtk/leak_check.cpp: the leak checker's settings for the sanitizer build of the shell, read
// by the runtime before main. GTK's and WebKit's libraries keep allocations for the process's
// whole life and free none of them at exit: fontconfig's font sets, the accessibility
// bridge's bus connection and address strings, JavaScriptCore's atom strings. Only those
// allocations are exempt, so a leak of the shell's own still fails its tests; full stacks
// are needed to see the accessibility bridge behind GLib's allocator.
extern "C" {
const char* quillory_leak_suppressions() asm("__lsan_default_suppressions");
const char* quillory_asan_options() asm("__asan_default_options");

__attribute__((visibility("default"), used)) const char* quillory_leak_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libdbus-1.so\n"
         "leak:atk_bridge_adaptor_init\n"
         "leak:libjavascriptcoregtk-4.1.so\n";
}

__attribute__((visibility("default"), used)) const char* quillory_asan_options() {
  return "fast_unwind_on_malloc=0:print_suppressions=0";
}
}
