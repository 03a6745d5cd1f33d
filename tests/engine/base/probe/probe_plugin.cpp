// A plugin in the way ALSA's are: opened at run time and linking a library of its own.
extern "C" int quillory_probe_dep_value();
extern "C" int quillory_probe_plugin_value() { return quillory_probe_dep_value() + 1; }
