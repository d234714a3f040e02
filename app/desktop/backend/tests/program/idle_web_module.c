/* A module of the web processes that loads and does nothing: a page in its
   window has neither its bridge nor WebKit's own. */
#include <gmodule.h>

G_MODULE_EXPORT void webkit_web_extension_initialize(void* extension);

G_MODULE_EXPORT void webkit_web_extension_initialize(void* extension) { (void)extension; }
