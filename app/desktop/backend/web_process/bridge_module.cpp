// The page's end of the command bridge, loaded by WebKit into each web
// process of the program. It gives the top frame of each page the handler
// the bridge script takes, window.webkit.messageHandlers.tamsu, whose
// postMessage(text) hands the text to the program as a user message and
// returns a promise of the reply's text, and it runs the program's events
// (their scripts, sent as user messages) in the top frame. The program thus
// handles plain strings alone: WebKit's own script-message handlers and its
// script evaluation hand their values through a script engine in the
// program's process, whose first use starts a virtual machine, a global
// object and eight collector threads there (some 7 MiB of the program's
// memory for as long as it runs).
#include <dlfcn.h>
#include <malloc.h>
#include <webkit2/webkit-web-extension.h>

#include <atomic>
#include <cstring>

#include "tamsu/desktop/shell/page_bridge_names.hpp"

namespace {

using namespace tamsu::desktop::shell;

// The page's data key of its top frame's script context.
constexpr char kTopFrame[] = "tamsu-top-frame";

// Puts the handler where the bridge script looks for it (shell/bridge.hpp's
// kBridgeHandlerName, window.webkit itself undefined without WebKit's own
// handlers); a refusal rejects
// the promise with an Error of the refusal's text, as WebKit's handler does.
constexpr char kInstall[] = R"JS((post) => {
  const handler = {
    postMessage: (text) => new Promise((resolve, reject) => post(String(text), resolve, (error) => reject(new Error(error)))),
  };
  Object.defineProperty(window, "webkit", { value: Object.freeze({ messageHandlers: Object.freeze({ tamsu: handler }) }), configurable: true });
}
)JS";

struct Pending {
  JSCValue* resolve;
  JSCValue* reject;
};

void settle(Pending* pending, JSCValue* with, const char* text) {
  JSCValue* result = jsc_value_function_call(with, G_TYPE_STRING, text, G_TYPE_NONE);
  if (result != nullptr) g_object_unref(result);
  g_object_unref(pending->resolve);
  g_object_unref(pending->reject);
  delete pending;
}

void answered(GObject* page, GAsyncResult* result, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  GError* error = nullptr;
  WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(page), result, &error);
  if (reply == nullptr) {
    settle(pending, pending->reject, error != nullptr ? error->message : "the program did not answer");
    if (error != nullptr) g_error_free(error);
    return;
  }
  GVariant* parameters = webkit_user_message_get_parameters(reply);
  const char* text = parameters != nullptr && g_variant_is_of_type(parameters, G_VARIANT_TYPE_STRING)
                         ? g_variant_get_string(parameters, nullptr)
                         : "";
  const bool value = std::strcmp(webkit_user_message_get_name(reply), kBridgeValueName) == 0;
  settle(pending, value ? pending->resolve : pending->reject, text);
  g_object_unref(reply);
}

void post(const char* text, JSCValue* resolve, JSCValue* reject, gpointer page) {
  auto* pending = new Pending{JSC_VALUE(g_object_ref(resolve)), JSC_VALUE(g_object_ref(reject))};
  WebKitUserMessage* message =
      webkit_user_message_new(kBridgeMessageName, g_variant_new_string(text != nullptr ? text : ""));
  webkit_web_page_send_message_to_view(WEBKIT_WEB_PAGE(page), message, nullptr, answered, pending);
}

void window_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  // The bridge script runs in the top frame alone.
  if (!webkit_frame_is_main_frame(frame)) return;
  JSCContext* js = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue* send = jsc_value_new_function(js, nullptr, G_CALLBACK(post), page, nullptr, G_TYPE_NONE, 3, G_TYPE_STRING,
                                          JSC_TYPE_VALUE, JSC_TYPE_VALUE);
  JSCValue* install = jsc_context_evaluate(js, kInstall, -1);
  JSCValue* done = jsc_value_function_call(install, JSC_TYPE_VALUE, send, G_TYPE_NONE);
  if (done != nullptr) g_object_unref(done);
  g_object_unref(install);
  g_object_unref(send);
  // The events run in this window from now on.
  g_object_set_data_full(G_OBJECT(page), kTopFrame, js, g_object_unref);
}

// An event of the program's: a script of its own for the page's top frame.
gboolean event_received(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (std::strcmp(webkit_user_message_get_name(message), kBridgeEventName) != 0) return FALSE;
  GVariant* parameters = webkit_user_message_get_parameters(message);
  if (parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE_STRING)) return TRUE;
  auto* js = static_cast<JSCContext*>(g_object_get_data(G_OBJECT(page), kTopFrame));
  if (js == nullptr) return TRUE;
  JSCValue* done = jsc_context_evaluate(js, g_variant_get_string(parameters, nullptr), -1);
  if (done != nullptr) g_object_unref(done);
  return TRUE;
}

// The script engine's allocator wakes a thread every 100 ms, for as long as
// anything was allocated since its last look, to walk every thread's caches
// (some 6,000 slots each in our page) and give back the pages left free. The
// page's polls allocate each second, so at idle that thread never slept and
// took about 0.15 % of a core, a third of the web process's share. Looking
// once a second, it gives free pages back up to a second later. An engine
// without the setting is left as it is.
void slow_allocator_scavenger() {
  constexpr double kScavengerPeriodMs = 1000;
  if (auto* period = static_cast<double*>(dlsym(RTLD_DEFAULT, "pas_scavenger_period_in_milliseconds")))
    std::atomic_ref<double>(*period).store(kScavengerPeriodMs, std::memory_order_relaxed);  // its thread may be reading
}

// The bridge's texts pass through this process's C heap twice on their way
// (the script's text as the engine hands it over, and its copy in the
// message), each as large as the command's JSON: a picture written to the
// attachment cache as a byte list is several hundred KiB. The allocator then
// raises its threshold for mapping large blocks to each such size, so the
// next ones come from the heap, where the small blocks that outlive them keep
// it from shrinking. A fixed threshold maps every large block on its own and
// gives it back when freed.
void large_blocks_mapped() {
  constexpr int kMapFrom = 128 * 1024;  // the allocator's own starting threshold
  mallopt(M_MMAP_THRESHOLD, kMapFrom);
}

void page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(event_received), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  slow_allocator_scavenger();
  large_blocks_mapped();
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(window_cleared), nullptr);
  g_signal_connect(extension, "page-created", G_CALLBACK(page_created), nullptr);
}
