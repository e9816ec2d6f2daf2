// Reading and seeding the request ledger in tests.
#pragma once

#include "bridge/RequestLedger.h"

#include <optional>
#include <ostream>
#include <string>

inline std::optional<LedgerEntry> entryOf(const RequestLedger& ledger, const std::string& id)
{
    const LedgerEntry* entry = ledger.find(id);
    return entry ? std::optional<LedgerEntry>(*entry) : std::nullopt;
}

inline std::optional<LedgerEntry::State> stateOf(const RequestLedger& ledger, const std::string& id)
{
    const LedgerEntry* entry = ledger.find(id);
    return entry ? std::optional<LedgerEntry::State>(entry->state) : std::nullopt;
}

// A pending id with `waiting` repeats owed, as admission and the repeats would leave it.
inline void recordPendingWith(RequestLedger& ledger, const std::string& id, uint64_t waiting)
{
    ledger.recordPending(id);
    for (uint64_t i = 0; i < waiting; ++i)
        ledger.addWaiting(id);
}

inline void PrintTo(const LedgerEntry& entry, std::ostream* out)
{
    *out << (entry.state == LedgerEntry::State::Pending ? "pending" : "done") << ", waiting " << entry.waiting
         << ", reply " << entry.reply.dump();
}

inline void PrintTo(LedgerEntry::State state, std::ostream* out)
{
    *out << (state == LedgerEntry::State::Pending ? "pending" : "done");
}
