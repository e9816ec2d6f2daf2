// The quarnmedia custom scheme on the WebKit web context. Each WebKitURISchemeRequest is handed to
// the handler as a SchemeTask; the body goes to WebKit through a GInputStream that holds what the
// handler has handed over and not yet been read (at most a chunk, since the handler reads the next
// one only when this one has drained).
#include "platform/gtk/GtkMedia.h"

#include "platform/SchemeTask.h"
#include "platform/gtk/GObjectPtr.h"
#include "platform/gtk/GtkMainQueue.h"
#include "platform/gtk/GtkMediaSupport.h"
#include "platform/gtk/LoopbackMediaServer.h"

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <cstring>
#include <deque>
#include <utility>
#include <vector>

namespace {

// ---- The body stream ----

struct BodyState {
    std::deque<std::vector<uint8_t>> chunks;
    size_t frontOffset { 0 };
    bool ended { false };
    bool failed { false };
    bool stopReported { false };
    GObjectPtr<GTask> pendingRead;
    void* pendingBuffer { nullptr };
    gsize pendingSize { 0 };
    GObjectPtr<GCancellable> cancellable;
    gulong cancelHandler { 0 };
    // Called on the main loop when the reader has drained everything handed over.
    std::function<void()> drained;
    // Called on the main loop, once, when the reader gives up before the body is complete.
    std::function<void()> stopped;
};

struct QuarnBodyStream {
    GInputStream parent;
    BodyState* state;
};

struct QuarnBodyStreamClass {
    GInputStreamClass parentClass;
};

GType quarn_body_stream_get_type();
G_DEFINE_TYPE(QuarnBodyStream, quarn_body_stream, G_TYPE_INPUT_STREAM)

BodyState& stateOf(gpointer stream) { return *reinterpret_cast<QuarnBodyStream*>(stream)->state; }

size_t available(const BodyState& state)
{
    size_t total = 0;
    for (auto& chunk : state.chunks)
        total += chunk.size();
    return total - state.frontOffset;
}

gsize takeInto(BodyState& state, void* buffer, gsize size)
{
    gsize copied = 0;
    while (copied < size && !state.chunks.empty()) {
        auto& front = state.chunks.front();
        gsize piece = std::min<gsize>(size - copied, front.size() - state.frontOffset);
        std::memcpy(static_cast<uint8_t*>(buffer) + copied, front.data() + state.frontOffset, piece);
        copied += piece;
        state.frontOffset += piece;
        if (state.frontOffset == front.size()) {
            state.chunks.pop_front();
            state.frontOffset = 0;
        }
    }
    return copied;
}

void reportStop(GInputStream* stream)
{
    BodyState& state = stateOf(stream);
    if (state.stopReported || state.ended || state.failed)
        return;
    state.stopReported = true;
    if (state.stopped)
        state.stopped();
}

void notifyDrained(BodyState& state)
{
    if (available(state) == 0 && state.drained) {
        auto ready = std::move(state.drained);
        state.drained = nullptr;
        ready();
    }
}

// Answers the waiting read, if any, from what is there now.
void servePendingRead(GInputStream* stream)
{
    BodyState& state = stateOf(stream);
    if (!state.pendingRead || (state.chunks.empty() && !state.failed && !state.ended))
        return;
    bool drained = false;
    {
        g_autoptr(GTask) task = state.pendingRead.release();
        if (!state.chunks.empty()) {
            gsize copied = takeInto(state, state.pendingBuffer, state.pendingSize);
            g_task_return_int(task, static_cast<gssize>(copied));
            drained = true;
        } else if (state.failed) {
            g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_FAILED, "media read failed");
        } else {
            g_task_return_int(task, 0);
        }
    }
    if (drained)
        notifyDrained(state);
}

void cancelledOnMain(GInputStream* stream)
{
    BodyState& state = stateOf(stream);
    if (state.pendingRead) {
        g_autoptr(GTask) task = state.pendingRead.release();
        g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_CANCELLED, "cancelled");
    }
    reportStop(stream);
}

