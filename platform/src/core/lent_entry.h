// The entry of a table of lent things (frames, streams, result sets), made before the thing is taken
// from its queue: a get that finds no memory for it fails before it has taken anything, and the
// insertion that follows cannot fail.
#pragma once

#include <utility>

namespace kestrum {

// A node of `Table` (std::map), its key and value default-made; std::bad_alloc when there is no memory.
template <class Table>
typename Table::node_type spare_entry() {
    Table spare;
    return spare.extract(spare.try_emplace(typename Table::key_type{}).first);
}

// Puts `value` under `key` into `table` through the spare `entry`: no allocation.
template <class Table, class Key, class Value>
void lend_into(Table &table, typename Table::node_type &&entry, Key key, Value &&value) {
    entry.key() = key;
    entry.mapped() = std::forward<Value>(value);
    table.insert(std::move(entry));
}

}  // namespace kestrum
