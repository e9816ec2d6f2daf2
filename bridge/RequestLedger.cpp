#include "bridge/RequestLedger.h"

const LedgerEntry* RequestLedger::find(const std::string& id) const
{
    auto entry = m_entries.find(id);
    return entry == m_entries.end() ? nullptr : &entry->second;
}

void RequestLedger::recordPending(const std::string& id) { m_entries[id] = LedgerEntry::pending(); }

bool RequestLedger::addWaiting(const std::string& id)
{
    auto entry = m_entries.find(id);
    if (entry == m_entries.end() || entry->second.state != LedgerEntry::State::Pending)
        return false;
    ++entry->second.waiting;
    return true;
}

uint64_t RequestLedger::recordDone(const std::string& id, Json reply)
{
    uint64_t waiting = 0;
    if (auto entry = m_entries.find(id); entry != m_entries.end())
        waiting = entry->second.waiting;
    m_entries[id] = LedgerEntry::done(std::move(reply));
    // Every tracked completion takes a place, a second completion of the same id too: eviction
    // follows the order of completions, and the first of two places takes the entry out with it.
    m_order.push_back(id);
    while (m_order.size() > kCapacity) {
        m_entries.erase(m_order.front());
        m_order.pop_front();
    }
    return waiting;
}