void bodyCancelled(GCancellable*, gpointer stream)
{
    // WebKit cancels on the main thread, but the handler is entered only from the main loop itself.
    gtkPostToMain([stream = GObjectPtr<GInputStream>::ref(G_INPUT_STREAM(stream))] { cancelledOnMain(stream.get()); });
}

void watchCancellable(GInputStream* stream, GCancellable* cancellable)
{
    BodyState& state = stateOf(stream);
    if (!cancellable || state.cancellable)
        return;
    state.cancellable = GObjectPtr<GCancellable>::ref(cancellable);
    state.cancelHandler = g_cancellable_connect(cancellable, G_CALLBACK(bodyCancelled), stream, nullptr);
}

void bodyReadAsync(GInputStream* stream, void* buffer, gsize count, int, GCancellable* cancellable,
    GAsyncReadyCallback callback, gpointer userData)
{
    BodyState& state = stateOf(stream);
    g_autoptr(GTask) task = g_task_new(stream, cancellable, callback, userData);
    watchCancellable(stream, cancellable);
    if (g_cancellable_is_cancelled(cancellable) || state.pendingRead) {
        g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_CANCELLED, "cancelled");
        return;
    }
    // The stream keeps the read until it can answer it.
    state.pendingRead = GObjectPtr<GTask>::adopt(static_cast<GTask*>(g_steal_pointer(&task)));
    state.pendingBuffer = buffer;
    state.pendingSize = count;
    servePendingRead(stream);
}

gssize bodyReadFinish(GInputStream*, GAsyncResult* result, GError** error)
{
    return g_task_propagate_int(G_TASK(result), error);
}

gssize bodyRead(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable, GError** error)
{
    BodyState& state = stateOf(stream);
    watchCancellable(stream, cancellable);
    if (!state.chunks.empty()) {
        gsize copied = takeInto(state, buffer, count);
        notifyDrained(state);
        return static_cast<gssize>(copied);
    }
    if (state.ended)
        return 0;
    g_set_error_literal(error, G_IO_ERROR, state.failed ? G_IO_ERROR_FAILED : G_IO_ERROR_WOULD_BLOCK,
        state.failed ? "media read failed" : "no data yet");
    return -1;
}

gboolean bodyClose(GInputStream* stream, GCancellable*, GError**)
{
    // A reader that closes before the end no longer wants the body. Closing may come from a
    // finalizer, so the stop goes through the main loop.
    gtkPostToMain([stream = GObjectPtr<GInputStream>::ref(stream)] { reportStop(stream.get()); });
    return TRUE;
}

void bodyCloseAsync(
    GInputStream* stream, int, GCancellable* cancellable, GAsyncReadyCallback callback, gpointer userData)
{
    // The default would close on a worker thread; this stream's state is main-thread state.
    g_autoptr(GTask) task = g_task_new(stream, cancellable, callback, userData);
    bodyClose(stream, cancellable, nullptr);
    g_task_return_boolean(task, TRUE);
}

gboolean bodyCloseFinish(GInputStream*, GAsyncResult* result, GError** error)
{
    return g_task_propagate_boolean(G_TASK(result), error);
}

void quarn_body_stream_finalize(GObject* object)
{
    BodyState* state = reinterpret_cast<QuarnBodyStream*>(object)->state;
    if (state->cancellable)
        g_cancellable_disconnect(state->cancellable.get(), state->cancelHandler);
    delete state;
    G_OBJECT_CLASS(quarn_body_stream_parent_class)->finalize(object);
}

void quarn_body_stream_class_init(QuarnBodyStreamClass* klass)
{
    G_OBJECT_CLASS(klass)->finalize = quarn_body_stream_finalize;
    GInputStreamClass* streamClass = G_INPUT_STREAM_CLASS(klass);
    streamClass->read_fn = bodyRead;
    streamClass->read_async = bodyReadAsync;
    streamClass->read_finish = bodyReadFinish;
    streamClass->close_fn = bodyClose;
    streamClass->close_async = bodyCloseAsync;
    streamClass->close_finish = bodyCloseFinish;
}

