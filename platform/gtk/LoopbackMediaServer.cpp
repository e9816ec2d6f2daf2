#include "platform/gtk/LoopbackMediaServer.h"

#include "platform/gtk/LoopbackMapping.js.h"

#include "base/RandomBytes.h"
#include "platform/SchemeTask.h"
#include "platform/gtk/GObjectPtr.h"
#include "platform/gtk/GtkMainQueue.h"
#include "platform/gtk/GtkMediaSupport.h"

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <cstdio>

namespace {

// 32 random bytes in hexadecimal, from the kernel's random source.
std::optional<std::string> makeSecret()
{
    unsigned char bytes[32];
    if (!fillRandomBytes(bytes, sizeof bytes))
        return std::nullopt;
    std::string secret;
    char pair[3];
    for (unsigned char byte : bytes) {
        std::snprintf(pair, sizeof pair, "%02x", byte);
        secret += pair;
    }
    return secret;
}

// One HTTP request, presented to the handler as a scheme task. The message stays paused except while
// libsoup has something of ours to write; each chunk is handed over only after the one before it was
// written, which is what makes the handler read the next.
class LoopbackMediaTask final : public SchemeTask, public std::enable_shared_from_this<LoopbackMediaTask> {
public:
    LoopbackMediaTask(SoupServerMessage* message, std::string url, std::optional<std::string> range,
        std::weak_ptr<SchemeHandler> handler)
        : m_message(GObjectPtr<SoupServerMessage>::ref(message))
        , m_url(std::move(url))
        , m_range(std::move(range))
        , m_handler(std::move(handler))
    {
    }

    ~LoopbackMediaTask() override
    {
#ifndef NDEBUG
        assertMain("a loopback media request released off the main thread");
#endif
        disconnect();
        if (!m_gone && !m_ended) {
            // The handler let go without an answer (it is gone): end the exchange.
            soup_server_message_set_status(m_message.get(), SOUP_STATUS_SERVICE_UNAVAILABLE, nullptr);
            soup_message_body_complete(soup_server_message_get_response_body(m_message.get()));
            soup_server_message_unpause(m_message.get());
        }
    }

    void watchMessage()
    {
        auto makeData = [this] { return new std::weak_ptr<LoopbackMediaTask>(weak_from_this()); };
        auto freeData = [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<LoopbackMediaTask>*>(data); };
        m_wroteChunk = g_signal_connect_data(m_message.get(), "wrote-chunk", G_CALLBACK(wroteChunk), makeData(),
            freeData, static_cast<GConnectFlags>(0));
        m_finished = g_signal_connect_data(
            m_message.get(), "finished", G_CALLBACK(finished), makeData(), freeData, static_cast<GConnectFlags>(0));
    }

    std::string url() const override { return m_url; }
    std::optional<std::string> header(const std::string& name) const override
    {
        return name == "Range" ? m_range : std::nullopt;
    }

    void didReceiveResponse(int status, const HeaderList& headers) override
    {
        if (m_gone)
            return;
        soup_server_message_set_status(m_message.get(), static_cast<guint>(status), nullptr);
        SoupMessageHeaders* response = soup_server_message_get_response_headers(m_message.get());
        for (auto& [name, value] : headers) {
            if (g_ascii_strcasecmp(name.c_str(), "Content-Length") != 0)
                soup_message_headers_append(response, name.c_str(), value.c_str());
        }
        for (auto& [name, value] : gtkMediaCorsHeaders())
            soup_message_headers_append(response, name.c_str(), value.c_str());
        // libsoup writes Content-Length itself from the encoding set here.
        soup_message_headers_set_content_length(
            response, static_cast<goffset>(gtkMediaContentLength(headers).value_or(0)));
        soup_message_body_set_accumulate(soup_server_message_get_response_body(m_message.get()), FALSE);
        soup_server_message_unpause(m_message.get());
    }

    void didReceiveData(std::vector<uint8_t> bytes) override
    {
        if (m_gone)
            return;
        g_autoptr(GBytes) chunk = g_bytes_new(bytes.data(), bytes.size());
        soup_message_body_append_bytes(soup_server_message_get_response_body(m_message.get()), chunk);
        soup_server_message_unpause(m_message.get());
    }

    void whenDataConsumed(std::function<void()> ready) override
    {
        if (m_gone)
            return;
        m_ready = std::move(ready);
    }

    void didFinish() override
    {
        m_ended = true;
        if (m_gone)
            return;
        soup_message_body_complete(soup_server_message_get_response_body(m_message.get()));
        soup_server_message_unpause(m_message.get());
    }

    void didFailWithError(const std::string&, int) override
    {
        m_ended = true;
        if (m_gone)
            return;
        // The head has promised more bytes than will come: cut the connection so the client sees the
        // body fail instead of waiting for the rest.
        m_gone = true;
        disconnect();
        g_autoptr(GIOStream) connection = soup_server_message_steal_connection(m_message.get());
        if (connection)
            g_io_stream_close(connection, nullptr, nullptr);
    }

private:
    static void wroteChunk(SoupServerMessage*, gpointer data)
    {
        auto self = static_cast<std::weak_ptr<LoopbackMediaTask>*>(data)->lock();
        if (!self || !self->m_ready)
            return;
        auto ready = std::move(self->m_ready);
        self->m_ready = nullptr;
        gtkPostToMain(std::move(ready));
    }

    static void finished(SoupServerMessage*, gpointer data)
    {
        auto weakSelf = *static_cast<std::weak_ptr<LoopbackMediaTask>*>(data);
        auto self = weakSelf.lock();
        if (!self)
            return;
        self->m_gone = true;
        self->m_ready = nullptr;
        if (self->m_ended)
            return;
        // The client went away before the body was complete: the same as a stop by the web view.
        self->m_ended = true;
        gtkPostToMain([self] {
            if (auto handler = self->m_handler.lock())
                handler->stopURLSchemeTask(self.get());
        });
    }

