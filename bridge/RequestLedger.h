// The request ledger: what became of each tracked request id, so that a repeated id never runs twice.
// A pending id counts the repeats that arrived while it ran (each is owed a duplicate when it
// completes); a done id keeps its plain reply, to answer later repeats. Only the most recent 512
// completions are kept, the oldest completion going first (an id completed twice has two places and
// goes with the first); pending ids are never evicted.
// Main thread only, like every other part of the bridge.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>

using Json = nlohmann::json;

struct LedgerEntry {
    enum class State { Pending, Done };

    State state { State::Pending };
    uint64_t waiting { 0 }; // repeats owed a duplicate; pending only
    Json reply; // the plain reply; done only

    static LedgerEntry pending(uint64_t waiting = 0) { return { State::Pending, waiting, Json() }; }
    static LedgerEntry done(Json reply) { return { State::Done, 0, std::move(reply) }; }
    bool operator==(const LedgerEntry&) const = default;
};

class RequestLedger {
public:
    static constexpr size_t kCapacity = 512;

    const LedgerEntry* find(const std::string& id) const;
    bool contains(const std::string& id) const { return m_entries.count(id) != 0; }
    size_t size() const { return m_entries.size(); }
    bool empty() const { return m_entries.empty(); }
    // One place per tracked completion, oldest first.
    const std::deque<std::string>& completionOrder() const { return m_order; }

    // An admitted request starts: pending, nothing owed yet.
    void recordPending(const std::string& id);
    // A repeat of a pending id arrived. Returns false when the id is not pending.
    bool addWaiting(const std::string& id);
    // The request finished with its plain reply. Returns how many repeats are owed a duplicate.
    uint64_t recordDone(const std::string& id, Json reply);

    bool operator==(const RequestLedger&) const = default;

private:
    std::unordered_map<std::string, LedgerEntry> m_entries;
    std::deque<std::string> m_order;
};
