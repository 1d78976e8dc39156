/*
 * Walks a value tree recursively and writes it through a Writer, sorting pointers to each object's
 * members so that the tree itself is neither changed nor copied.
 */
#include "client/core/json/json_sorted.hpp"

#include <algorithm>
#include <vector>

namespace qm::json {

void write_sorted(Writer& w, const Value& v) {
  if (v.is_array()) {
    w.begin_array();
    for (const Value& item : v.items()) write_sorted(w, item);
    w.end_array();
    return;
  }
  // Only scalars may go to value(): given a container, it would write nested objects in document
  // order.
  if (!v.is_object()) {
    w.value(v);
    return;
  }
  std::vector<const Member*> members;
  members.reserve(v.size());
  for (const Member& m : v.members()) members.push_back(&m);
  // string_view compares as unsigned bytes, which is the order peers sort by.
  std::stable_sort(members.begin(), members.end(), [](const Member* a, const Member* b) { return a->key < b->key; });
  w.begin_object();
  for (const Member* m : members) {
    w.key(m->key);
    write_sorted(w, m->value);
  }
  w.end_object();
}

}  // namespace qm::json
