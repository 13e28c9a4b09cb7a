// The floor of a start of the GTK program: linked with the same GTK and WebKitGTK libraries, it
// starts and exits (scripts/bench-second-start.sh). It asks each library for its version, so the
// linker keeps both and every start loads them the way the real program's does.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

int main() { return gtk_get_major_version() == 3 && webkit_get_major_version() > 0 ? 0 : 1; }
