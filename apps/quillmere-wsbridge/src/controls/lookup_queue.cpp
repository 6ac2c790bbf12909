/*
 * Decides which waiting lookup runs next by keeping one turn per client group in one of two lines,
 * idle_ or busy_. add() files a ticket under its group, start_next() takes the first ticket of the
 * first eligible group, and finish() or remove() drops a ticket and forgets a group left with
 * nothing. tickets_ leads from a ticket to its group and its place in the waiting list. A group's
 * running count tells which line holds its turn, so a change between zero and non-zero must come
 * after the turn has left its line.
 */
#include "controls/lookup_queue.hpp"

#include <algorithm>

namespace wsbridge {

LookupGroup lookup_group(const IpAddress& client) {
    LookupGroup key{};
    if (client.family == IpAddress::Family::v4) {
        key[10] = key[11] = 0xff;  // the IPv4-mapped form
        std::copy_n(client.bytes.begin(), 4, key.begin() + 12);
        return key;
    }
    key = client.bytes;
    const bool v4_mapped =
        std::all_of(key.begin(), key.begin() + 10, [](auto b) { return b == 0; }) && key[10] == 0xff && key[11] == 0xff;
    // Clearing the low eight bytes puts 2001:db8:1:2::5 and 2001:db8:1:2::9 in one group. A mapped
    // address keeps all 16, or every IPv4 client would share the group of zeros.
    if (!v4_mapped) std::fill(key.begin() + 8, key.end(), 0);
    return key;
}

LookupQueue::Ticket LookupQueue::add(const IpAddress& client) {
    const auto key = lookup_group(client);
    auto& group = groups_[key];
    const auto ticket = next_ticket_++;
    group.waiting.push_back(ticket);
    tickets_.emplace(ticket, Entry{key, std::prev(group.waiting.end())});
    // A group that already had tickets waiting has its turn in a line; a second turn would
    // overwrite the iterator to the first.
    if (group.waiting.size() == 1) queue_turn(key, group);
    return ticket;
}

bool LookupQueue::remove(Ticket ticket) {
    auto entry = tickets_.find(ticket);
    if (entry == tickets_.end() || !entry->second.waiting_at) return false;
    auto group = groups_.find(entry->second.group);
    group->second.waiting.erase(*entry->second.waiting_at);
    tickets_.erase(entry);
    if (group->second.waiting.empty()) leave_turn(group->second);
    forget_if_empty(group);
    return true;
}

std::optional<LookupQueue::Ticket> LookupQueue::start_next() {
    if (running_ >= limits_.threads) return std::nullopt;
    std::list<LookupGroup>* line = nullptr;
    // With threads = 8 and shared_below = 2, an idle group can start while up to 7 lookups run, a
    // busy one only while 0 or 1 do.
    if (!idle_.empty())
        line = &idle_;
    else if (!busy_.empty() && running_ < limits_.shared_below)
        line = &busy_;
    if (!line) return std::nullopt;

    // Copied, because leave_turn() erases the list node that front() refers to and queue_turn()
    // needs the key afterwards.
    const auto key = line->front();
    auto& group = groups_.at(key);
    leave_turn(group);
    const auto ticket = group.waiting.front();
    group.waiting.pop_front();
    tickets_.at(ticket).waiting_at.reset();
    ++group.running;
    ++running_;
    if (!group.waiting.empty()) queue_turn(key, group);
    return ticket;
}

void LookupQueue::finish(Ticket ticket) {
    auto entry = tickets_.find(ticket);
    if (entry == tickets_.end() || entry->second.waiting_at) return;
    auto group = groups_.find(entry->second.group);
    tickets_.erase(entry);
    --running_;
    auto& [key, counts] = *group;
    // Going from 1 to 0 running changes the group's line. From 3 to 2 it stays busy and keeps its
    // place there.
    if (counts.running == 1 && !counts.waiting.empty()) {
        leave_turn(counts);  // from the busy line to the back of the idle one
        --counts.running;
        queue_turn(key, counts);
    } else {
        --counts.running;
    }
    forget_if_empty(group);
}

void LookupQueue::queue_turn(const LookupGroup& key, Group& group) {
    auto& line = group.running == 0 ? idle_ : busy_;
    group.turn = line.insert(line.end(), key);
}

void LookupQueue::leave_turn(Group& group) {
    // The line a group is in follows from its running count, which callers
    // change only after leaving or before re-joining.
    (group.running == 0 ? idle_ : busy_).erase(group.turn);
}

void LookupQueue::forget_if_empty(std::map<LookupGroup, Group>::iterator group) {
    if (group->second.running == 0 && group->second.waiting.empty()) groups_.erase(group);
}

}  // namespace wsbridge