    void disconnect()
    {
        if (m_wroteChunk)
            g_signal_handler_disconnect(m_message.get(), m_wroteChunk);
        if (m_finished)
            g_signal_handler_disconnect(m_message.get(), m_finished);
        m_wroteChunk = m_finished = 0;
    }

    GObjectPtr<SoupServerMessage> m_message;
    std::string m_url;
    std::optional<std::string> m_range;
    std::weak_ptr<SchemeHandler> m_handler;
    std::function<void()> m_ready;
    gulong m_wroteChunk { 0 };
    gulong m_finished { 0 };
    bool m_ended { false };
    bool m_gone { false };
};

struct ServerState {
    SoupServer* server { nullptr };
    std::string secret;
    std::weak_ptr<SchemeHandler> handler;
};

void refuseBare(SoupServerMessage* message, guint status)
{
    soup_server_message_set_status(message, status, nullptr);
    soup_message_headers_append(soup_server_message_get_response_headers(message), "Cache-Control", "no-store");
    soup_server_message_set_response(message, nullptr, SOUP_MEMORY_STATIC, nullptr, 0);
}

void serveRequest(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*, gpointer data)
{
    auto* state = static_cast<ServerState*>(data);
    // Every answer ends its connection. libsoup 3.2 never notices a client that hangs up on a kept-alive
    // connection between two requests, and keeps that socket for the life of the process; a new
    // loopback connection per request costs next to nothing.
    soup_message_headers_replace(soup_server_message_get_response_headers(message), "Connection", "close");
    std::string prefix = "/" + state->secret + "/";
    std::string requestPath = path ? path : "";
    if (requestPath.compare(0, prefix.size(), prefix) != 0) {
        refuseBare(message, SOUP_STATUS_NOT_FOUND);
        return;
    }
    const char* method = soup_server_message_get_method(message);
    if (method == SOUP_METHOD_OPTIONS) {
        // fetch() with a Range the browser does not count as simple (a suffix range, say) asks first.
        soup_server_message_set_status(message, SOUP_STATUS_NO_CONTENT, nullptr);
        SoupMessageHeaders* headers = soup_server_message_get_response_headers(message);
        soup_message_headers_append(headers, "Access-Control-Allow-Origin", "*");
        soup_message_headers_append(headers, "Access-Control-Allow-Methods", "GET, HEAD");
        soup_message_headers_append(headers, "Access-Control-Allow-Headers", "Range");
        soup_message_headers_append(headers, "Access-Control-Max-Age", "600");
        return;
    }
    if (method != SOUP_METHOD_GET && method != SOUP_METHOD_HEAD) {
        refuseBare(message, SOUP_STATUS_METHOD_NOT_ALLOWED);
        return;
    }
    auto handler = state->handler.lock();
    if (!handler) {
        refuseBare(message, SOUP_STATUS_SERVICE_UNAVAILABLE);
        return;
    }

    // The page asked for quarnmedia://<rest>; the handler judges that URL as it would from the engine.
    std::string url = std::string(kMediaScheme) + "://" + requestPath.substr(prefix.size());
    if (GUri* uri = soup_server_message_get_uri(message)) {
        if (const char* query = g_uri_get_query(uri))
            url += std::string("?") + query;
    }
    SoupMessageHeaders* requestHeaders = soup_server_message_get_request_headers(message);
    std::optional<std::string> range;
    if (const char* value = soup_message_headers_get_one(requestHeaders, "Range"))
        range = std::string(value);
    // Ranges are the handler's to judge; libsoup must not cut the body a second time.
    soup_message_headers_remove(requestHeaders, "Range");

    soup_server_message_pause(message);
    auto task = std::make_shared<LoopbackMediaTask>(message, std::move(url), std::move(range), state->handler);
    task->watchMessage();
    handler->startURLSchemeTask(task);
}

} // namespace

std::optional<std::string> gtkStartLoopbackMediaServer(std::weak_ptr<SchemeHandler> handler)
{
    static ServerState* state = nullptr;
    static std::optional<std::string> baseURL;
    if (state) {
        state->handler = std::move(handler);
        return baseURL;
    }
    auto secret = makeSecret();
    if (!secret)
        return std::nullopt;

    g_autoptr(SoupServer) server = soup_server_new("server-header", nullptr, nullptr);
    g_autoptr(GSocketAddress) address = g_inet_socket_address_new_from_string("127.0.0.1", 0);
    g_autoptr(GError) error = nullptr;
    if (!soup_server_listen(server, address, static_cast<SoupServerListenOptions>(0), &error))
        return std::nullopt;
    guint port = 0;
    GSList* uris = soup_server_get_uris(server);
    if (uris)
        port = static_cast<guint>(g_uri_get_port(static_cast<GUri*>(uris->data)));
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    if (!port)
        return std::nullopt;

    // Kept for the life of the process.
    state = new ServerState { static_cast<SoupServer*>(g_steal_pointer(&server)), *secret, std::move(handler) };
    soup_server_add_handler(state->server, nullptr, serveRequest, state, nullptr);
    baseURL = "http://127.0.0.1:" + std::to_string(port) + "/" + *secret + "/";
    return baseURL;
}

std::string gtkLoopbackMappingScript(const std::string& baseURL)
{
    std::string script = kLoopbackMappingScript;
    // The base URL holds only digits, hex, dots, colons and slashes: safe inside a JS string literal.
    std::string literal = "\"" + baseURL + "\"";
    script.replace(script.find("BASE_URL"), 8, literal);
    return script;
}
