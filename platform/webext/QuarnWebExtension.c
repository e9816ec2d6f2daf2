/* Web process extension: gives every frame its own window.webkit.messageHandlers.quarn.postMessage,
 * and runs the host's scripts for the page (bridge replies, the token) in its main frame.
 * The engine's own script-message signal does not say which frame sent a message, and the bridge
 * must refuse messages from anything but the page's main frame. Each frame's function carries the
 * main-frame flag of the frame it was installed in, and forwards (JSON text, flag) to the host
 * through the page's user-message channel under the name "quarn".
 * Works around "script-message-received" carrying no frame; could go once the engine reports the
 * sending frame (or its main-frame flag) with a script message. */
#include <webkit/webkit-web-process-extension.h>

#include <string.h>

typedef struct {
    GWeakRef page;
    gboolean isMainFrame;
} FrameHandler;

static void frameHandlerFree(gpointer data)
{
    FrameHandler* handler = data;
    g_weak_ref_clear(&handler->page);
    g_free(handler);
}

static int hexValue(const char* text)
{
    int value = 0;
    for (int i = 0; i < 4; ++i) {
        int digit = g_ascii_xdigit_value(text[i]);
        if (digit < 0)
            return -1;
        value = value * 16 + digit;
    }
    return value;
}

/* A string cut through a character (an emoji split in two) holds a lone UTF-16 surrogate, which the
 * engine writes as a "\udXXX" escape that no strict JSON reader takes: the message would be dropped
 * unanswered. Each lone surrogate becomes U+FFFD, as a text decoder would make it; pairs stay. */
static char* replaceLoneSurrogates(char* json)
{
    if (!json || !strstr(json, "\\u"))
        return json;
    GString* out = g_string_sized_new(strlen(json));
    const char* p = json;
    while (*p) {
        if (p[0] != '\\') {
            g_string_append_c(out, *p++);
            continue;
        }
        if (p[1] != 'u') {
            /* Any other escape, "\\" included, is two characters. */
            g_string_append_len(out, p, p[1] ? 2 : 1);
            p += p[1] ? 2 : 1;
            continue;
        }
        int unit = hexValue(p + 2);
        if (unit >= 0xD800 && unit <= 0xDBFF && p[6] == '\\' && p[7] == 'u') {
            int next = hexValue(p + 8);
            if (next >= 0xDC00 && next <= 0xDFFF) {
                g_string_append_len(out, p, 12);
                p += 12;
                continue;
            }
        }
        if (unit >= 0xD800 && unit <= 0xDFFF) {
            g_string_append(out, "\\ufffd");
            p += 6;
            continue;
        }
        g_string_append_len(out, p, unit >= 0 ? 6 : 2);
        p += unit >= 0 ? 6 : 2;
    }
    g_free(json);
    return g_string_free(out, FALSE);
}

static void postMessage(JSCValue* body, gpointer userData)
{
    FrameHandler* handler = userData;
    JSCContext* context = jsc_value_get_context(body);
    char* json = replaceLoneSurrogates(jsc_value_to_json(body, 0));
    if (jsc_context_get_exception(context))
        jsc_context_clear_exception(context);
    WebKitWebPage* page = g_weak_ref_get(&handler->page);
    if (page) {
        WebKitUserMessage* message
            = webkit_user_message_new("quarn", g_variant_new("(sb)", json ? json : "null", handler->isMainFrame));
        webkit_web_page_send_message_to_view(page, message, NULL, NULL, NULL);
        g_object_unref(page);
    }
    g_free(json);
}

static const char kInstallScript[]
    = "(function () {"
      "  var ns = window.webkit;"
      "  if (typeof ns !== 'object' || ns === null) {"
      "    ns = {};"
      "    Object.defineProperty(window, 'webkit', { value: ns, configurable: false, writable: false });"
      "  }"
      "  if (typeof ns.messageHandlers !== 'object' || ns.messageHandlers === null)"
      "    Object.defineProperty(ns, 'messageHandlers', { value: {}, configurable: false, writable: false });"
      "  var q = {};"
      "  Object.defineProperty(ns.messageHandlers, 'quarn', { value: q, configurable: false, writable: false });"
      "  return q;"
      "})()";

/* The page's main-frame context of the page's own script world, kept on the page object and replaced
 * whenever the main frame gets a new document. */
static const char kMainContext[] = "quarn-main-context";

static void windowObjectCleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer userData)
{
    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
    if (webkit_frame_is_main_frame(frame))
        g_object_set_data_full(G_OBJECT(page), kMainContext, g_object_ref(context), g_object_unref);
    JSCValue* quarn = jsc_context_evaluate(context, kInstallScript, -1);
    if (quarn && jsc_value_is_object(quarn)) {
        FrameHandler* handler = g_new0(FrameHandler, 1);
        g_weak_ref_init(&handler->page, page);
        handler->isMainFrame = webkit_frame_is_main_frame(frame);
        JSCValue* function = jsc_value_new_function(
            context, "postMessage", G_CALLBACK(postMessage), handler, frameHandlerFree, G_TYPE_NONE, 1, JSC_TYPE_VALUE);
        jsc_value_object_define_property_data(quarn, "postMessage", JSC_VALUE_PROPERTY_ENUMERABLE, function);
        g_object_unref(function);
    }
    if (jsc_context_get_exception(context))
        jsc_context_clear_exception(context);
    if (quarn)
        g_object_unref(quarn);
    g_object_unref(context);
}

/* A script from the host, as the one-way user message "quarn-script": run in the main frame, its result
 * and any exception dropped. The engine's own evaluate-script call sends every result back to the host,
 * a second message per bridge reply that wakes the host while the page's next request is under way. */
static gboolean pageMessageReceived(WebKitWebPage* page, WebKitUserMessage* message, gpointer userData)
{
    if (g_strcmp0(webkit_user_message_get_name(message), "quarn-script") != 0)
        return FALSE;
    GVariant* parameters = webkit_user_message_get_parameters(message);
    JSCContext* context = g_object_get_data(G_OBJECT(page), kMainContext);
    if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE_STRING) || !context)
        return TRUE;
    gsize length = 0;
    const char* script = g_variant_get_string(parameters, &length);
    JSCValue* result = jsc_context_evaluate(context, script, (gssize)length);
    if (jsc_context_get_exception(context))
        jsc_context_clear_exception(context);
    if (result)
        g_object_unref(result);
    return TRUE;
}

static void pageCreated(WebKitWebProcessExtension* extension, WebKitWebPage* page, gpointer userData)
{
    g_signal_connect(page, "user-message-received", G_CALLBACK(pageMessageReceived), NULL);
}

G_MODULE_EXPORT void webkit_web_process_extension_initialize(WebKitWebProcessExtension* extension)
{
    g_signal_connect(extension, "page-created", G_CALLBACK(pageCreated), NULL);
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(windowObjectCleared), NULL);
}
