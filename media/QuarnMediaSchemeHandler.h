// The quarnmedia URL scheme handler: one per host, refers back to the host without owning it.
//
// Threads: every operation of the handler runs on the main thread, and `active` and every field of
// every QuarnMediaTask are main-thread state. Only the file seek and read run on the media read
// queue ("quarn.media.read"), with the offset and count carried in the job.
#pragma once

#include "media/MediaFile.h"
#include "platform/SchemeTask.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QuarnHost;
class SerialQueue;
class TaskQueue;

// Bytes read and handed over per step of the pump.
inline constexpr uint64_t kMediaChunkLimit = 262144;
// `last` with all bits set: nothing to send.
inline constexpr uint64_t kMediaNothingToSend = UINT64_MAX;
// The error a failed read ends a request with.
inline constexpr const char* kMediaErrorDomain = "quarnmedia";
inline constexpr int kMediaReadFailureCode = 5;

// One started scheme task. Shared by `active`, a pending resolve completion and the pending read and
// delivery jobs; it lives until the last of them lets go, and its file closes then if still open.
struct QuarnMediaTask {
    bool stopped { false };
    std::shared_ptr<SchemeTask> task;
    std::shared_ptr<MediaFile> file;
    uint64_t next { 0 };
    uint64_t last { 0 };
};

// The media id shape: "p" followed by 24 lower-case hexadecimal digits.
bool mediaIdShapeOK(const std::string& text);
// Not empty, at most maxLength characters, every one a digit 0-9.
bool mediaDigitsOK(const std::string& text, size_t maxLength);
// How a request's Range header is answered for a file of `size` bytes: 200 with the whole file (no
// header, or one that is not a bytes range), 206 with the bytes start..end (inclusive), or 416.
struct ByteRangeAnswer {
    int status;
    uint64_t start;
    uint64_t end;
};
ByteRangeAnswer judgeByteRange(const std::optional<std::string>& range, uint64_t size);
// The one serial queue shared by every media request's reads; made on first use, never destroyed.
SerialQueue& mediaReadQueue();

// The parts of a URL the handler looks at. A part is absent when its delimiter is missing; a bare
// "?" or "#" gives a present, empty query or fragment.
struct MediaURLParts {
    std::optional<std::string> scheme;
    std::optional<std::string> host;
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};
MediaURLParts splitMediaURL(const std::string& url);

class QuarnMediaSchemeHandler final : public SchemeHandler,
                                      public std::enable_shared_from_this<QuarnMediaSchemeHandler> {
public:
    // How resolve requests reach the backend: the host's channel, or a test's stand-in that chooses
    // when (and whether) the backend answers. The completion runs later on the main thread.
    using SendFunction = std::function<void(const nlohmann::json& request,
        std::function<void(std::optional<nlohmann::json> reply, std::optional<std::string> error)> completion)>;

    QuarnMediaSchemeHandler(std::weak_ptr<QuarnHost> host, SendFunction send);
    ~QuarnMediaSchemeHandler() override;

    // Called by the web engine (or the loopback media server) on the main thread.
    void startURLSchemeTask(const std::shared_ptr<SchemeTask>& task) override;
    void stopURLSchemeTask(const SchemeTask* task) override;

    // Ends a request with an empty-bodied response carrying `code`.
    void _refuse(const std::shared_ptr<QuarnMediaTask>& record, long code);
    // Takes over a resolved request: checks the file, judges the Range and sends the head.
    void _open(const std::shared_ptr<QuarnMediaTask>& record, const std::string& path,
        const std::optional<std::string>& range, const std::shared_ptr<QuarnHost>& host);
    // Schedules the next chunk of a streaming request, or ends it when nothing is left.
    void _pump(const std::shared_ptr<QuarnMediaTask>& record);
    // Ends a request whose body is complete.
    void _finishTask(const std::shared_ptr<QuarnMediaTask>& record);

    std::weak_ptr<QuarnHost> host;
    std::map<const SchemeTask*, std::shared_ptr<QuarnMediaTask>> active;

private:
    enum class MediaEnding { Finished, ReadFailed };
    // Every ending the handler gives a request, once: marks it stopped, closes its file, tells the
    // task it finished (or failed reading) and forgets it. An engine's stop (stopURLSchemeTask) is the
    // other ending: nothing more is sent then, and a read under way keeps the file until it is done.
    void _endTask(const std::shared_ptr<QuarnMediaTask>& record, MediaEnding ending);
    // Sends a head with no body and ends the request.
    void _answerWithoutBody(const std::shared_ptr<QuarnMediaTask>& record, int status, const HeaderList& headers);
    void _resolved(const std::shared_ptr<QuarnMediaTask>& record, const std::optional<nlohmann::json>& reply,
        const std::optional<std::string>& error, const std::optional<std::string>& range,
        const std::shared_ptr<QuarnHost>& host);
    void _deliver(const std::shared_ptr<QuarnMediaTask>& record, std::optional<std::vector<uint8_t>> bytes);

    SendFunction m_send;
    // Delivery jobs come back here; taken from the host when the handler is made.
    std::shared_ptr<TaskQueue> m_mainQueue;
};