void quarn_body_stream_init(QuarnBodyStream* self) { self->state = new BodyState; }

// ---- One request of the custom scheme ----

class WebKitMediaTask final : public SchemeTask, public std::enable_shared_from_this<WebKitMediaTask> {
public:
    WebKitMediaTask(WebKitURISchemeRequest* request, std::weak_ptr<SchemeHandler> handler)
        : m_request(request)
        , m_handler(std::move(handler))
    {
        if (const char* uri = webkit_uri_scheme_request_get_uri(request))
            m_url = uri;
        if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
            if (const char* range = soup_message_headers_get_one(headers, "Range"))
                m_range = std::string(range);
        }
    }

    ~WebKitMediaTask() override
    {
#ifndef NDEBUG
        assertMain("a media request of the web view released off the main thread");
#endif
        if (m_request && !m_ended) {
            // The handler let go without an answer (it is gone): do not leave WebKit waiting.
            g_autoptr(GError) error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "media request dropped");
            webkit_uri_scheme_request_finish_error(m_request, error);
        }
        releaseRequest();
        if (m_stream) {
            BodyState& state = stateOf(m_stream.get());
            state.drained = nullptr;
            state.stopped = nullptr;
            if (!state.ended && !state.failed) {
                state.failed = true;
                servePendingRead(body());
            }
        }
    }

    // Watches WebKit's own reference to the request: before the head, WebKit withdraws a request only
    // by dropping it, which leaves the toggle reference taken here as the last one.
    void watchRequest()
    {
        m_weakSelf = new std::weak_ptr<WebKitMediaTask>(weak_from_this());
        g_object_add_toggle_ref(G_OBJECT(m_request), requestToggled, m_weakSelf);
    }

    std::string url() const override { return m_url; }
    std::optional<std::string> header(const std::string& name) const override
    {
        return name == "Range" ? m_range : std::nullopt;
    }

    void didReceiveResponse(int status, const HeaderList& headers) override
    {
        if (!m_request || m_stopped)
            return;
        m_stream = GObjectPtr<QuarnBodyStream>::adopt(
            static_cast<QuarnBodyStream*>(g_object_new(quarn_body_stream_get_type(), nullptr)));
        std::weak_ptr<WebKitMediaTask> weakSelf = weak_from_this();
        stateOf(m_stream.get()).stopped = [weakSelf] {
            if (auto self = weakSelf.lock())
                self->stopByEngine();
        };
        auto length = gtkMediaContentLength(headers);
        g_autoptr(WebKitURISchemeResponse) response
            = webkit_uri_scheme_response_new(body(), length ? static_cast<gint64>(*length) : -1);
        webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
        SoupMessageHeaders* soupHeaders = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        for (auto& [name, value] : headers) {
            soup_message_headers_append(soupHeaders, name.c_str(), value.c_str());
            if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0)
                webkit_uri_scheme_response_set_content_type(response, value.c_str());
        }
        for (auto& [name, value] : gtkMediaCorsHeaders())
            soup_message_headers_append(soupHeaders, name.c_str(), value.c_str());
        webkit_uri_scheme_response_set_http_headers(response, soupHeaders);
        webkit_uri_scheme_request_finish_with_response(m_request, response);
        m_headSent = true;
        // From here WebKit withdraws the request by cancelling the body's reads.
        releaseRequest();
    }

    void didReceiveData(std::vector<uint8_t> bytes) override
    {
        if (!m_stream || m_stopped)
            return;
        stateOf(m_stream.get()).chunks.push_back(std::move(bytes));
        servePendingRead(body());
    }

    void whenDataConsumed(std::function<void()> ready) override
    {
        if (!m_stream || m_stopped)
            return;
        BodyState& state = stateOf(m_stream.get());
        state.drained = std::move(ready);
        notifyDrained(state);
    }

    void didFinish() override
    {
        m_ended = true;
        if (!m_stream)
            return;
        stateOf(m_stream.get()).ended = true;
        servePendingRead(body());
    }

    void didFailWithError(const std::string& domain, int code) override
    {
        m_ended = true;
        if (m_stream) {
            stateOf(m_stream.get()).failed = true;
            servePendingRead(body());
            return;
        }
        if (m_request) {
            g_autoptr(GError) error
                = g_error_new_literal(g_quark_from_string(domain.c_str()), code, "media request failed");
            webkit_uri_scheme_request_finish_error(m_request, error);
            releaseRequest();
        }
    }

