/*
 * Answers a request for a media id by asking the backend for the file's path, then streaming the
 * file, or the byte range asked for, in chunks. startURLSchemeTask checks the URL and sends the id
 * through m_send; _resolved reads the reply, and _open tests the file and sends the head. After
 * that _pump and _deliver alternate, one read at a time, until the record's `next` passes `last`.
 * The record ties these steps together: a stop can arrive between any two of them, so each
 * continuation tests `stopped` before it touches the task.
 */
#include "media/QuarnMediaSchemeHandler.h"

#include "base/HostLog.h"
#include "base/Paths.h"
#include "base/TaskQueue.h"
#include "host/QuarnHost.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>

using Json = nlohmann::json;

bool mediaIdShapeOK(const std::string& text)
{
    if (text.size() != 25 || text[0] != 'p')
        return false;
    for (size_t i = 1; i < text.size(); ++i) {
        char c = text[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

bool mediaDigitsOK(const std::string& text, size_t maxLength)
{
    if (text.empty() || text.size() > maxLength)
        return false;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

ByteRangeAnswer judgeByteRange(const std::optional<std::string>& range, uint64_t size)
{
    ByteRangeAnswer whole { 200, 0, size == 0 ? 0 : size - 1 };
    static const std::string kBytesPrefix = "bytes=";
    // The prefix match is case-sensitive. Another unit, or text too short to hold the prefix,
    // counts as no range and gets the whole file with 200.
    if (!range || range->empty() || range->compare(0, kBytesPrefix.size(), kBytesPrefix) != 0)
        return whole;

    std::string set = range->substr(kBytesPrefix.size());
    ByteRangeAnswer refused { 416, 0, 0 };
    // One range only: a set of several, or a piece without exactly one dash, is not served.
    size_t dash = set.find('-');
    // An empty file has no byte to serve, so a bytes range on it is refused here, before the code
    // below computes size - 1, which would wrap around.
    if (size == 0 || dash == std::string::npos || set.find('-', dash + 1) != std::string::npos
        || set.find(',') != std::string::npos)
        return refused;
    std::string first = set.substr(0, dash);
    std::string second = set.substr(dash + 1);

    // The 18-digit limit used below keeps each number under 10^18, so strtoull cannot overflow 64
    // bits.
    if (first.empty()) {
        // A suffix: the last n bytes, or the whole file when it is shorter.
        if (!mediaDigitsOK(second, 18))
            return refused;
        uint64_t n = std::strtoull(second.c_str(), nullptr, 10);
        if (n == 0)
            return refused;
        // For a file of 1000 bytes, "bytes=-200" gives 800 to 999, and "bytes=-5000" gives 0 to
        // 999. Testing n < size first keeps the subtraction from wrapping.
        return { 206, n < size ? size - n : 0, size - 1 };
    }
    if (!mediaDigitsOK(first, 18) || !(second.empty() || mediaDigitsOK(second, 18)))
        return refused;
    uint64_t start = std::strtoull(first.c_str(), nullptr, 10);
    uint64_t end = second.empty() ? size - 1 : std::strtoull(second.c_str(), nullptr, 10);
    // An end past the file is cut back, but a start past it is refused: with 1000 bytes,
    // "bytes=900-2000" and "bytes=900-" both give 900 to 999, while "bytes=1000-" gives 416.
    if (start >= size || (!second.empty() && end < start))
        return refused;
    return { 206, start, std::min(end, size - 1) };
}

// Reads of all requests run here one after another, so a slow read in one request delays the
// others.
SerialQueue& mediaReadQueue()
{
    // Made once (thread-safe static initialisation) and never destroyed: reads may still be queued
    // while the process ends.
    static SerialQueue* queue = new SerialQueue("quarn.media.read");
    return *queue;
}

MediaURLParts splitMediaURL(const std::string& url)
{
    MediaURLParts parts;
    std::string rest = url;

    // Scheme: a letter, then letters, digits, "+", "-" or ".", ended by ":".
    size_t colon = rest.find(':');
    if (colon != std::string::npos && colon > 0) {
        // The cast matters: passing a negative char to isalpha or isalnum is undefined behaviour.
        bool valid = std::isalpha(static_cast<unsigned char>(rest[0]));
        for (size_t i = 1; i < colon && valid; ++i) {
            unsigned char c = static_cast<unsigned char>(rest[i]);
            valid = std::isalnum(c) || c == '+' || c == '-' || c == '.';
        }
        if (valid) {
            parts.scheme = rest.substr(0, colon);
            rest.erase(0, colon + 1);
        }
    }

    // The fragment is cut before the query is looked for, because a "?" after the "#" belongs to
    // the fragment.
    size_t hash = rest.find('#');
    if (hash != std::string::npos) {
        parts.fragment = rest.substr(hash + 1);
        rest.erase(hash);
    }
    size_t question = rest.find('?');
    if (question != std::string::npos) {
        parts.query = rest.substr(question + 1);
        rest.erase(question);
    }

    if (rest.compare(0, 2, "//") == 0) {
        size_t slash = rest.find('/', 2);
        std::string authority = rest.substr(2, slash == std::string::npos ? std::string::npos : slash - 2);
        rest = slash == std::string::npos ? std::string() : rest.substr(slash);
        size_t at = authority.rfind('@');
        std::string hostPort = at == std::string::npos ? authority : authority.substr(at + 1);
        // A bracketed IPv6 address contains colons of its own, so the host runs to the closing
        // bracket rather than to the first colon.
        if (!hostPort.empty() && hostPort[0] == '[') {
            size_t close = hostPort.find(']');
            parts.host = close == std::string::npos ? hostPort : hostPort.substr(0, close + 1);
        } else {
            size_t portColon = hostPort.find(':');
            parts.host = portColon == std::string::npos ? hostPort : hostPort.substr(0, portColon);
        }
    }
    parts.path = rest;
    return parts;
}

QuarnMediaSchemeHandler::QuarnMediaSchemeHandler(std::weak_ptr<QuarnHost> hostRef, SendFunction send)
    : host(std::move(hostRef))
    , m_send(std::move(send))
{
    // If the host is already gone the queue stays null. It is never used then, since
    // startURLSchemeTask finds the same expired host and refuses before any read is scheduled.
    if (auto strong = host.lock())
        m_mainQueue = strong->mainQueue;
}

QuarnMediaSchemeHandler::~QuarnMediaSchemeHandler() = default;

void QuarnMediaSchemeHandler::startURLSchemeTask(const std::shared_ptr<SchemeTask>& task)
{
    assertMain("main only");
    auto record = std::make_shared<QuarnMediaTask>();
    record->task = task;
    // Entered before any test, so that every way the request ends finds and removes it.
    active[task.get()] = record;

    MediaURLParts url = splitMediaURL(task->url());
    std::string mediaId = url.host.value_or(std::string());
    // The id must be the whole address: even a lone "/" after it makes the path non-empty and is
    // refused. An absent scheme compares unequal, and an absent host becomes an empty id that
    // fails the shape test.
    if (url.scheme != std::string(kMediaScheme) || !url.path.empty() || url.query || url.fragment
        || !mediaIdShapeOK(mediaId)) {
        _refuse(record, 403);
        return;
    }

    auto strongHost = host.lock();
    if (!strongHost) {
        _refuse(record, 404);
        return;
    }

    std::optional<std::string> range = task->header("Range");
    Json request = { { "kind", "media_resolve" }, { "payload", { { "id", mediaId } } } };
    std::weak_ptr<QuarnMediaSchemeHandler> weakSelf = weak_from_this();
    // The completion holds the handler weakly, so a late reply does not keep it alive, but holds
    // the host strongly, so the grant that _open tests is still there when the reply comes.
    auto completion
        = [weakSelf, record, range, strongHost](std::optional<Json> reply, std::optional<std::string> error) {
              if (auto self = weakSelf.lock())
                  self->_resolved(record, reply, error, range, strongHost);
          };
    m_send(request, std::move(completion));
}

void QuarnMediaSchemeHandler::_resolved(const std::shared_ptr<QuarnMediaTask>& record, const std::optional<Json>& reply,
    const std::optional<std::string>& error, const std::optional<std::string>& range,
    const std::shared_ptr<QuarnHost>& strongHost)
{
    if (record->stopped)
        return;

    bool good = false;
    if (reply && reply->is_object()) {
        auto ok = reply->find("ok");
        // Accepts true or a non-zero number for "ok"; a string such as "true" does not count.
        bool okTrue = ok != reply->end()
            && ((ok->is_boolean() && ok->get<bool>()) || (ok->is_number() && ok->get<double>() != 0));
        auto path = reply->find("path");
        good = okTrue && path != reply->end() && path->is_string();
    }
    if (good) {
        _open(record, (*reply)["path"].get<std::string>(), range, strongHost);
        return;
    }

    // A reply object without an "error" member leaves the message absent, which ends in 403. The
    // separate `error` text is consulted only when there is no reply object.
    std::optional<std::string> message;
    if (reply && reply->is_object()) {
        auto member = reply->find("error");
        if (member != reply->end())
            message = member->is_string() ? member->get<std::string>() : member->dump();
    } else
        message = error.value_or(std::string());
    bool unknown = message && message->find("unknown or expired") != std::string::npos;
    _refuse(record, unknown ? 404 : 403);
}

void QuarnMediaSchemeHandler::_refuse(const std::shared_ptr<QuarnMediaTask>& record, long code)
{
    if (record->stopped)
        return;
    char line[64];
    std::snprintf(line, sizeof line, "media request refused (status %ld)", code);
    hostLog(line);
    _answerWithoutBody(record, static_cast<int>(code), { { "Cache-Control", "no-store" }, { "Content-Length", "0" } });
}

void QuarnMediaSchemeHandler::_answerWithoutBody(
    const std::shared_ptr<QuarnMediaTask>& record, int status, const HeaderList& headers)
{
    record->task->didReceiveResponse(status, headers);
    _endTask(record, MediaEnding::Finished);
}

void QuarnMediaSchemeHandler::_open(const std::shared_ptr<QuarnMediaTask>& record, const std::string& path,
    const std::optional<std::string>& range, const std::shared_ptr<QuarnHost>& strongHost)
{
    // Acceptance: a regular file whose canonical path lies inside the canonical granted output folder.
    std::optional<std::string> canonical = QuarnHost::_realpath(path);
    // A granted folder replaced since the grant (renamed away, a link put in its place) grants nothing.
    std::optional<std::string> folder
        = QuarnHost::_grantedFolder(strongHost->grantedOutput, strongHost->grantedOutputIdentity);
    struct stat attributes;
    bool haveAttributes = canonical && ::stat(canonical->c_str(), &attributes) == 0;
    // The order of the tests matters: `attributes` is filled in only when stat succeeded, so
    // haveAttributes must come before st_mode is read.
    if (!folder || !haveAttributes || !S_ISREG(attributes.st_mode) || !pathIsInside(canonical, folder)) {
        _refuse(record, 403);
        return;
    }

    uint64_t size = static_cast<uint64_t>(attributes.st_size);
    ByteRangeAnswer answer = judgeByteRange(range, size);
    // This skips _refuse because a 416 also has to tell the client the file's real size, in
    // Content-Range.
    if (answer.status == 416) {
        _answerWithoutBody(record, 416,
            { { "Content-Range", "bytes */" + std::to_string(size) }, { "Content-Length", "0" },
                { "Cache-Control", "no-store" } });
        return;
    }
    int status = answer.status;
    uint64_t start = answer.start;
    uint64_t end = answer.end;

    // The path opened is the canonical path just tested; no link is followed on the way, and the
    // opened file must be the one whose attributes were read.
    auto file = openMediaFile(*canonical, attributes.st_dev, attributes.st_ino);
    if (!file) {
        _refuse(record, 403);
        return;
    }

    // Both ends are inclusive, hence the + 1: bytes 900 to 999 make a length of 100.
    uint64_t length = size == 0 ? 0 : end - start + 1;
    HeaderList headers = {
        { "Content-Type", "video/quicktime" },
        { "Accept-Ranges", "bytes" },
        { "Content-Length", std::to_string(length) },
        { "Cache-Control", "no-store" },
    };
    if (status == 206)
        headers.push_back({ "Content-Range",
            "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" + std::to_string(size) });

    record->file = std::move(file);
    record->next = start;
    // A plain 0 would mean that byte 0 is still to be sent, so an empty file needs the special
    // value.
    record->last = size == 0 ? kMediaNothingToSend : end;
    record->task->didReceiveResponse(status, headers);
    if (length == 0)
        _finishTask(record);
    else
        _pump(record);
}

void QuarnMediaSchemeHandler::_pump(const std::shared_ptr<QuarnMediaTask>& record)
{
    if (record->stopped)
        return;
    if (record->last == kMediaNothingToSend || record->next > record->last) {
        _finishTask(record);
        return;
    }
    // A file of 600000 bytes goes out as 262144, 262144 and 75712 bytes; `next` is then 600000,
    // past `last` at 599999, and the following call finishes the task.
    uint64_t count = std::min<uint64_t>(kMediaChunkLimit, record->last - record->next + 1);
    uint64_t offset = record->next;
    std::shared_ptr<MediaFile> file = record->file;
    std::weak_ptr<QuarnMediaSchemeHandler> weakSelf = weak_from_this();
    // Only the file and the values carried here go to the read queue; the record, and the platform's
    // objects inside it, stay on the main thread.
    using Bytes = std::optional<std::vector<uint8_t>>;
    postTaskAndReply<Bytes>(
        mediaReadQueue(), m_mainQueue,
        [file, offset, count]() -> Bytes { return file ? file->readAt(offset, count) : std::nullopt; },
        [record, weakSelf](Bytes bytes) {
            if (auto self = weakSelf.lock())
                self->_deliver(record, std::move(bytes));
        });
}

void QuarnMediaSchemeHandler::_deliver(
    const std::shared_ptr<QuarnMediaTask>& record, std::optional<std::vector<uint8_t>> bytes)
{
    if (record->stopped)
        return;
    // _pump asks for at least one byte, so an empty result means the file ended early and is
    // treated as a failed read.
    if (bytes && !bytes->empty()) {
        // Advances by what was really read, so a short read is made up by the next one. This must
        // precede whenDataConsumed, which may run _pump before it returns.
        record->next += bytes->size();
        record->task->didReceiveData(std::move(*bytes));
        // The next chunk is read only once the platform has taken this one up; on most platforms
        // that is at once.
        std::weak_ptr<QuarnMediaSchemeHandler> weakSelf = weak_from_this();
        record->task->whenDataConsumed([weakSelf, record] {
            if (auto self = weakSelf.lock())
                self->_pump(record);
        });
        return;
    }
    // The head has already gone out with its status and length, so a failure here can only be
    // reported as an error on the task.
    _endTask(record, MediaEnding::ReadFailed);
}

void QuarnMediaSchemeHandler::_finishTask(const std::shared_ptr<QuarnMediaTask>& record)
{
    _endTask(record, MediaEnding::Finished);
}

void QuarnMediaSchemeHandler::_endTask(const std::shared_ptr<QuarnMediaTask>& record, MediaEnding ending)
{
    if (record->stopped)
        return;
    // Set before the task is called, so that anything those calls set off finds the request
    // already ended. Closing the file directly is fine here because no read is pending whenever
    // this function runs.
    record->stopped = true;
    if (record->file)
        record->file->close();
    if (ending == MediaEnding::Finished)
        record->task->didFinish();
    else
        record->task->didFailWithError(kMediaErrorDomain, kMediaReadFailureCode);
    active.erase(record->task.get());
}

void QuarnMediaSchemeHandler::stopURLSchemeTask(const SchemeTask* task)
{
    assertMain("main only");
    auto found = active.find(task);
    // A request that has already ended has left `active`, so a late stop does nothing.
    if (found == active.end())
        return;
    // The file goes now, or when a read already on the read queue is done with it (closing it under
    // that read would race it).
    found->second->stopped = true;
    found->second->file = nullptr;
    active.erase(found);
}
