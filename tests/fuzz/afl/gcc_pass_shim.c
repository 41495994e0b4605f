/* Loads AFL++'s GCC instrumentation pass into a GCC whose build differs from
 * the one the pass was built against only by its package version string (a
 * Debian point release of the same compiler). The pass refuses any such
 * difference; this plugin hands it the configuration text it was built for
 * and leaves every other version check to the pass itself. */
#include <dlfcn.h>
#include <stdio.h>

int plugin_is_GPL_compatible;

/* The version record GCC hands every plugin. */
struct gcc_version_record {
  const char* basever;
  const char* datestamp;
  const char* devphase;
  const char* revision;
  const char* configuration_arguments;
};

struct plugin_name_args;
typedef int (*plugin_init_fn)(struct plugin_name_args*, struct gcc_version_record*);

int plugin_init(struct plugin_name_args* info, struct gcc_version_record* version) {
  void* pass = dlopen(NUPI_AFL_REAL_PASS, RTLD_NOW | RTLD_GLOBAL);
  if (!pass) {
    fprintf(stderr, "[afl-shim] cannot load %s: %s\n", NUPI_AFL_REAL_PASS, dlerror());
    return 1;
  }
  plugin_init_fn init = (plugin_init_fn)dlsym(pass, "plugin_init");
  if (!init) {
    fprintf(stderr, "[afl-shim] %s has no plugin_init\n", NUPI_AFL_REAL_PASS);
    return 1;
  }
  static struct gcc_version_record v;
  v = *version;
  v.configuration_arguments = NUPI_AFL_PASS_CONFIGURED;
  return init(info, &v);
}
