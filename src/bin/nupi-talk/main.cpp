#include "linux.hpp"

namespace nupi_talk {
int main() { return linux::main(); }
}  // namespace nupi_talk

int main() { return nupi_talk::main(); }

#if defined(__SANITIZE_ADDRESS__)
// The one leak the helper's sanitizer runs see lies inside GLib: its quark
// table grows by replacing its block and never frees the old one (lookups
// read it without a lock). GStreamer's quarks outgrow the first block, which
// GLib allocates as it loads, so the report shows only g_malloc. The rule
// holds for this helper alone, whose own GLib memory is objects and text
// that GStreamer's unrefs and g_free let go of.
extern "C" const char* __lsan_default_suppressions() { return "leak:^g_malloc$\n"; }
#endif
