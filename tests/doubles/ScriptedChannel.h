// A backend channel that answers from a script instead of a child process, for tests of what sits
// above the channel (the page bridge, the folder grants). It runs where the real one runs, on the
// host's io queue, and records what it was given.
#pragma once

#include "backend/BackendChannel.h"

#include <functional>
#include <mutex>
#include <string>
#include <vector>

class ScriptedChannel final : public BackendChannel {
public:
    using Answer = std::function<ExchangeResult(const nlohmann::json& request)>;

    // Each exchange is answered by `answer` (by default {"ok": true}), once the channel is not dead.
    explicit ScriptedChannel(Answer answer = {})
        : m_answer(answer ? std::move(answer) : [](const nlohmann::json&) {
            return ExchangeResult { nlohmann::json { { "ok", true } }, std::nullopt };
        })
    {
    }

    ExchangeResult exchange(const std::string& request) override
    {
        std::lock_guard lock(m_mutex);
        m_requests.push_back(nlohmann::json::parse(request));
        if (m_dead)
            return { std::nullopt, "backend unavailable" };
        return m_answer(m_requests.back());
    }
    void markDead() override
    {
        std::lock_guard lock(m_mutex);
        m_dead = true;
    }
    void closeRequests() override
    {
        std::lock_guard lock(m_mutex);
        m_dead = true;
    }

    // Every request exchanged so far, in order.
    std::vector<nlohmann::json> requests() const
    {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

private:
    mutable std::mutex m_mutex;
    Answer m_answer;
    std::vector<nlohmann::json> m_requests;
    bool m_dead { false };
};