private:
    GInputStream* body() const { return G_INPUT_STREAM(m_stream.get()); }

    static void requestToggled(gpointer data, GObject*, gboolean isLastRef)
    {
        if (!isLastRef)
            return;
        auto weakSelf = *static_cast<std::weak_ptr<WebKitMediaTask>*>(data);
        gtkPostToMain([weakSelf] {
            auto self = weakSelf.lock();
            if (!self || self->m_headSent || !self->m_request)
                return;
            // Still only ours: WebKit has given the request up.
            if (G_OBJECT(self->m_request)->ref_count == 1) {
                self->stopByEngine();
                self->releaseRequest();
            }
        });
    }

    void stopByEngine()
    {
        if (m_stopped || m_ended)
            return;
        m_stopped = true;
        m_ended = true;
        auto keepAlive = shared_from_this();
        // The stream's callbacks hold the handler's record of this request, which holds this task and
        // so the stream: drop them, and the bytes WebKit will never read, so that all of it goes now.
        if (m_stream) {
            BodyState& state = stateOf(m_stream.get());
            state.drained = nullptr;
            state.stopped = nullptr;
            state.chunks.clear();
            state.frontOffset = 0;
        }
        if (auto handler = m_handler.lock())
            handler->stopURLSchemeTask(this);
    }

    void releaseRequest()
    {
        if (!m_request)
            return;
        WebKitURISchemeRequest* request = std::exchange(m_request, nullptr);
        // Before watchRequest() the request is only borrowed from the call that started it.
        if (auto* weakSelf = std::exchange(m_weakSelf, nullptr)) {
            g_object_remove_toggle_ref(G_OBJECT(request), requestToggled, weakSelf);
            delete weakSelf;
        }
    }

    WebKitURISchemeRequest* m_request; // owned by a toggle reference once watchRequest() ran
    std::weak_ptr<SchemeHandler> m_handler;
    std::weak_ptr<WebKitMediaTask>* m_weakSelf { nullptr };
    GObjectPtr<QuarnBodyStream> m_stream;
    std::string m_url;
    std::optional<std::string> m_range;
    bool m_headSent { false };
    bool m_ended { false };
    bool m_stopped { false };
};

struct SchemeContext {
    std::weak_ptr<SchemeHandler> handler;
};

void startSchemeRequest(WebKitURISchemeRequest* request, gpointer data)
{
    auto* context = static_cast<SchemeContext*>(data);
    auto handler = context->handler.lock();
    if (!handler) {
        g_autoptr(GError) error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "media scheme unavailable");
        webkit_uri_scheme_request_finish_error(request, error);
        return;
    }
    auto task = std::make_shared<WebKitMediaTask>(request, context->handler);
    task->watchRequest();
    handler->startURLSchemeTask(task);
}

} // namespace

void gtkInstallMedia(
    WebKitWebContext* context, WebKitUserContentManager* contentManager, std::weak_ptr<SchemeHandler> handler)
{
    auto* schemeContext = new SchemeContext { handler };
    webkit_web_context_register_uri_scheme(context, kMediaScheme, startSchemeRequest, schemeContext,
        [](gpointer data) { delete static_cast<SchemeContext*>(data); });

    // Media elements cannot load a custom scheme, and large bodies move faster and in bounded memory
    // over loopback HTTP: the page's quarnmedia URLs for media elements, fetch() and XHR are mapped there.
    if (auto baseURL = gtkStartLoopbackMediaServer(handler)) {
        WebKitUserScript* script = webkit_user_script_new(gtkLoopbackMappingScript(*baseURL).c_str(),
            WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(contentManager, script);
        webkit_user_script_unref(script);
    }
}
