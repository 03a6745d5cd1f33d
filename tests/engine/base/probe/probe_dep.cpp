// A library the probe plugin links: loaded only through it.
extern "C" int quillory_probe_dep_value() { return 42; }
